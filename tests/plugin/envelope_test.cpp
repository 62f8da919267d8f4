// Reply texts must always be deliverable: a WebSocket peer drops a text
// message that is not valid UTF-8, and the page would wait forever. And a page
// must get back exactly the strings it sent, a lone surrogate included.
#include "envelope.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_notification.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;  // the JSON string written, quotes included
};

// Keeps test listings readable: the case's name, not its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

std::string ReplyString(const std::string& text) {
  std::string out = "kept:";
  plugin::AppendReplyString(text, &out);
  EXPECT_EQ(out.compare(0, 5, "kept:"), 0) << "appends, never replaces";
  return out.substr(5);
}

class ReplyStringTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ReplyStringTest, RepairsOnlyInvalidBytes) {
  EXPECT_EQ(ReplyString(GetParam().in), GetParam().out);
}

// One row a line: the formatter would split "\xE2" "A" over lines.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplyStringTest,
    ::testing::Values(
        Utf8Case{"ascii", "abc", "\"abc\""}, Utf8Case{"empty", "", "\"\""},
        Utf8Case{"two_byte", "\xC3\xA9", "\"\xC3\xA9\""},
        Utf8Case{"three_byte", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        Utf8Case{"max_code_point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        Utf8Case{"lone_ff", "A\xFF" "B", "\"A\xC3\xBF" "B\""},
        Utf8Case{"lone_continuation", "\x80", "\"\xC2\x80\""},
        Utf8Case{"overlong_slash", "\xC0\xAF", "\"\xC3\x80\xC2\xAF\""},
        Utf8Case{"overlong_three", "\xE0\x80\xAF", "\"\xC3\xA0\xC2\x80\xC2\xAF\""},
        // Raw surrogate bytes (a binary frame, the token's storage) are the
        // internal form of a lone surrogate, which the parser also makes of
        // "\ud800": one code point, written as its escape. They used to
        // become three unrelated characters.
        Utf8Case{"surrogate", "\xED\xA0\x80", "\"\\ud800\""},
        Utf8Case{"low_surrogate", "\xED\xB0\x80", "\"\\udc00\""},
        Utf8Case{"last_surrogate", "\xED\xBF\xBF", "\"\\udfff\""},
        // Each half on its own, as the page's UTF-16 string holds them.
        Utf8Case{"surrogate_halves_of_a_pair", "\xED\xA0\xBD\xED\xB8\x80", "\"\\ud83d\\ude00\""},
        Utf8Case{"below_surrogates", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
        Utf8Case{"above_surrogates", "\xEE\x80\x80", "\"\xEE\x80\x80\""},
        Utf8Case{"truncated_surrogate", "\xED\xA0", "\"\xC3\xAD\xC2\xA0\""},
        Utf8Case{"surrogate_bad_last_byte", "\xED\xA0" "A", "\"\xC3\xAD\xC2\xA0" "A\""},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", "\"\xC3\xB4\xC2\x90\xC2\x80\xC2\x80\""},
        Utf8Case{"truncated_at_end", "a\xE2\x82", "\"a\xC3\xA2\xC2\x82\""},
        Utf8Case{"lead_then_ascii", "\xE2" "A", "\"\xC3\xA2" "A\""},
        Utf8Case{"raw_token_bytes", std::string("\x00\x9C\xF1", 3), "\"\\u0000\xC2\x9C\xC3\xB1\""}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });
// clang-format on

std::string WriterString(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Without a surrogate, replies stay byte for byte what the writer made of
// them before strings were written here.
TEST(ReplyString, MatchesTheWriterOnValidUtf8WithoutSurrogates) {
  std::vector<std::string> inputs = {"",
                                     "42",
                                     "a\"b\\c/\n\x01",
                                     "\b\t\n\f\r\x0B\x1F\x7F",
                                     "</script>",
                                     "\xC2\x80\xDF\xBF",          // two-byte bounds
                                     "\xE0\xA0\x80\xEF\xBF\xBF",  // three-byte bounds
                                     "\xED\x9F\xBF\xEE\x80\x80",  // either side of the surrogates
                                     "\xE2\x80\xA8\xE2\x80\xA9",  // line and paragraph separators
                                     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                                     std::string("a\0b", 3),
                                     std::string(300, '"')};
  std::string every_ascii;
  for (int b = 0; b < 0x80; ++b) {
    inputs.emplace_back(1, static_cast<char>(b));
    every_ascii.push_back(static_cast<char>(b));
  }
  inputs.push_back(every_ascii);
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::Message() << "input of " << in.size() << " bytes: " << in);
    EXPECT_EQ(ReplyString(in), WriterString(in));
  }
}

TEST(SerializeReply, EscapesLikeTheCompactWriterAndRepairsBytes) {
  EXPECT_EQ(plugin::SerializeReply("a\"b\\c/\n\x01", true, "\xFF"),
            "{\"MsgId\":\"a\\\"b\\\\c/\\n\\u0001\",\"Result\":true,\"Response\":\"\xC3\xBF\"}");
  EXPECT_EQ(plugin::SerializeReply("7", false,
                                   "\xED\xB0\x80"
                                   "3\x1F"),
            "{\"MsgId\":\"7\",\"Result\":false,\"Response\":\"\\udc003\\u001F\"}");
}

struct IdCase {
  const char* name;
  const char* sent;     // the MsgId as it stands in the request, between the quotes
  std::string replied;  // the MsgId as it stands in the reply
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class MsgIdRoundTrip : public ::testing::TestWithParam<IdCase> {};

// What JSON.stringify writes for a string comes back as text that decodes to
// the same string: lone surrogates as the same escape (in lower case), pairs
// as the one character they make.
TEST_P(MsgIdRoundTrip, ReplyCarriesTheSameString) {
  const std::string request =
      std::string("{\"MsgId\":\"") + GetParam().sent + "\",\"Method\":\"VL40_GetSN\"}";
  std::string msg_id;
  auto n = plugin::ClassifyRequest(request.data(), request.size(), &msg_id);
  ASSERT_NE(std::dynamic_pointer_cast<notification::InvokePluginFunctionNotification>(n), nullptr)
      << "refused";
  EXPECT_EQ(plugin::SerializeReply(msg_id, false, "2"),
            "{\"MsgId\":\"" + GetParam().replied + "\",\"Result\":false,\"Response\":\"2\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Surrogates, MsgIdRoundTrip,
    ::testing::Values(IdCase{"lone_low", "\\udc00", "\\udc00"},
                      IdCase{"lone_high", "\\ud800", "\\ud800"},
                      IdCase{"last_high_first_low", "\\udbff\\udc00", "\xF4\x8F\xB0\x80"},
                      IdCase{"pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
                      IdCase{"high_then_other_escape", "\\ud800\\u0041", "\\ud800A"},
                      IdCase{"high_then_escaped_quote", "\\ud800\\\"", "\\ud800\\\""},
                      IdCase{"high_at_the_end", "x\\ud800", "x\\ud800"},
                      IdCase{"escaped_backslash", "\\\\ud800", "\\\\ud800"},
                      IdCase{"two_highs", "\\ud800\\udbff", "\\ud800\\udbff"},
                      IdCase{"high_then_pair", "\\ud800\\ud83d\\ude00", "\\ud800\xF0\x9F\x98\x80"},
                      IdCase{"low_then_high", "\\udc00\\ud800", "\\udc00\\ud800"},
                      IdCase{"upper_case_hex", "\\uDFFF\\uDBFF", "\\udfff\\udbff"},
                      IdCase{"between_text", "a\\ud800b\\udc00c", "a\\ud800b\\udc00c"},
                      // An escaped NUL is part of the text; it once ended it.
                      IdCase{"nul_inside", "a\\u0000b", "a\\u0000b"},
                      IdCase{"nul_first", "\\u0000b", "\\u0000b"},
                      IdCase{"nul_only", "\\u0000", "\\u0000"}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return info.param.name; });

// Only a lone high escape is given its internal form: everything else that
// was refused before still is.
TEST(ClassifyRequest, MalformedEscapesStayRefused) {
  const char* payloads[] = {
      R"({"MsgId":"\ud800\uZZZZ","Method":"M"})",  // the next escape is broken
      R"({"MsgId":"\ud8","Method":"M"})",          // too few digits
      R"({"MsgId":"\udg00","Method":"M"})",
      R"({"MsgId":"1","Method":"M"}\ud800)",  // outside any string
      R"({\ud800"MsgId":"1","Method":"M"})",
      R"({"MsgId":"\ud800)",  // unterminated
      R"({"MsgId":"\)",
  };
  for (const char* p : payloads) {
    std::string msg_id = "untouched";
    auto n = plugin::ClassifyRequest(p, strlen(p), &msg_id);
    auto rejected = std::dynamic_pointer_cast<notification::InvalidSyntaxResponse>(n);
    ASSERT_NE(rejected, nullptr) << p;
    EXPECT_EQ(rejected->Response(), "Invalid syntax, reason: Invalid message format") << p;
    EXPECT_EQ(msg_id, "untouched") << p;
  }
}

// The Param text is handed on as the page wrote it; the dispatcher reads it.
TEST(ClassifyRequest, ParamKeepsItsOwnEscapes) {
  const std::string request = R"({"MsgId":"1","Method":"VL40_Write","Param":"[0,3,\"\\ud800\"]"})";
  std::string msg_id;
  auto n = std::dynamic_pointer_cast<notification::InvokePluginFunctionNotification>(
      plugin::ClassifyRequest(request.data(), request.size(), &msg_id));
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->param(), R"([0,3,"\ud800"])");
}

}  // namespace
