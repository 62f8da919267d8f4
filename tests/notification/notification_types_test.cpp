// The notification classes: the texts they show, the identifiers they carry
// and the class tree that delivery and cast_notification rely on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "notification_queue.h"
#include "observer.h"
#include "plugin_notification.h"
#include "ws_notification.h"

namespace {

using namespace notification;

// A connection pointer with a recognisable address, never dereferenced: the
// notifications only carry it.
ConnectionPtr FakeConnection(const std::shared_ptr<int>& owner) {
  // This is the aliasing constructor of shared_ptr: the result points at the int's address but
  // shares owner's control block. Copies of it therefore show up in owner.use_count(), and the
  // last one to go deletes the int as an int, not through the cast type.
  return ConnectionPtr(owner, reinterpret_cast<ConnectionPtr::element_type*>(owner.get()));
}

// One row per notification. make is a plain function pointer, so the lambdas in the table cannot
// capture anything, and the object is built only when the test body runs.
struct TextCase {
  // Also becomes the suffix of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::shared_ptr<Notification> (*make)();
  std::string debug_info;  // empty: expect Name()
  std::string name_text;   // empty: do not check
};

class DebugInfoTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DebugInfoTest, ShowsItsText) {
  const TextCase& c = GetParam();
  std::shared_ptr<Notification> n = c.make();
  // Name() is pinned only where a row gives it; rows whose own text is the point leave it out.
  if (!c.name_text.empty()) {
    EXPECT_EQ(n->Name(), c.name_text);
  }
  // With no debug_info the row asserts that DebugInfo() gives the same text as Name(). A row
  // therefore cannot express that DebugInfo() should be empty.
  EXPECT_EQ(n->DebugInfo(), c.debug_info.empty() ? n->Name() : c.debug_info);
}

// Builds a T and returns it as its base, which gives the table lambdas the exact return type their
// function pointers need. Arguments are taken by value, so string literals arrive as const char*.
template <class T, class... Args>
std::shared_ptr<Notification> Make(Args... args) {
  return std::make_shared<T>(args...);
}

// The expected names that start with N are mangled type names in the Itanium C++ ABI, used by GCC
// and Clang: each part is preceded by its length, so N12notification15MsgNotificationE is the 12
// letters of the namespace, then the 15 of the class. Renaming either changes the text. The
// timeout row expects a plain name instead.
INSTANTIATE_TEST_SUITE_P(
    Classes, DebugInfoTest,
    ::testing::Values(
        TextCase{"bare", [] { return Make<Notification>(); }, "", "N12notification12NotificationE"},
        TextCase{"message", [] { return Make<MsgNotification>(MessagePtr()); }, "",
                 "N12notification15MsgNotificationE"},
        TextCase{"connect_ready", [] { return Make<ConnectReadyNotification>(ConnectionPtr()); },
                 "new connection...", ""},
        TextCase{"connect_close", [] { return Make<ConnectCloseNotification>(ConnectionPtr()); },
                 "connection closing ...", ""},
        TextCase{"unload", [] { return Make<UnLoadPluginNotification>(); }, "",
                 "N12notification24UnLoadPluginNotificationE"},
        TextCase{"invoke", [] { return Make<InvokePluginFunctionNotification>("vl_Open", "{}"); },
                 "user calling function: vl_Open\nlength of param: 2\n", ""},
        TextCase{"invoke_empty_param",
                 [] { return Make<InvokePluginFunctionNotification>("f", ""); },
                 "user calling function: f\nlength of param: 0\n", ""},
        // Bytes, not characters: "é" is two bytes.
        TextCase{"invoke_utf8_param",
                 [] { return Make<InvokePluginFunctionNotification>("f", "\xC3\xA9"); },
                 "user calling function: f\nlength of param: 2\n", ""},
        TextCase{"timeout", [] { return Make<WaitingTimeoutNotification>(); },
                 "Wait notification timeout.", "WaitingTimeoutNotification"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(WsNotificationTest, CarriesConnectionAndMessage) {
  auto owner = std::make_shared<int>(1);
  ConnectionPtr conn = FakeConnection(owner);
  // The temporary lives until the end of the statement and then drops its copy of the pointer, so
  // neither of these two checks adds to the count taken at the end.
  EXPECT_EQ(ConnectReadyNotification(conn).conn(), conn);
  EXPECT_EQ(ConnectCloseNotification(conn).conn(), conn);

  // Built from a message alone; the connection arrives later through set_conn.
  MsgNotification msg{MessagePtr()};
  EXPECT_EQ(msg.conn(), nullptr);  // never given one
  EXPECT_EQ(msg.msg(), nullptr);
  msg.set_conn(conn);
  EXPECT_EQ(msg.conn(), conn);
  EXPECT_EQ(owner.use_count(), 3);  // owner, conn, the notification's copy
}

// Goes from no identifier to "1" to "second": a second call must not append, which would give
// "1second". The function name and parameter must come through these changes untouched.
TEST(PluginNotificationTest, MessageIdentifierIsReplacedEachTime) {
  InvokePluginFunctionNotification n("vl_Find", "[\"x\"]");
  EXPECT_EQ(n.msg_id(), "");
  n.set_msg_id("1");
  EXPECT_EQ(n.msg_id(), "1");
  n.set_msg_id("second");
  EXPECT_EQ(n.msg_id(), "second");
  // These getters give C strings, so EXPECT_STREQ is needed to compare the characters; EXPECT_EQ
  // would compare addresses.
  EXPECT_STREQ(n.func_name(), "vl_Find");
  EXPECT_STREQ(n.param(), "[\"x\"]");
}

TEST(PluginNotificationTest, NullTextsAreTakenAsEmpty) {
  InvokePluginFunctionNotification n(nullptr, nullptr);
  // EXPECT_STREQ tells a null pointer from "", so the getters must return a real empty string
  // here.
  EXPECT_STREQ(n.func_name(), "");
  EXPECT_STREQ(n.param(), "");
  LoadPluginNotification load(nullptr);
  EXPECT_EQ(load.msg_id(), "");
}

// Like TextCase, but make returns the response type, because result() and Response() are called on
// it without a cast.
struct ResponseCase {
  const char* name;
  std::shared_ptr<ResponseNotification> (*make)();
  bool result;
  std::string msg_id;
  std::string response;
};

class ResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseTest, ReportsResultIdentifierAndText) {
  const ResponseCase& c = GetParam();
  std::shared_ptr<ResponseNotification> n = c.make();
  EXPECT_EQ(n->result(), c.result);
  EXPECT_EQ(n->msg_id(), c.msg_id);
  EXPECT_EQ(n->Response(), c.response);  // through the virtual slot
}

// The base class composes its text from the identifier and the result: true with "7" gives
// "Response of 7:success". InvokeFunctionResponse gives back its own text unchanged, and
// InvalidSyntaxResponse puts a fixed prefix before its reason.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseTest,
    ::testing::Values(ResponseCase{"base_success",
                                   [] {
                                     auto n = std::make_shared<ResponseNotification>(true);
                                     n->set_msg_id("7");
                                     return n;
                                   },
                                   true, "7", "Response of 7:success"},
                      ResponseCase{"base_failure",
                                   [] {
                                     auto n = std::make_shared<ResponseNotification>(false);
                                     n->set_msg_id("x");
                                     return n;
                                   },
                                   false, "x", "Response of x:faild"},
                      ResponseCase{"invalid_syntax",
                                   [] {
                                     // The conversion is spelled out because a lambda turns into a
                                     // function pointer only with its exact return type; returning
                                     // the derived pointer would not compile. No identifier is set
                                     // either: the class brings "InvalidSyntax" and a false result
                                     // itself.
                                     return std::shared_ptr<ResponseNotification>(
                                         std::make_shared<InvalidSyntaxResponse>("Bad request"));
                                   },
                                   false, "InvalidSyntax", "Invalid syntax, reason: Bad request"},
                      ResponseCase{"invalid_syntax_empty_reason",
                                   [] {
                                     // An empty reason leaves the prefix standing, with its
                                     // trailing space.
                                     return std::shared_ptr<ResponseNotification>(
                                         std::make_shared<InvalidSyntaxResponse>(""));
                                   },
                                   false, "InvalidSyntax", "Invalid syntax, reason: "},
                      ResponseCase{"invoke_success",
                                   [] {
                                     auto n =
                                         std::make_shared<InvokeFunctionResponse>(true, "00AB");
                                     n->set_msg_id("42");
                                     return std::shared_ptr<ResponseNotification>(n);
                                   },
                                   true, "42", "00AB"},
                      ResponseCase{"invoke_failure_empty_text",
                                   [] {
                                     // Without set_msg_id the identifier stays empty, and an empty
                                     // text stays empty rather than falling back to the base
                                     // wording.
                                     return std::shared_ptr<ResponseNotification>(
                                         std::make_shared<InvokeFunctionResponse>(false, ""));
                                   },
                                   false, "", ""}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// The two flags say which casts must succeed; they are independent, since a response is a plugin
// notification too.
struct TreeCase {
  const char* name;
  std::shared_ptr<Notification> (*make)();
  bool is_response;
  bool is_plugin;
};

class ClassTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ClassTreeTest, CastFollowsTheClassTree) {
  const TreeCase& c = GetParam();
  std::shared_ptr<Notification> n = c.make();
  EXPECT_EQ(cast_notification<ResponseNotification>(n) != nullptr, c.is_response);
  EXPECT_EQ(cast_notification<PluginNotification>(n) != nullptr, c.is_plugin);
  // No row makes this type, so the cast must give null for each of them, responses and plugin
  // notifications included.
  EXPECT_EQ(cast_notification<StopPluginThreadNotification>(n), nullptr);
}

// The unload row is false for both casts: despite its name, that class does not derive from
// PluginNotification. The empty row passes a null pointer, for which the casts must return null.
INSTANTIATE_TEST_SUITE_P(
    Classes, ClassTreeTest,
    ::testing::Values(
        TreeCase{"invalid_syntax", [] { return Make<InvalidSyntaxResponse>("r"); }, true, true},
        TreeCase{"invoke_response",
                 [] { return Make<InvokeFunctionResponse>(true, std::string("t")); }, true, true},
        TreeCase{"load", [] { return Make<LoadPluginNotification>("m"); }, false, true},
        TreeCase{"invoke", [] { return Make<InvokePluginFunctionNotification>("f", "p"); }, false,
                 true},
        TreeCase{"unload", [] { return Make<UnLoadPluginNotification>(); }, false, false},
        TreeCase{"timeout", [] { return Make<WaitingTimeoutNotification>(); }, false, false},
        TreeCase{"empty", [] { return std::shared_ptr<Notification>(); }, false, false}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

}  // namespace
