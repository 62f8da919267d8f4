// The pass that gives lone high-surrogate escapes their internal form before
// either parser reads a payload: exactly those escapes change, nothing else,
// and a payload without one is not copied.
#include "json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nothing: left for the parser as it is
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LoneHighSurrogates : public ::testing::TestWithParam<Case> {};

TEST_P(LoneHighSurrogates, RewritesExactlyTheLoneHighEscapes) {
  std::string out = "untouched";
  const bool rewrote =
      json_text::LoneHighSurrogatesToBytes(GetParam().in.data(), GetParam().in.size(), &out);
  ASSERT_EQ(rewrote, GetParam().out.has_value());
  EXPECT_EQ(out, GetParam().out.value_or("untouched"));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, LoneHighSurrogates,
    ::testing::Values(
        Case{"empty", "", std::nullopt}, Case{"no_escape", R"({"MsgId":"1"})", std::nullopt},
        Case{"other_escapes", R"("\"\\\/\n\u0041\u20AC")", std::nullopt},
        Case{"lone_low", R"("\udc00")", std::nullopt},  // the parser keeps it itself
        Case{"pair", R"("\ud83d\ude00")", std::nullopt},
        Case{"pair_upper_case", R"("\uD83D\uDE00")", std::nullopt},
        Case{"escaped_backslash", R"("\\ud800")", std::nullopt},
        Case{"three_backslashes", R"("\\\ud800")", "\"\\\\\xED\xA0\x80\""},
        Case{"too_few_digits", R"("\ud80")", std::nullopt},
        Case{"not_hex", R"("\ud8x0")", std::nullopt},
        Case{"backslash_at_the_end", "\"\\", std::nullopt},
        Case{"lone_high", R"("\ud800")", "\"\xED\xA0\x80\""},
        Case{"last_high", R"("\uDBFF")", "\"\xED\xAF\xBF\""},
        Case{"high_at_the_very_end", R"(\ud800)", "\xED\xA0\x80"},
        Case{"high_then_other_escape", R"("\ud800\u0041")", "\"\xED\xA0\x80\\u0041\""},
        Case{"high_then_broken_escape", R"("\ud800\uZZZZ")", "\"\xED\xA0\x80\\uZZZZ\""},
        Case{"high_then_truncated_low", R"("\ud800\udc0")", "\"\xED\xA0\x80\\udc0\""},
        Case{"two_highs", R"("\ud800\udbff")", "\"\xED\xA0\x80\xED\xAF\xBF\""},
        Case{"high_then_pair", R"("\ud800\ud83d\ude00")", "\"\xED\xA0\x80\\ud83d\\ude00\""},
        Case{"low_then_high", R"("\udc00\ud800")", "\"\\udc00\xED\xA0\x80\""},
        Case{"nul_bytes_kept", std::string("\0\"\\ud800\"\0", 10),
             std::string("\0\"\xED\xA0\x80\"\0", 7)}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A prefix of the buffer is all that is read: the escape cut by the size is
// not one.
TEST(LoneHighSurrogatesSize, ReadsOnlyTheGivenBytes) {
  const char text[] = "\"\\ud800\\udc00\"";
  std::string out;
  ASSERT_TRUE(json_text::LoneHighSurrogatesToBytes(text, 7, &out));
  EXPECT_EQ(out, "\"\xED\xA0\x80");
  EXPECT_FALSE(json_text::LoneHighSurrogatesToBytes(text, 6, &out));
}

}  // namespace
