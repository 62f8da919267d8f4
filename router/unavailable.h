// The answer for a page whose account has no vl40d, and the limits that keep
// such pages from filling the router.
//
// Without a registered vl40d (or when the owner of the page's socket cannot
// be found) the router reads the request head for a short while, answers
// 503 with a line a person can read, and closes. A page of an account whose
// vl40d is about to register (AwaitedAccounts) first waits for it, unread.
// These connections are the only ones that wait in the router, and they share
// one WaitingLimit: a hand-off is never queued.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

namespace router {

// The account behind a connection; nothing when its owner could not be
// found, which counts as one account of its own.
using Account = std::optional<uid_t>;

// A head is read for at most this long and this many bytes; then the answer
// goes out whether it has ended or not.
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::chrono::milliseconds kHeadTime{1000};

// The whole answer: status line, headers and a one-line body.
std::string_view UnavailableAnswer();

// True once `received` (the bytes read so far) holds the blank line that ends
// a request head; a bare LF is taken for CRLF, as lenient servers do.
bool HeadEnded(std::string_view received);

// Connections waiting for their answer, counted per account and in all.
// Beyond either cap a new connection is closed at once, so one account's
// flood cannot take the places of another's pages beyond its share, nor run
// the router out of descriptors.
class WaitingLimit {
 public:
  static constexpr std::size_t kPerAccount = 64;
  static constexpr std::size_t kOverall = 256;

  WaitingLimit(std::size_t per_account = kPerAccount, std::size_t overall = kOverall)
      : m_per_account(per_account), m_overall(overall) {}

  // True when the connection may wait, and counts it; every admitted one is
  // released exactly once.
  bool Admit(const Account& account);
  void Release(const Account& account);

  std::size_t Waiting(const Account& account) const;
  std::size_t total() const { return m_total; }

 private:
  std::size_t m_per_account;
  std::size_t m_overall;
  std::size_t m_total = 0;
  std::map<Account, std::size_t> m_waiting;
};

// At most `burst` log lines per account per interval (one by default): a
// page that reconnects in a loop, or an account flooding the port or the
// registrations, must not flood the journal.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval = std::chrono::minutes(1), std::size_t burst = 1)
      : m_interval(interval), m_burst(burst) {}

  // True when `account` may be logged at `now`, which then counts against
  // its interval (an interval begins with the first line written after the
  // last one ended). `*skipped` (if given) receives how many lines were held
  // back for it since the last one written.
  bool Allow(const Account& account, Clock::time_point now, std::size_t* skipped = nullptr);

 private:
  struct Entry {
    Clock::time_point start;
    std::size_t written = 0;
    std::size_t skipped = 0;
  };
  Clock::duration m_interval;
  std::size_t m_burst;
  std::map<Account, Entry> m_entries;
};

// Accounts whose vl40d may register any moment, so that a page of theirs
// waits for the registration instead of reading a 503 (see kRegistrationWait):
// every account in the router's first moments (after a restart each vl40d
// registers again at once, but its pages may be queued ahead of it), and an
// account whose registration has just ended (its vl40d restarting).
class AwaitedAccounts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRegistrationWait{2000};

  explicit AwaitedAccounts(Clock::time_point start) : m_everyone_until(start + kRegistrationWait) {}

  // A registration of `account` ended at `now`, other than by the router's
  // own stop.
  void Ended(uid_t account, Clock::time_point now);

  // Until when a page of `account` that arrives at `now` waits for its
  // registration; nothing when it is answered 503 at once (an unknown owner
  // is never awaited).
  std::optional<Clock::time_point> WaitUntil(const Account& account, Clock::time_point now);

 private:
  Clock::time_point m_everyone_until;
  std::map<uid_t, Clock::time_point> m_ended_until;
};

}  // namespace router
