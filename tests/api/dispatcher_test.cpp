// The method dispatcher over the virtual bus: parameter forms, the method
// lists with their success and failure texts, the shared process registry and
// the token sessions that belong to one site each.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "virtual_token.h"
#include "vl40.h"

namespace {

using apitest::BusTest;
using apitest::kClearToken;
using apitest::Requests;

struct Reply {
  int rc;
  std::string text;
};

Reply Call(VL40 &vl, const char *method, const char *param) {
  char *out = nullptr;
  const int rc = vl.myInvoke(method, param, &out);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {rc, "<no buffer>"};
  // The buffer is 128 bytes (a smaller one trips the address sanitizer here)
  // and holds a terminated text of at most 60 characters.
  EXPECT_NE(memchr(out, 0, 128), nullptr);
  std::string text(out, strnlen(out, 128));
  EXPECT_LE(text.size(), 60u);
  char *kept = out;
  EXPECT_EQ(vl.MyFree(&out), 0);
  EXPECT_EQ(out, kept);
  return {rc, text};
}

class Dispatcher : public BusTest {};

TEST_F(Dispatcher, RefusedParameterFormsAnswer3WithoutTouchingTheToken) {
  Fresh();
  VL40 vl;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Row {
    const char *method;
    std::string param;
  } rows[] = {
      {"VL40_GetSN", "[]"},      // no-parameter method given an array
      {"VL40_FindToken", "{}"},  // array method given no parameters
      {"VL40_Unknown", "{}"},
      {"VL40_Unknown", "[]"},
      {"vl40_getsn", "{}"},   // names are case-sensitive
      {"VL40_GetSN", "{ }"},  // an object, not the marker
      {"VL40_GetSN", "{} "},
      {"VL40_FindToken", "{\"a\":1}"},
      {"VL40_FindToken", ""},
      {"VL40_FindToken", "not json"},
      {"VL40_FindToken", "[\"0123ABCD\"] x"},
      {"VL40_FindToken", "[\"0123ABCD\"] // c"},
      {"VL40_FindToken", "[\"0123ABCD\", null]"},  // null beyond the read elements
      {"VL40_Unknown", "[null]"},
      {"VL40_FindToken", "[1]"},
      {"VL40_FindToken", "[]"},
      {"VL40_OpenToken", "[\"0123ABCD\"]"},
      {"VL40_OpenToken", "[\"0123ABCD\", 1.0]"},
      {"VL40_OpenToken", "[\"0123ABCD\", 1e0]"},
      {"VL40_OpenToken", "[\"0123ABCD\", 2147483648]"},
      {"VL40_OpenToken", "[\"0123ABCD\", \"1\"]"},
      {"VL40_OpenToken", "[\"0123ABCD\", true]"},
      {"VL40_SetupToken", "[1, 2]"},
      {"VL40_FindToken", deep},  // deep nesting: no stack exhaustion
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.method << " " << r.param.substr(0, 40));
    const Reply got = Call(vl, r.method, r.param.c_str());
    EXPECT_EQ(got.rc, 3);
    EXPECT_EQ(got.text, "3");
  }
  EXPECT_EQ(Call(vl, nullptr, "{}").text, "3");
  EXPECT_EQ(Call(vl, "VL40_GetSN", nullptr).text, "3");
  EXPECT_TRUE(vtoken::Transfers().empty());
  EXPECT_EQ(vtoken::OpenCount(), 0) << "no find ran";
}

TEST(DispatcherFree, MyFreeOfNothingDoesNothing) {
  VL40 vl;
  char *out = nullptr;
  EXPECT_EQ(vl.MyFree(&out), 0);
  EXPECT_EQ(out, nullptr);
}

// Every method that uses the connection's handle, with the text it answers
// when there is none.
struct HandleMethod {
  const char *method, *param, *text;
};
const HandleMethod kHandleMethods[] = {
    {"VL40_GetSN", "{}", "2"},
    {"VL40_GenRandom", "{}", "2"},
    {"VL40_CloseToken", "{}", "2"},
    {"VL40_Verify", "[0, \"1111111111111111\"]", "2"},
    {"VL40_SetKey", "[1, \"k\"]", "2"},
    {"VL40_HMAC_MD5", "[1, 1, \"a\"]", "2"},
    {"VL40_Read", "[0, 1]", "2"},
    {"VL40_Write", "[0, 1, \"a\"]", "2"},
    {"VL40_ChangeUserPIN", "[\"1111111111111111\", \"3333333333333333\"]", "2"},
    {"VL40_GenPID", "[\"s\"]", ""},
    {"VL40_SetupToken", "[0, 0, 0]", "2"},
};

// Before its own open a connection has no token, even while another
// connection of the process has handle 0 open.
TEST_F(Dispatcher, MethodsUsingTheHandleAnswer2UntilOpened) {
  Open();
  VL40 vl;
  for (const HandleMethod &r : kHandleMethods) {
    const Reply got = Call(vl, r.method, r.param);
    EXPECT_EQ(got.rc, 2) << r.method;
    EXPECT_EQ(got.text, r.text) << r.method;
  }
  EXPECT_TRUE(vtoken::Transfers().empty());
}

// One session through every method; each row runs in order on one token.
TEST_F(Dispatcher, MethodTableSession) {
  Fresh();
  VL40 vl;
  const std::string m51(51, 'm'), m52(52, 'm'), k33(33, 'k');
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Row {
    const char *method;
    std::string param;
    int rc;
    std::string text;  // a regular expression
  } rows[] = {
      {"VL40_FindToken", "[\"0123ABC\"]", 3, "3"},
      {"VL40_FindToken", "[\"0123ABCG\"]", 3, "3"},
      {"VL40_FindToken", "[\"0123abcd\"]", 0, "1"},
      {"VL40_OpenToken", "[\"0123ABCD\", 0]", 3, "3"},
      {"VL40_OpenToken", "[\"0123ABCD\", 2]", 5, "5"},
      {"VL40_OpenToken", "[\"0123ABCD\", 1]", 0, "0"},
      {"VL40_GetSN", "{}", 0, "5654303030303031"},
      {"VL40_GenRandom", "{}", 0, "[0-9A-F]{32}"},
      {"VL40_Verify", "[2, \"1111111111111111\"]", 3, "3"},
      {"VL40_Verify", "[0, \"111111111111111\"]", 3, "3"},
      {"VL40_Verify", "[0, \"11111111111111112\"]", 0, "0"},
      {"VL40_ChangeUserPIN", "[\"11111111111111112\", \"3333333333333333\"]", 3, "3"},
      {"VL40_ChangeUserPIN", "[\"1111111111111111\", \"333333333333333\"]", 3, "3"},
      {"VL40_ChangeUserPIN", "[\"1111111111111111\", \"3333333333333333\"]", 0, "0"},
      {"VL40_Verify", "[0, \"3333333333333333\"]", 0, "0"},
      {"VL40_Write", "[0, 5, \"\"]", 3, "3"},
      {"VL40_Write", "[0, 61, \"" + std::string(61, 'x') + "\"]", 3, "3"},
      {"VL40_Write", "[0, 6, \"hello\"]", 3, "3"},
      {"VL40_Write", "[0, -1, \"a\"]", 3, "3"},
      {"VL40_Write", "[6100, 45, \"" + std::string(45, 'x') + "\"]", 3, "3"},
      {"VL40_Write", "[0, 5, \"hello\"]", 0, "0"},
      {"VL40_Write", "[65546, 3, \"abc\"]", 0, "0"},
      {"VL40_Read", "[0, 61]", 3, "3"},
      {"VL40_Read", "[6100, 60]", 3, "3"},
      {"VL40_Read", "[0, -1]", 3, "3"},
      {"VL40_Read", "[0, 0]", 0, ""},
      {"VL40_Read", "[0, 60]", 0, "hello"},
      {"VL40_Read", "[65546, 3]", 0, "abc"},
      {"VL40_Read", "[6084, 60]", 0, ""},
      {"VL40_SetKey", "[1, \"key\"]", 1, "1"},  // needs the SO PIN
      {"VL40_Verify", "[1, \"2222222222222222\"]", 0, "0"},
      {"VL40_SetKey", "[9, \"key\"]", 3, "3"},
      {"VL40_SetKey", "[1, \"" + k33 + "\"]", 3, "3"},
      {"VL40_SetKey", "[1, \"key\"]", 0, "0"},
      {"VL40_HMAC_MD5", "[1, 43, \"" + fox + "\"]", 0, "80070713463E7749B90C2DC24911E275"},
      {"VL40_HMAC_MD5", "[2, 3, \"abc\"]", 6, "6"},  // no key in slot 2
      {"VL40_HMAC_MD5", "[0, 1, \"a\"]", 3, "3"},
      {"VL40_HMAC_MD5", "[1, 4, \"abc\"]", 3, "3"},
      {"VL40_HMAC_MD5", "[1, -1, \"abc\"]", 3, "3"},
      {"VL40_HMAC_MD5", "[1, 52, \"" + m51 + "\"]", 3, "3"},
      {"VL40_HMAC_MD5", "[1, 1, \"" + m52 + "\"]", 3, "3"},
      {"VL40_SetupToken", "[16, 0, 0]", 3, "3"},
      {"VL40_SetupToken", "[0, 0, 2]", 3, "3"},
      {"VL40_SetupToken", "[259, 2, 1]", 0, "0"},
      {"VL40_GenPID", "[\"" + m52 + "\"]", 3, ""},
      {"VL40_GenPID", "[1]", 3, "3"},
      {"VL40_GenPID", "[\"seed\"]", 0, "[0-9A-F]{8}"},
      {"VL40_CloseToken", "{}", 0, "0"},
      {"VL40_GetSN", "{}", 2, "2"},
      {"VL40_CloseToken", "{}", 2, "2"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.method << " " << r.param.substr(0, 60));
    const size_t before = vtoken::Transfers().size();
    const Reply got = Call(vl, r.method, r.param.c_str());
    EXPECT_EQ(got.rc, r.rc);
    EXPECT_TRUE(std::regex_match(got.text, std::regex(r.text))) << "text: " << got.text;
    if (r.rc == 2 || r.rc == 3) {
      EXPECT_EQ(vtoken::Transfers().size(), before) << "refusals stay local";
    }
  }
}

// A page's JSON.stringify writes a lone surrogate as an escape. Stored, it
// takes its 3-byte internal form (the envelope writes that back as the same
// escape); a lone high one used to be refused as a parse error.
TEST_F(Dispatcher, LoneSurrogatesInDataAreStoredInTheirInternalForm) {
  Fresh();
  VL40 vl;
  ASSERT_EQ(Call(vl, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(vl, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  ASSERT_EQ(Call(vl, "VL40_Verify", "[0, \"1111111111111111\"]").rc, 0);
  struct Row {
    const char *name, *data;
    std::string stored;
  } rows[] = {
      {"lone low", R"(\udc00)", "\xED\xB0\x80"},
      {"lone high", R"(\ud800)", "\xED\xA0\x80"},
      {"pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"high then other escape", R"(\ud800\u0041)", std::string("\xED\xA0\x80") + "A"},
      {"high then escaped quote", R"(\ud800\")", "\xED\xA0\x80\""},
      {"escaped backslash", R"(\\ud800)", "\\ud800"},
      {"two highs", R"(\udbff\ud800)", "\xED\xAF\xBF\xED\xA0\x80"},
      {"low then high", R"(\udc00\ud800)", "\xED\xB0\x80\xED\xA0\x80"},
      {"between text", R"(a\ud800b)", std::string("a\xED\xA0\x80") + "b"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string n = std::to_string(r.stored.size());
    EXPECT_EQ(Call(vl, "VL40_Write", ("[0, " + n + ", \"" + r.data + "\"]").c_str()).text, "0");
    EXPECT_EQ(Call(vl, "VL40_Read", ("[0, " + n + "]").c_str()).text, r.stored);
  }
  // Only a lone high escape changes form: a broken escape after it, or one
  // outside any string, is still refused.
  for (const char *param : {R"([0, 3, "\ud800\uZZZZ"])", R"([0, 3, "\ud8"])",
                            R"([0, 3, "a"]\ud800)", R"([0, \ud800 3, "a"])"}) {
    EXPECT_EQ(Call(vl, "VL40_Write", param).text, "3") << param;
  }
}

TEST_F(Dispatcher, NewPidFindsTheToken) {
  Fresh();
  VL40 vl;
  ASSERT_EQ(Call(vl, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(vl, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  ASSERT_EQ(Call(vl, "VL40_Verify", "[1, \"2222222222222222\"]").rc, 0);
  const Reply pid = Call(vl, "VL40_GenPID", "[\"\"]");
  ASSERT_EQ(pid.rc, 0);
  ASSERT_EQ(pid.text.size(), 8u);
  EXPECT_EQ(Call(vl, "VL40_FindToken", "[\"0123ABCD\"]").text, "0");
  EXPECT_EQ(Call(vl, "VL40_FindToken", ("[\"" + pid.text + "\"]").c_str()).text, "1");
}

TEST_F(Dispatcher, SetupTokenKeepsLow8BitsOfEachValue) {
  Open(kClearToken);
  VL40 vl;
  ASSERT_EQ(Call(vl, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  ASSERT_EQ(Call(vl, "VL40_Verify", "[1, \"2222222222222222\"]").rc, 0);
  struct Row {
    const char *param;
    int byte1, byte2;
  } rows[] = {{"[259, 2, 1]", 0x32, 0x80},
              {"[3, 5, 0]", 0x35, 0},
              {"[15, 15, 257]", 0xFF, 0x80},
              {"[-256, 512, 256]", 0x00, 0}};
  for (const Row &r : rows) {
    vtoken::ClearTransfers();
    EXPECT_EQ(Call(vl, "VL40_SetupToken", r.param).text, "0") << r.param;
    const auto sent = Requests(0x44);
    ASSERT_EQ(sent.size(), 1u) << r.param;
    EXPECT_EQ(sent[0][1], r.byte1) << r.param;
    EXPECT_EQ(sent[0][2], r.byte2) << r.param;
  }
}

TEST_F(Dispatcher, PinLocksAfterItsTries) {
  Fresh("tries=2");
  VL40 vl;
  ASSERT_EQ(Call(vl, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(vl, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  const char *wrong = "[0, \"9999999999999999\"]", *right = "[0, \"1111111111111111\"]";
  EXPECT_EQ(Call(vl, "VL40_Verify", wrong).text, "241");  // one try left
  EXPECT_EQ(Call(vl, "VL40_Verify", wrong).text, "4");    // locked
  EXPECT_EQ(Call(vl, "VL40_Verify", right).text, "4");
  EXPECT_EQ(Call(vl, "VL40_Verify", "[1, \"2222222222222222\"]").text, "0") << "SO PIN unaffected";
}

// Handles and registrations belong to the process, not to a connection.
TEST_F(Dispatcher, ConnectionsShareTheProcessRegistry) {
  Fresh();
  VL40 a, b;
  ASSERT_EQ(Call(a, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  ASSERT_EQ(Call(b, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  EXPECT_EQ(Call(b, "VL40_CloseToken", "{}").text, "0");
  EXPECT_EQ(Call(a, "VL40_GetSN", "{}").text, "2") << "one close closes it for all";

  ASSERT_EQ(Call(a, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  EXPECT_EQ(Call(a, "VL40_GetSN", "{}").rc, 0);
  EXPECT_EQ(Call(b, "VL40_GetSN", "{}").rc, 0) << "b's handle 0 is open again through a";
  EXPECT_EQ(Call(b, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  EXPECT_EQ(Call(a, "VL40_GetSN", "{}").text, "2") << "a find anywhere closes every token";
}

// Two pages, two tokens: a handle belongs to the token it was opened on.
// Once another page's find puts another token at its place, the handle
// reaches no token at all (as before an open) until its page opens again.
TEST_F(Dispatcher, HandleIsVoidOnceAFindPutsAnotherTokenAtItsPlace) {
  Fresh("pid=0123ABCD,sn=4141414141414141;pid=0BBBBBBB,sn=4242424242424242");
  VL40 a, b;
  ASSERT_EQ(Call(a, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  ASSERT_EQ(Call(a, "VL40_Verify", "[0, \"1111111111111111\"]").rc, 0);
  ASSERT_EQ(Call(a, "VL40_Write", "[0, 7, \"A-owned\"]").rc, 0);
  ASSERT_EQ(Call(b, "VL40_FindToken", "[\"0BBBBBBB\"]").text, "1");
  ASSERT_EQ(Call(b, "VL40_OpenToken", "[\"0BBBBBBB\", 1]").rc, 0);
  // b's token would take a write from anyone who reached it.
  ASSERT_EQ(Call(b, "VL40_Verify", "[0, \"1111111111111111\"]").rc, 0);

  vtoken::ClearTransfers();
  for (const HandleMethod &r : kHandleMethods) {
    const Reply got = Call(a, r.method, r.param);
    EXPECT_EQ(got.rc, 2) << r.method;
    EXPECT_EQ(got.text, r.text) << r.method;
  }
  EXPECT_TRUE(vtoken::Transfers().empty()) << "nothing of a's reached a token";
  const auto &storage = vtoken::Token(1)->storage();
  EXPECT_EQ(std::vector<uint8_t>(storage.begin(), storage.end()),
            std::vector<uint8_t>(storage.size(), 0));
  EXPECT_EQ(Call(b, "VL40_GetSN", "{}").text, "4242424242424242") << "a's close closed b's token";

  // Found and opened again, a reaches its own token; now b's handle is void.
  ASSERT_EQ(Call(a, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  EXPECT_EQ(Call(a, "VL40_GetSN", "{}").text, "4141414141414141");
  EXPECT_EQ(Call(a, "VL40_Read", "[0, 7]").text, "A-owned");
  EXPECT_EQ(Call(b, "VL40_GetSN", "{}").text, "2");
}

// Pages sharing one token keep their handles across a find of it: the same
// token stands at the same place, so once it is open again both reach it.
TEST_F(Dispatcher, PagesSharingATokenKeepTheirHandlesAcrossAFindOfIt) {
  Fresh("pid=0123ABCD,sn=4141414141414141;pid=0BBBBBBB,sn=4242424242424242");
  VL40 a, b;
  ASSERT_EQ(Call(a, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  ASSERT_EQ(Call(b, "VL40_FindToken", "[\"0123ABCD\"]").text, "1");
  EXPECT_EQ(Call(a, "VL40_GetSN", "{}").text, "2") << "the find closed the token";
  ASSERT_EQ(Call(b, "VL40_OpenToken", "[\"0123ABCD\", 1]").rc, 0);
  EXPECT_EQ(Call(a, "VL40_GetSN", "{}").text, "4141414141414141");
  EXPECT_EQ(Call(b, "VL40_GetSN", "{}").text, "4141414141414141");
}

// ---- one token session per site -----------------------------------------

// A call of one page, what it answers and the command bytes it put on the
// wire, in order (hex; "" when nothing reached the token; null: not looked at).
struct SiteStep {
  int page;  // kA, kA2: two pages of the first site; kB: a page of the second
  const char *method, *param;
  int rc;
  const char *sent;
};
constexpr int kA = 0, kA2 = 1, kB = 2;
constexpr const char *kFind = "[\"0123ABCD\"]";
constexpr const char *kOpen = "[\"0123ABCD\", 1]";
constexpr const char *kUser = "[0, \"1111111111111111\"]";
constexpr const char *kSo = "[1, \"2222222222222222\"]";
constexpr const char *kWrite = "[0, 5, \"hello\"]";
constexpr const char *kHmac = "[1, 3, \"abc\"]";
constexpr const char *kNone = "{}";

struct SiteRow {
  const char *name;
  std::vector<SiteStep> steps;
};

// The first site finds, opens, verifies both PINs and stores a key in slot 1:
// what a page of another site must never get the use of.
std::vector<SiteStep> Signed(std::vector<SiteStep> then) {
  std::vector<SiteStep> steps = {
      {kA, "VL40_FindToken", kFind, 0, nullptr}, {kA, "VL40_OpenToken", kOpen, 0, "46"},
      {kA, "VL40_Verify", kSo, 0, "41"},         {kA, "VL40_SetKey", "[1, \"key\"]", 0, "3E"},
      {kA, "VL40_Verify", kUser, 0, "41"},
  };
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

const SiteRow kSiteRows[] = {
    {"open without a find or a PIN",
     Signed({
         // The token's PID is asked through the other site's handle; then that
         // session ends: the log-off goes out before the open.
         {kB, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kB, "VL40_Write", kWrite, 1, "3D"},
         {kB, "VL40_HMAC_MD5", kHmac, 1, "40"},
         {kA, "VL40_Write", kWrite, 2, ""},
     })},
    {"write after the other's verify",
     {
         {kA, "VL40_FindToken", kFind, 0, nullptr},
         {kB, "VL40_OpenToken", kOpen, 0, "46"},
         {kA, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kA, "VL40_Verify", kUser, 0, "41"},
         {kB, "VL40_Write", kWrite, 2, ""},
         {kB, "VL40_HMAC_MD5", kHmac, 2, ""},
         {kA, "VL40_Write", kWrite, 0, "3D"},
     }},
    {"old handle after the other's open",
     Signed({
         {kB, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kA, "VL40_Write", kWrite, 2, ""},
         {kA, "VL40_HMAC_MD5", kHmac, 2, ""},
         {kA, "VL40_Verify", kUser, 2, ""},
         {kA, "VL40_Read", "[0, 5]", 2, ""},
         {kA, "VL40_GetSN", kNone, 2, ""},
         {kA, "VL40_GenRandom", kNone, 2, ""},
         {kA, "VL40_ChangeUserPIN", "[\"1111111111111111\", \"3333333333333333\"]", 2, ""},
         {kA, "VL40_SetupToken", "[0, 0, 0]", 2, ""},
         {kA, "VL40_GenPID", "[\"s\"]", 2, ""},
         {kB, "VL40_GetSN", kNone, 0, "43"},
     })},
    {"old handle after the other's find, open and verify",
     Signed({
         {kB, "VL40_FindToken", kFind, 0, nullptr},
         {kB, "VL40_OpenToken", kOpen, 0, "46"},
         {kB, "VL40_Verify", kUser, 0, "41"},
         {kA, "VL40_Write", kWrite, 2, ""},
         {kA, "VL40_HMAC_MD5", kHmac, 2, ""},
         {kB, "VL40_Write", kWrite, 0, "3D"},
         // Opening again, the first site takes the token back without the
         // other's verification.
         {kA, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kA, "VL40_Write", kWrite, 1, "3D"},
         {kB, "VL40_Write", kWrite, 2, ""},
     })},
    {"close across sites",
     {
         {kA, "VL40_FindToken", kFind, 0, nullptr},
         {kA, "VL40_OpenToken", kOpen, 0, "46"},
         {kB, "VL40_CloseToken", kNone, 2, ""},
         {kA, "VL40_GetSN", kNone, 0, "43"},
         {kB, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kA, "VL40_CloseToken", kNone, 2, ""},
         {kB, "VL40_GetSN", kNone, 0, "43"},
         {kB, "VL40_CloseToken", kNone, 0, "42"},
         {kB, "VL40_GetSN", kNone, 2, ""},
     }},
    {"a refused open ends nobody's session",
     Signed({
         {kB, "VL40_OpenToken", "[\"0123ABCG\", 1]", 3, ""},
         {kB, "VL40_OpenToken", "[\"0123ABC\", 1]", 3, ""},
         {kB, "VL40_OpenToken", "[\"0123ABCD\", 0]", 3, ""},
         {kB, "VL40_OpenToken", "[\"0123ABCD\", 2]", 5, ""},
         // The token carries another PID: it is asked through the first site's
         // handle, and nothing is logged off.
         {kB, "VL40_OpenToken", "[\"0BADBEEF\", 1]", 3, "46"},
         {kB, "VL40_Write", kWrite, 2, ""},
         {kA, "VL40_Write", kWrite, 0, "3D"},
         {kA, "VL40_HMAC_MD5", kHmac, 0, "40"},
     })},
    {"a refused open of the holder's own site ends nothing either",
     Signed({
         {kA2, "VL40_OpenToken", "[\"0BADBEEF\", 1]", 3, "46"},
         {kA, "VL40_Write", kWrite, 0, "3D"},
         // Nor does the token keep the first site's PINs for the next site.
         {kB, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kB, "VL40_Write", kWrite, 1, "3D"},
     })},
    {"a page of the first site takes the token back for both its pages",
     {
         {kA, "VL40_FindToken", kFind, 0, nullptr},
         {kA, "VL40_OpenToken", kOpen, 0, "46"},
         {kB, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kA, "VL40_Read", "[0, 5]", 2, ""},
         {kA2, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kA, "VL40_Read", "[0, 5]", 0, "3C"},
         {kB, "VL40_GetSN", kNone, 2, ""},
     }},
    {"a handle kept across a find serves the site that opens next",
     {
         {kA, "VL40_FindToken", kFind, 0, nullptr},
         {kA, "VL40_OpenToken", kOpen, 0, "46"},
         {kB, "VL40_OpenToken", kOpen, 0, "46 42 46"},
         {kB, "VL40_FindToken", kFind, 0, nullptr},
         {kA2, "VL40_OpenToken", kOpen, 0, "46"},
         {kA, "VL40_GetSN", kNone, 0, "43"},
         {kB, "VL40_GetSN", kNone, 2, ""},
     }},
    {"pages of one site share the session, verified PINs included",
     Signed({
         {kA2, "VL40_OpenToken", kOpen, 0, "46 46"},
         {kA2, "VL40_Write", kWrite, 0, "3D"},
         {kA2, "VL40_HMAC_MD5", kHmac, 0, "40"},
         {kA, "VL40_Write", kWrite, 0, "3D"},
         {kA2, "VL40_CloseToken", kNone, 0, "42"},
         {kA, "VL40_GetSN", kNone, 2, ""},
     })},
};

// The command bytes of the requests sent since the last call, as hex.
std::string SentSinceLast() {
  std::string codes;
  for (const auto &report : Requests()) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02X", report[0]);
    codes += (codes.empty() ? "" : " ") + std::string(hex);
  }
  vtoken::ClearTransfers();
  return codes;
}

TEST_F(Dispatcher, TokenSessionBelongsToTheSiteThatOpenedIt) {
  // A program without an Origin header is a site of its own.
  const std::pair<const char *, const char *> sites[] = {
      {"https://a-site.example", "https://b-site.example"},
      {"https://a-site.example", ""},
      {"", "https://b-site.example"},
  };
  for (const auto &[first, second] : sites) {
    for (const SiteRow &row : kSiteRows) {
      SCOPED_TRACE(testing::Message()
                   << row.name << " (\"" << first << "\", \"" << second << "\")");
      ASSERT_NO_FATAL_FAILURE(Fresh());
      VL40 pages[] = {VL40(first), VL40(first), VL40(second)};
      for (size_t i = 0; i < row.steps.size(); ++i) {
        const SiteStep &step = row.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": page " << step.page << " "
                                        << step.method << " " << step.param);
        EXPECT_EQ(Call(pages[step.page], step.method, step.param).rc, step.rc);
        const std::string sent = SentSinceLast();
        if (step.sent != nullptr) {
          EXPECT_EQ(sent, step.sent);
        }
      }
    }
  }
}

// Another site's open is judged by the PID the token carries now, not the one
// its find saw: a page may have given the token a new PID since.
TEST_F(Dispatcher, AnotherSitesOpenIsJudgedByTheTokensPidOfNow) {
  Fresh();
  VL40 a("https://a-site.example"), b("https://b-site.example");
  ASSERT_EQ(Call(a, "VL40_FindToken", kFind).text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", kOpen).rc, 0);
  ASSERT_EQ(Call(a, "VL40_Verify", kSo).rc, 0);
  const Reply pid = Call(a, "VL40_GenPID", "[\"s\"]");
  ASSERT_EQ(pid.rc, 0);
  ASSERT_NE(pid.text, "0123ABCD");
  ASSERT_EQ(Call(a, "VL40_Verify", kUser).rc, 0);
  SentSinceLast();

  EXPECT_EQ(Call(b, "VL40_OpenToken", kOpen).rc, 3) << "the PID the find saw";
  EXPECT_EQ(SentSinceLast(), "46");
  EXPECT_EQ(Call(a, "VL40_Write", kWrite).rc, 0);
  SentSinceLast();

  const std::string now = "[\"" + pid.text + "\", 1]";
  EXPECT_EQ(Call(b, "VL40_OpenToken", now.c_str()).rc, 0) << "the token's PID";
  EXPECT_EQ(SentSinceLast(), "46 42 46");
  EXPECT_EQ(Call(b, "VL40_Write", kWrite).rc, 1) << "the first site's PINs were logged off";
  EXPECT_EQ(Call(a, "VL40_Write", kWrite).rc, 2);
}

// Once none of a site's pages is left for a while, the host ends the site's
// sessions: every token whose session it holds is logged off, and no other.
TEST_F(Dispatcher, EndSessionsOfEndsEverySessionOfTheSiteAndNoOther) {
  Fresh("sn=4141414141414141;sn=4242424242424242;sn=4343434343434343");
  const std::string a_site = "https://a-site.example", b_site = "https://b-site.example";
  VL40 a1(a_site), a2(a_site), b(b_site);
  ASSERT_EQ(Call(a1, "VL40_FindToken", kFind).text, "3");
  VL40 *pages[] = {&a1, &a2, &b};
  for (int i = 0; i < 3; ++i) {
    const std::string open = "[\"0123ABCD\", " + std::to_string(i + 1) + "]";
    ASSERT_EQ(Call(*pages[i], "VL40_OpenToken", open.c_str()).rc, 0);
    ASSERT_EQ(Call(*pages[i], "VL40_Verify", kUser).rc, 0);
  }
  SentSinceLast();

  EXPECT_TRUE(VL40::HoldsSessions(a_site));
  EXPECT_EQ(VL40::EndSessionsOf(a_site), 2);
  EXPECT_EQ(SentSinceLast(), "42 42");
  EXPECT_FALSE(VL40::HoldsSessions(a_site));
  EXPECT_EQ(VL40::EndSessionsOf(a_site), 0);
  EXPECT_EQ(VL40::EndSessionsOf(""), 0) << "no page without an Origin opened a token";
  EXPECT_EQ(SentSinceLast(), "");
  EXPECT_EQ(Call(a1, "VL40_Write", kWrite).rc, 2);
  EXPECT_EQ(Call(a2, "VL40_Write", kWrite).rc, 2);
  EXPECT_EQ(Call(b, "VL40_Write", kWrite).rc, 0);
  EXPECT_TRUE(VL40::HoldsSessions(b_site));
}

// Taking a token over is one request of the page: the question of its PID,
// the other site's log-off and this site's open end within one request's time
// together, not each within its own.
TEST_F(Dispatcher, TakingATokenOverEndsWithinOneRequestTime) {
  // 150 ms a transfer: an exchange (its send and one fetch) takes 300 ms.
  Fresh("latency_us=150000");
  VL40 a("https://a-site.example"), b("https://b-site.example");
  ASSERT_EQ(Call(a, "VL40_FindToken", kFind).text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", kOpen).rc, 0);
  vtoken::ClearTransfers();
  // Time for the question and the log-off, not for the open's PID query too.
  constexpr int kRequestMs = 750;
  const int kept = g_RequestTimeoutMs;
  g_RequestTimeoutMs = kRequestMs;
  const auto start = std::chrono::steady_clock::now();
  const Reply got = Call(b, "VL40_OpenToken", kOpen);
  const auto took = std::chrono::steady_clock::now() - start;
  g_RequestTimeoutMs = kept;

  const auto sent = Requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0][0], 0x46) << "the token's PID asked through the other site's handle";
  EXPECT_EQ(sent[1][0], 0x42) << "then the other site's session ended";
  EXPECT_EQ(got.rc, 3) << "the open's PID query had no time left";
  EXPECT_LT(took, std::chrono::milliseconds(kRequestMs + 2000));
  EXPECT_EQ(Call(a, "VL40_GetSN", kNone).rc, 2);
}

// A token that cannot say its PID in time would fail the open as well: the
// other site's session is left as it was.
TEST_F(Dispatcher, AnotherSitesOpenOfATokenThatCannotAnswerEndsNothing) {
  Fresh("latency_us=150000");
  VL40 a("https://a-site.example"), b("https://b-site.example");
  ASSERT_EQ(Call(a, "VL40_FindToken", kFind).text, "1");
  ASSERT_EQ(Call(a, "VL40_OpenToken", kOpen).rc, 0);
  vtoken::ClearTransfers();
  // Time for the question's send at most, never for its answer.
  const int kept = g_RequestTimeoutMs;
  g_RequestTimeoutMs = 200;
  const Reply got = Call(b, "VL40_OpenToken", kOpen);
  g_RequestTimeoutMs = kept;

  EXPECT_EQ(got.rc, 3);
  EXPECT_TRUE(Requests(0x42).empty()) << "nothing logged off";
  EXPECT_EQ(Call(a, "VL40_GetSN", kNone).rc, 0);
  EXPECT_EQ(Call(b, "VL40_GetSN", kNone).rc, 2);
}

}  // namespace
