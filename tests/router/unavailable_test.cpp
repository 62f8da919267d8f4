#include "unavailable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using router::Account;
using namespace std::chrono_literals;

// The bytes a page (or a person with a browser) receives.
TEST(UnavailableAnswer, Bytes) {
  EXPECT_EQ(router::UnavailableAnswer(),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Connection: close\r\n"
            "Content-Length: 39\r\n"
            "\r\n"
            "vl40d is not running for this account.\n");
}

// Whatever the wording becomes, the length must match and the body stay one line.
TEST(UnavailableAnswer, LengthMatchesAOneLineBody) {
  const std::string answer(router::UnavailableAnswer());
  const auto blank = answer.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  const std::string head = answer.substr(0, blank + 2);
  const std::string body = answer.substr(blank + 4);
  EXPECT_EQ(head.find("HTTP/1.1 503 "), 0u);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(body.find('\n'), body.size() - 1);
  EXPECT_EQ(body.find('\r'), std::string::npos);
}

struct HeadCase {
  const char* name;
  std::string received;
  bool ended;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

const HeadCase kHeads[] = {
    {"nothing", "", false},
    {"request_line_only", "GET / HTTP/1.1\r\n", false},
    {"headers_not_ended", "GET / HTTP/1.1\r\nHost: a\r\n", false},
    {"last_lf_missing", "GET / HTTP/1.1\r\nHost: a\r\n\r", false},
    {"crlf_blank_line", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
    {"bare_lf_blank_line", "GET / HTTP/1.1\nHost: a\n\n", true},
    {"lf_then_crlf", "GET / HTTP/1.1\nHost: a\n\r\n", true},
    {"data_after_the_head", "GET / HTTP/1.1\r\n\r\n\x81\x85", true},
    {"cr_alone_is_no_line_end", "GET / HTTP/1.1\r\r\r\r", false},
};

class HeadEndedTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadEndedTest, Sees) { EXPECT_EQ(router::HeadEnded(GetParam().received), GetParam().ended); }

INSTANTIATE_TEST_SUITE_P(Table, HeadEndedTest, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

// A run of admissions (or releases) of one account, and how many of them
// must be admitted.
struct LimitStep {
  Account account;
  int admits;  // negative: this many releases
  int admitted;
};

struct LimitCase {
  const char* name;
  std::vector<LimitStep> steps;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

constexpr int kPerAccount = static_cast<int>(router::WaitingLimit::kPerAccount);

const LimitCase kLimits[] = {
    {"one_account_up_to_its_cap", {{1000, kPerAccount + 5, kPerAccount}}},
    {"another_account_beside_a_full_one", {{1000, kPerAccount + 1, kPerAccount}, {1001, 1, 1}}},
    {"unknown_owner_is_one_account_of_its_own",
     {{std::nullopt, kPerAccount + 1, kPerAccount}, {0, 1, 1}}},
    {"overall_cap_across_accounts",
     {{1, kPerAccount, kPerAccount},
      {2, kPerAccount, kPerAccount},
      {3, kPerAccount, kPerAccount},
      {4, kPerAccount, kPerAccount},
      {5, 1, 0},
      {std::nullopt, 1, 0}}},
    {"a_release_frees_one_place", {{1000, kPerAccount, kPerAccount}, {1000, -1, 0}, {1000, 2, 1}}},
    {"a_release_under_the_overall_cap_serves_any_account",
     {{1, kPerAccount, kPerAccount},
      {2, kPerAccount, kPerAccount},
      {3, kPerAccount, kPerAccount},
      {4, kPerAccount, kPerAccount},
      {1, -1, 0},
      {5, 2, 1}}},
    {"releasing_more_than_admitted_gives_no_extra_place",
     {{1000, 1, 1}, {1000, -3, 0}, {1000, kPerAccount + 1, kPerAccount}}},
};

class WaitingLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WaitingLimitTest, Admits) {
  router::WaitingLimit limit;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const LimitStep& step = GetParam().steps[i];
    int admitted = 0;
    for (int n = 0; n < step.admits; ++n) admitted += limit.Admit(step.account);
    for (int n = 0; n < -step.admits; ++n) limit.Release(step.account);
    EXPECT_EQ(admitted, step.admitted) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WaitingLimitTest, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitingLimit, CapsAreSixtyFourPerAccountAndTwoHundredFiftySixInAll) {
  EXPECT_EQ(router::WaitingLimit::kPerAccount, 64u);
  EXPECT_EQ(router::WaitingLimit::kOverall, 256u);
}

// Lines per account at moments after the first, and which of them are written.
TEST(LogThrottle, OneLinePerAccountPerMinute) {
  struct Row {
    Account account;
    std::chrono::milliseconds at;
    bool written;
    std::size_t skipped;  // checked when written
  };
  const Row rows[] = {
      {1000, 0ms, true, 0},         {1000, 1s, false, 0},         {1001, 1s, true, 0},
      {std::nullopt, 2s, true, 0},  {std::nullopt, 3s, false, 0}, {1000, 59999ms, false, 0},
      {1000, 60s, true, 2},         {1000, 61s, false, 0},        {1001, 61s, true, 0},
      {std::nullopt, 62s, true, 1},
  };
  router::LogThrottle throttle;
  const auto start = router::LogThrottle::Clock::now();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::size_t skipped = 99;
    const bool written = throttle.Allow(rows[i].account, start + rows[i].at, &skipped);
    EXPECT_EQ(written, rows[i].written) << "row " << i;
    if (written) {
      EXPECT_EQ(skipped, rows[i].skipped) << "row " << i;
    }
  }
}

// A burst of lines per interval: the registrations of a vl40d that starts
// and stops are told in full; a loop of them is told a few times a minute,
// and the next line written says how many were left out.
TEST(LogThrottle, ABurstPerAccountPerInterval) {
  struct Row {
    Account account;
    std::chrono::milliseconds at;
    bool written;
    std::size_t skipped;  // checked when written
  };
  const Row rows[] = {
      {1000, 0ms, true, 0},  {1000, 1ms, true, 0},  {1000, 2ms, true, 0},
      {1000, 3ms, false, 0}, {1000, 59s, false, 0}, {1001, 59s, true, 0},
      {1000, 60s, true, 2},  {1000, 61s, true, 0},  {1000, 62s, true, 0},
      {1000, 63s, false, 0}, {1000, 120s, true, 1}, {std::nullopt, 120s, true, 0},
  };
  router::LogThrottle throttle(std::chrono::minutes(1), 3);
  const auto start = router::LogThrottle::Clock::now();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::size_t skipped = 99;
    const bool written = throttle.Allow(rows[i].account, start + rows[i].at, &skipped);
    EXPECT_EQ(written, rows[i].written) << "row " << i;
    if (written) {
      EXPECT_EQ(skipped, rows[i].skipped) << "row " << i;
    }
  }
}

// Whose page waits for a registration, and until when: everyone's in the
// router's first moments, an account's whose registration has just ended,
// never a page whose owner is unknown.
TEST(AwaitedAccounts, WaitsOnlyWhileAVl40dMayRegister) {
  using Clock = router::AwaitedAccounts::Clock;
  constexpr auto kWait = router::AwaitedAccounts::kRegistrationWait;
  const Clock::time_point start = Clock::now();
  router::AwaitedAccounts awaited(start);
  struct Row {
    const char* what;
    Account account;
    std::chrono::milliseconds at;
    std::optional<std::chrono::milliseconds> until;  // from start; nothing: no wait
  };
  const Row before_any_end[] = {
      {"first moment", 1000, 0ms, kWait},
      {"late in the first moments", 1001, kWait - 1ms, kWait},
      {"unknown owner", std::nullopt, 0ms, std::nullopt},
      {"after the first moments", 1000, kWait, std::nullopt},
  };
  for (const Row& row : before_any_end) {
    const auto until = awaited.WaitUntil(row.account, start + row.at);
    ASSERT_EQ(until.has_value(), row.until.has_value()) << row.what;
    if (until) {
      EXPECT_EQ(*until, start + *row.until) << row.what;
    }
  }
  awaited.Ended(1000, start + 10s);
  const Row after_an_end[] = {
      {"its registration just ended", 1000, 10s, 10s + kWait},
      {"another account", 1001, 10s, std::nullopt},
      {"a moment later", 1000, 11s, 10s + kWait},
      {"long after", 1000, 10s + kWait, std::nullopt},
  };
  for (const Row& row : after_an_end) {
    const auto until = awaited.WaitUntil(row.account, start + row.at);
    ASSERT_EQ(until.has_value(), row.until.has_value()) << row.what;
    if (until) {
      EXPECT_EQ(*until, start + *row.until) << row.what;
    }
  }
  // An end within the first moments waits no less than they do.
  router::AwaitedAccounts early(start);
  early.Ended(1000, start);
  EXPECT_EQ(early.WaitUntil(1000, start + 1s), start + kWait);
}

}  // namespace
