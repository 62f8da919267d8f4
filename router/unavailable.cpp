/*
 * Builds the fixed 503 reply, spots the end of a request head, and does the bookkeeping that
 * bounds waiting connections, log lines and waits for a registration. The three classes keep
 * separate maps keyed by account and share no state. Admit and Release work as a pair around a
 * wait. The throttle and the awaited accounts take the time from their caller and drop expired
 * entries during calls, without a timer.
 */
#include "unavailable.h"

#include <algorithm>
#include <string>

namespace router {

namespace {

// One line, so a person who opens the address in a browser reads the whole
// reason; a WebSocket client only sees the status.
constexpr char kBody[] = "vl40d is not running for this account.\n";

std::string MakeAnswer() {
  std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "Content-Length: ";
  // The size leaves out the literal's final NUL, so the header says 39, the bytes of body sent.
  answer += std::to_string(sizeof kBody - 1);
  answer += "\r\n\r\n";
  answer += kBody;
  return answer;
}

// Entries of accounts not seen for an interval (or no longer awaited) are
// dropped once there are this many, so a map stays as small as the set of
// busy accounts.
constexpr std::size_t kThrottlePruneSize = 1024;

}  // namespace

std::string_view UnavailableAnswer() {
  static const std::string answer = MakeAnswer();
  return answer;
}

bool HeadEnded(std::string_view received) {
  // CRLF followed by a bare LF needs no pattern of its own: it contains two LFs in a row.
  return received.find("\r\n\r\n") != std::string_view::npos ||
         received.find("\n\n") != std::string_view::npos ||
         received.find("\n\r\n") != std::string_view::npos;
}

bool WaitingLimit::Admit(const Account& account) {
  if (m_total >= m_overall) return false;
  std::size_t& waiting = m_waiting[account];
  if (waiting >= m_per_account) return false;
  ++waiting;
  ++m_total;
  return true;
}

void WaitingLimit::Release(const Account& account) {
  const auto found = m_waiting.find(account);
  if (found == m_waiting.end() || found->second == 0) return;
  --m_total;
  if (--found->second == 0) m_waiting.erase(found);
}

std::size_t WaitingLimit::Waiting(const Account& account) const {
  const auto found = m_waiting.find(account);
  return found == m_waiting.end() ? 0 : found->second;
}

bool LogThrottle::Allow(const Account& account, Clock::time_point now, std::size_t* skipped) {
  if (m_entries.size() >= kThrottlePruneSize) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      it = now - it->second.start >= m_interval ? m_entries.erase(it) : std::next(it);
    }
  }
  const auto found = m_entries.find(account);
  if (found != m_entries.end() && now - found->second.start < m_interval) {
    Entry& entry = found->second;
    // With a burst of 10, the eleventh line within the interval is only counted, and the next one
    // written reports it.
    if (entry.written >= m_burst) {
      ++entry.skipped;
      return false;
    }
    ++entry.written;
    if (skipped != nullptr) *skipped = entry.skipped;
    entry.skipped = 0;
    return true;
  }
  // The count held back in the ended interval is read before the entry is overwritten.
  if (skipped != nullptr) *skipped = found == m_entries.end() ? 0 : found->second.skipped;
  m_entries[account] = Entry{now, 1, 0};
  return true;
}

void AwaitedAccounts::Ended(uid_t account, Clock::time_point now) {
  if (m_ended_until.size() >= kThrottlePruneSize) {
    for (auto it = m_ended_until.begin(); it != m_ended_until.end();) {
      it = it->second <= now ? m_ended_until.erase(it) : std::next(it);
    }
  }
  m_ended_until[account] = now + kRegistrationWait;
}

std::optional<AwaitedAccounts::Clock::time_point> AwaitedAccounts::WaitUntil(
    const Account& account, Clock::time_point now) {
  if (!account) return std::nullopt;
  Clock::time_point until = m_everyone_until;
  const auto found = m_ended_until.find(*account);
  if (found != m_ended_until.end()) {
    // The later deadline counts: with a start at 0 ms and a registration ended at 1500, a page at
    // 1800 waits until 3500, not 2000.
    if (found->second > now) {
      until = std::max(until, found->second);
    } else {
      m_ended_until.erase(found);
    }
  }
  if (until <= now) return std::nullopt;
  return until;
}

}  // namespace router
