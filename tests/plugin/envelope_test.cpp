// Reply texts must always be deliverable: a WebSocket peer drops a text
// message that is not valid UTF-8, and the page would wait forever.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "envelope.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

// Keeps test listings readable: the case's name, not its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class RepairUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(RepairUtf8Test, MapsOnlyInvalidBytes) {
  EXPECT_EQ(plugin::RepairUtf8(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RepairUtf8Test,
    ::testing::Values(
        Utf8Case{"ascii", "abc", "abc"}, Utf8Case{"empty", "", ""},
        Utf8Case{"two_byte", "\xC3\xA9", "\xC3\xA9"},
        Utf8Case{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Utf8Case{"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"lone_ff", "A\xFF" "B", "A\xC3\xBF" "B"},
        Utf8Case{"lone_continuation", "\x80", "\xC2\x80"},
        Utf8Case{"overlong_slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        Utf8Case{"overlong_three", "\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"},
        Utf8Case{"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        Utf8Case{"truncated_at_end", "a\xE2\x82", "a\xC3\xA2\xC2\x82"},
        Utf8Case{"lead_then_ascii", "\xE2" "A", "\xC3\xA2" "A"},
        Utf8Case{"raw_token_bytes", std::string("\x00\x9C\xF1", 3),
                 std::string("\x00\xC2\x9C\xC3\xB1", 5)}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

TEST(SerializeReply, EscapesLikeTheCompactWriterAndRepairsBytes) {
  EXPECT_EQ(plugin::SerializeReply("a\"b\\c/\n\x01", true, "\xFF"),
            "{\"MsgId\":\"a\\\"b\\\\c/\\n\\u0001\",\"Result\":true,\"Response\":\"\xC3\xBF\"}");
}

}  // namespace
