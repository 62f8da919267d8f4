#include "log_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace {

// Each row prints as its name in test output, not as a dump of its bytes.
struct PrintableCase {
  const char* name;
  std::string text;
  std::size_t max_length;
  std::string shown;
};

void PrintTo(const PrintableCase& c, std::ostream* os) { *os << c.name; }

using namespace std::string_literals;

const PrintableCase kCases[] = {
    {"plain_ascii_kept", "GET /path?q=1 HTTP/1.1", 100, "GET /path?q=1 HTTP/1.1"},
    {"space_and_tilde_are_the_ends_kept", " ~", 100, " ~"},
    {"empty", "", 100, ""},
    {"line_feed", "a\nb", 100, "a\\x0ab"},
    {"carriage_return", "a\rb", 100, "a\\x0db"},
    {"nul_inside", "a\0b"s, 100, "a\\x00b"},
    {"escape_sequence", "\x1b[31mred", 100, "\\x1b[31mred"},
    {"delete", "a\x7f", 100, "a\\x7f"},
    {"unit_separator_below_space", "\x1f", 100, "\\x1f"},
    {"backslash_doubled", "C:\\dir", 100, "C:\\\\dir"},
    // A peer that writes an escape itself cannot pass it off as one of ours.
    {"escape_text_from_peer", "\\x0a<2>", 100, "\\\\x0a<2>"},
    {"utf8_each_byte", "caf\xc3\xa9", 100, "caf\\xc3\\xa9"},
    {"high_byte_alone", "\xff", 100, "\\xff"},
    {"priority_after_line_feed", "bye\n<2>FORGED", 100, "bye\\x0a<2>FORGED"},
    {"priority_at_start_is_just_text", "<2>x", 100, "<2>x"},
    {"cut_counts_what_is_left_out", "abcdefgh", 3, "abc...[5 more bytes]"},
    {"cut_escapes_what_it_keeps", "\n\n\n\n", 2, "\\x0a\\x0a...[2 more bytes]"},
    {"exactly_the_limit_not_cut", "abc", 3, "abc"},
    {"one_over_the_limit", "abcd", 3, "abc...[1 more byte]"},
    {"limit_zero", "ab", 0, "...[2 more bytes]"},
    {"cut_inside_utf8", "\xc3\xa9", 1, "\\xc3...[1 more byte]"},
};

class PrintableTest : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableTest, Shows) {
  const PrintableCase& c = GetParam();
  EXPECT_EQ(host::Printable(c.text, c.max_length), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Table, PrintableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever a peer sends, nothing outside printable ASCII reaches the log.
TEST(Printable, EveryByteComesOutPrintable) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string shown = host::Printable(all, all.size());
  for (const char byte : shown) {
    const auto c = static_cast<unsigned char>(byte);
    ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << static_cast<int>(c);
  }
  // 95 printable bytes, the backslash twice, the other 161 as four each.
  EXPECT_EQ(shown.size(), 94u + 2u + 161u * 4u);
}

}  // namespace
