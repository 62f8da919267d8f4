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
  return received.find("\r\n\r\n") != std::string_view::npos ||
         received.find("\n\n") != std::string_view::npos ||
         received.find("\n\r\n") != std::string_view::npos;
}

bool WaitingLimit::Admit(const Account& account) {
  if (total_ >= overall_) return false;
  std::size_t& waiting = waiting_[account];
  if (waiting >= per_account_) return false;
  ++waiting;
  ++total_;
  return true;
}

void WaitingLimit::Release(const Account& account) {
  const auto found = waiting_.find(account);
  if (found == waiting_.end() || found->second == 0) return;
  --total_;
  if (--found->second == 0) waiting_.erase(found);
}

std::size_t WaitingLimit::Waiting(const Account& account) const {
  const auto found = waiting_.find(account);
  return found == waiting_.end() ? 0 : found->second;
}

bool LogThrottle::Allow(const Account& account, Clock::time_point now, std::size_t* skipped) {
  if (entries_.size() >= kThrottlePruneSize) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.start >= interval_ ? entries_.erase(it) : std::next(it);
    }
  }
  const auto found = entries_.find(account);
  if (found != entries_.end() && now - found->second.start < interval_) {
    Entry& entry = found->second;
    if (entry.written >= burst_) {
      ++entry.skipped;
      return false;
    }
    ++entry.written;
    if (skipped != nullptr) *skipped = entry.skipped;
    entry.skipped = 0;
    return true;
  }
  if (skipped != nullptr) *skipped = found == entries_.end() ? 0 : found->second.skipped;
  entries_[account] = Entry{now, 1, 0};
  return true;
}

void AwaitedAccounts::Ended(uid_t account, Clock::time_point now) {
  if (ended_until_.size() >= kThrottlePruneSize) {
    for (auto it = ended_until_.begin(); it != ended_until_.end();) {
      it = it->second <= now ? ended_until_.erase(it) : std::next(it);
    }
  }
  ended_until_[account] = now + kRegistrationWait;
}

std::optional<AwaitedAccounts::Clock::time_point> AwaitedAccounts::WaitUntil(
    const Account& account, Clock::time_point now) {
  if (!account) return std::nullopt;
  Clock::time_point until = everyone_until_;
  const auto found = ended_until_.find(*account);
  if (found != ended_until_.end()) {
    if (found->second > now) {
      until = std::max(until, found->second);
    } else {
      ended_until_.erase(found);
    }
  }
  if (until <= now) return std::nullopt;
  return until;
}

}  // namespace router
