// The one form an origin is compared in: a spelling that normalises apart
// from another of the same site lets a decision about one miss the other.
#include "origin.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Each row prints as its name in test output, not as a dump of its pointers.
struct OriginCase {
  // Doubles as the suffix of the generated test's name, which GoogleTest limits to letters, digits
  // and underscores and needs unique within the table.
  const char* name;
  std::string text;
  std::string origin;     // empty: refused
  // Rows that leave this out keep the empty default, which find() matches at position 0, so for
  // them a refusal needs only some error text.
  const char* says = "";  // part of the refusal's sentence
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace that
// declares OriginCase.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

// The longest DNS name: 253 characters in labels of at most 63.
const std::string kLongestName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');

const OriginCase kOrigins[] = {
    {"canonical_https", "https://login.example.com", "https://login.example.com"},
    {"upper_case_and_default_port", "https://Login.Example.COM:443", "https://login.example.com"},
    {"http_default_port", "HTTP://example.com:80", "http://example.com"},
    {"other_port_kept", "https://example.com:8443", "https://example.com:8443"},
    {"https_on_port_80_kept", "https://example.com:80", "https://example.com:80"},
    {"leading_zero_port", "https://example.com:0443", "https://example.com"},
    {"ipv6", "http://[::1]:8080", "http://[::1]:8080"},
    {"ipv4", "http://192.168.1.2", "http://192.168.1.2"},
    {"trailing_dot", "https://evil.example.", "https://evil.example"},
    {"trailing_dot_with_port", "https://evil.example.:8443", "https://evil.example:8443"},
    {"trailing_dot_default_port", "https://Evil.Example.:443", "https://evil.example"},
    {"trailing_dot_ipv4", "http://127.0.0.1.", "http://127.0.0.1"},
    {"trailing_dot_single_label", "http://localhost.:8000", "http://localhost:8000"},
    {"longest_name", "https://" + kLongestName, "https://" + kLongestName},
    {"longest_name_and_its_dot", "https://" + kLongestName + ".:65535",
     "https://" + kLongestName + ":65535"},
    {"null", "null", ""},
    {"path", "https://example.com/", ""},
    {"longer_path", "https://example.com/login", ""},
    {"query", "https://example.com?x", ""},
    {"fragment", "https://example.com#x", ""},
    {"user_info", "https://user@example.com", ""},
    {"other_scheme", "ftp://example.com", ""},
    {"file_scheme", "file://", ""},
    {"no_scheme", "example.com", ""},
    {"empty_host", "https://", ""},
    {"only_a_dot", "https://.", ""},
    {"only_a_dot_with_port", "https://.:8443", ""},
    {"two_trailing_dots", "https://evil.example..", ""},
    {"two_trailing_dots_with_port", "https://evil.example..:8443", ""},
    {"leading_dot", "https://.evil.example", ""},
    {"empty_label_inside", "https://evil..example", ""},
    {"name_one_too_long", "https://a" + kLongestName, ""},
    {"empty_port", "https://example.com:", ""},
    {"port_zero", "https://example.com:0", ""},
    {"port_too_big", "https://example.com:65536", ""},
    {"port_not_digits", "https://example.com:44a", ""},
    {"blank_inside", "https://exa mple.com", ""},
    {"non_ascii",
     "https://b\xc3\xbc"
     "cher.example",
     ""},
    {"unclosed_ipv6", "http://[::1", ""},
    {"junk_after_ipv6", "http://[::1]x", ""},
    {"overlong", "https://" + std::string(300, 'a') + ".com", ""},
    {"label_one_too_long", "https://" + std::string(64, 'a') + ".example", "", "at most 63"},
    {"long_label_last", "https://example." + std::string(64, 'a') + ":8443", "", "not 64"},
    // Browsers send an IPv4 address in one spelling, however the page's URL
    // wrote it: a decision written in another would never meet it.
    {"ipv4_two_parts", "http://127.1:8080", "http://127.0.0.1:8080"},
    {"ipv4_three_parts", "http://10.1.258", "http://10.1.1.2"},
    {"ipv4_one_hex_number", "https://0x7f000001", "https://127.0.0.1"},
    {"ipv4_one_decimal_number", "https://2130706433", "https://127.0.0.1"},
    {"ipv4_largest_number", "http://4294967295", "http://255.255.255.255"},
    {"ipv4_octal_part", "http://0177.0.0.1", "http://127.0.0.1"},
    {"ipv4_leading_zero_is_octal", "http://010.0.0.1", "http://8.0.0.1"},
    {"ipv4_upper_case_hex", "http://0X7F.0.0.0X1", "http://127.0.0.1"},
    {"ipv4_hex_prefix_alone", "http://0x", "http://0.0.0.0"},
    {"ipv4_hex_last_part_and_dot", "https://192.168.0.0x1.:443", "https://192.168.0.1"},
    {"ipv4_zero_padded", "http://" + std::string(200, '0') + "1.1", "http://1.0.0.1"},
    {"name_with_numeric_labels", "https://123.example", "https://123.example"},
    {"name_not_a_hex_number", "https://cafe.0xg", "https://cafe.0xg"},
    {"ipv4_five_parts", "http://1.2.3.4.5", "", "more than four parts"},
    {"ipv4_part_above_255", "http://256.0.0.1", "", "\"256\" is above 255"},
    {"ipv4_last_part_too_big", "http://1.2.65536", "", "last part is above 65535"},
    {"ipv4_number_too_big", "http://4294967296", "", "last part is above 4294967295"},
    {"ipv4_huge_number", "http://" + std::string(40, '9'), "", "above 4294967295"},
    {"ipv4_octal_with_9", "http://09.0.0.1", "", "\"09\" is not a decimal"},
    {"ipv4_empty_part", "http://1..2", "", "empty part"},
    {"ipv4_two_trailing_dots", "http://127.0.0.1..", "", "a label is empty"},
    {"numeric_top_level", "https://example.123", "", "ends in a number"},
    {"hex_top_level", "https://a.0x1", "", "\"a\" is not a decimal"},
    {"ipv4_hyphen_in_part", "https://1-2.3", "", "\"1-2\" is not a decimal"},
    // An IPv6 address likewise: lower-case, no leading zeros, the first
    // longest run of zeros as "::", never a dotted tail.
    {"ipv6_zeros_spelled_out", "https://[0:0::1]:8443", "https://[::1]:8443"},
    {"ipv6_every_digit", "http://[0000:0000:0000:0000:0000:0000:0000:0001]", "http://[::1]"},
    {"ipv6_mapped_ipv4_tail", "https://[::FFFF:127.0.0.1]", "https://[::ffff:7f00:1]"},
    {"ipv6_ipv4_tail", "http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]"},
    {"ipv6_first_of_equal_runs", "https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
    {"ipv6_longer_run_later", "https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
    {"ipv6_all_zeros", "https://[0:0:0:0:0:0:0:0]", "https://[::]"},
    {"ipv6_one_zero_piece", "https://[1::2:3:4:5:6:7]", "https://[1:0:2:3:4:5:6:7]"},
    {"ipv6_run_at_the_end", "https://[1:0:0:0:0:0:0:0]:443", "https://[1::]"},
    {"ipv6_zone", "http://[fe80::1%25eth0]", "", "not an IPv6 address"},
    {"ipv6_tail_leading_zero", "http://[::ffff:127.0.0.01]", "", "not an IPv6 address"},
    {"ipv6_tail_three_numbers", "http://[::1.2.3]", "", "not an IPv6 address"},
    {"ipv6_tail_too_late", "http://[1:2:3:4:5:6:7:1.2.3.4]", "", "not an IPv6 address"},
    {"ipv6_tail_alone", "http://[1.2.3.4]", "", "not an IPv6 address"},
    {"ipv6_two_runs", "http://[1::2::3]", "", "not an IPv6 address"},
    {"ipv6_five_digits", "http://[12345::1]", "", "not an IPv6 address"},
    {"ipv6_nine_pieces", "http://[1:2:3:4:5:6:7:8:9]", "", "not an IPv6 address"},
    {"ipv6_three_pieces", "http://[1:2:3]", "", "not an IPv6 address"},
    {"ipv6_trailing_colon", "http://[1:2:3:4:5:6:7:]", "", "not an IPv6 address"},
    {"ipv6_leading_colon", "http://[:1::]", "", "not an IPv6 address"},
};

class NormalizeOriginTest : public ::testing::TestWithParam<OriginCase> {};

// Runs one row: the expected origin decides whether the call must refuse or succeed, and a success
// is fed back in to show that the normal form is a fixed point.
TEST_P(NormalizeOriginTest, Normalises) {
  const OriginCase& c = GetParam();
  // A marker value, so that a refusal which wrote to the output would show; an empty start could
  // not tell an untouched string from a cleared one.
  std::string origin = "untouched";
  std::string error;
  const bool ok = host::NormalizeOrigin(c.text, &origin, &error);
  // An empty expectation cannot be confused with a success, since a normalised origin has at least
  // a scheme and a host.
  if (c.origin.empty()) {
    EXPECT_FALSE(ok) << origin;
    EXPECT_FALSE(error.empty());
    // The search is for a fragment, not the whole sentence, so the wording around it may change
    // without touching the table.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(origin, "untouched");
  } else {
    // Fatal rather than EXPECT, because the second pass below would otherwise run on the marker
    // and report a misleading second failure.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(origin, c.origin);
    // Normal already: a second pass changes nothing.
    std::string again;
    // The first result is the input here: the row written as Login.Example.COM with port 443 has
    // become login.example.com without a port, which must be accepted and come back as it is.
    ASSERT_TRUE(host::NormalizeOrigin(origin, &again, &error)) << error;
    EXPECT_EQ(again, origin);
  }
}

// Instances are named after their row, as in Table/NormalizeOriginTest.Normalises/ipv6, so a
// single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeOriginTest, ::testing::ValuesIn(kOrigins),
                         [](const auto& info) { return std::string(info.param.name); });

struct DomainCase {
  const char* name;
  const char* origin;
  const char* domain;
};

void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }

// A registrable domain is the public suffix plus one label: in a.b.example.co.uk the suffix is
// co.uk, so the answer is example.co.uk. A host that is itself a suffix, an address or a localhost
// name comes back whole, with the port dropped and IPv6 brackets kept. The closing rows are
// spellings that NormalizeOrigin would rewrite or refuse; they give an empty answer, so callers
// must normalise first.
const DomainCase kDomains[] = {
    {"subdomain", "https://c1.evil.example", "evil.example"},
    {"deeper_subdomain", "https://a.b.c1.evil.example:8443", "evil.example"},
    {"two_label_suffix", "https://a.b.example.co.uk", "example.co.uk"},
    {"registrable_itself", "http://example.co.uk", "example.co.uk"},
    // github.io is on the list's private side: each user's site is its own.
    {"private_suffix", "https://user.github.io", "user.github.io"},
    {"private_suffix_subdomain", "https://a.user.github.io", "user.github.io"},
    {"public_suffix_itself", "https://github.io", "github.io"},
    {"top_level_only", "https://com", "com"},
    {"ipv4", "https://127.0.0.1:8443", "127.0.0.1"},
    {"ipv4_private", "http://10.1.2.3", "10.1.2.3"},
    {"ipv6_in_brackets", "https://[::1]", "[::1]"},
    {"ipv6_with_port", "http://[2001:db8::1]:8080", "[2001:db8::1]"},
    {"localhost", "https://localhost", "localhost"},
    {"under_localhost", "http://app.localhost:3000", "app.localhost"},
    // A last label of digits is an address to a browser, never a name: no
    // origin at all where it is no address.
    {"numeric_last_label", "http://a.1", ""},
    {"ipv4_written_short", "http://127.1", ""},
    {"ipv6_zeros_written", "https://[0:0::1]", ""},
    {"not_normalised", "https://C1.Evil.Example", ""},
    {"default_port_written", "https://c1.evil.example:443", ""},
    {"trailing_dot_written", "https://c1.evil.example.", ""},
    {"not_an_origin", "null", ""},
    {"empty", "", ""},
};

// A separate fixture, because a TestWithParam suite has one parameter type and this table's rows
// are DomainCase.
class RegistrableDomainTest : public ::testing::TestWithParam<DomainCase> {};

TEST_P(RegistrableDomainTest, ByThePublicSuffixList) {
  EXPECT_EQ(host::RegistrableDomain(GetParam().origin), GetParam().domain);
}

// The prefix Table can be used again because the fixture's name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Table, RegistrableDomainTest, ::testing::ValuesIn(kDomains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsLoopbackOrigin, OnlyTheMachineItself) {
  const struct {
    const char* origin;
    bool loopback;
  } rows[] = {
      {"http://localhost", true},
      {"https://localhost:8443", true},
      {"http://127.0.0.1:8000", true},
      {"http://[::1]:8080", true},
      {"http://localhost.example", false},
      {"http://127.0.0.1.example", false},
      {"http://[::2]", false},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed origin tells which row failed.
  for (const auto& r : rows) EXPECT_EQ(host::IsLoopbackOrigin(r.origin), r.loopback) << r.origin;
}

// The machine itself however the list or the page's URL spelt it.
TEST(IsLoopbackOrigin, AfterNormalising) {
  for (const char* text : {"http://127.1:8080", "http://0x7f000001", "https://0177.0.0.1.",
                           "http://[0:0::1]:8080", "http://[0000::0001]"}) {
    std::string origin;
    std::string error;
    // Normalising comes first, as IsLoopbackOrigin is asked about the result; a failure ends the
    // test, since there would be no normal form to judge.
    ASSERT_TRUE(host::NormalizeOrigin(text, &origin, &error)) << text << ": " << error;
    EXPECT_TRUE(host::IsLoopbackOrigin(origin)) << text << " -> " << origin;
  }
}

}  // namespace
