// Asks the person at the desktop whether a web site may use the token: one
// notification with the actions "Allow" and "Deny", shown by the desktop's
// notification server on the session bus.
//
// The bus is driven from the service's event loop through its descriptor, so
// nothing here blocks and no thread is started. Without a session bus, or
// without a notification server that shows actions, nothing can be asked and
// CanAsk says so; the service runs as well without.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <websocketpp/common/asio.hpp>

namespace host {

class DesktopQuestion {
 public:
  enum class Answer { kAllow, kDeny, kNone };
  using Log = std::function<void(const std::string&)>;
  // Runs once per question, from the event loop. kNone: the notification was
  // closed without an action, the question timed out, or the server or the
  // bus went away. Never after Withdraw or Stop.
  using Answered = std::function<void(const std::string& origin, Answer answer)>;

  using Clock = std::chrono::steady_clock;
  // How long a question stays open before it counts as unanswered.
  static constexpr std::chrono::seconds kAnswerTime{60};
  // After a question that ended unanswered on the desktop (closed without an
  // action, or timed out), no site of its registrable domain is asked about
  // again sooner, counted from that end.
  static constexpr std::chrono::seconds kReaskPause{30};
  // Questions open at once, whatever their origin. A site can send its
  // visitors through any number of sub-domains, each an origin of its own:
  // besides this cap, a registrable domain has at most one question open, so
  // a site neither fills the desktop nor keeps other sites from being asked.
  static constexpr std::size_t kMaxOpenQuestions = 3;

  DesktopQuestion(websocketpp::lib::asio::io_context& io, Log log, Answered answered);
  ~DesktopQuestion();
  DesktopQuestion(const DesktopQuestion&) = delete;
  DesktopQuestion& operator=(const DesktopQuestion&) = delete;

  // Connects to the session bus, if there is one, and starts watching for a
  // notification server. Returns at once.
  void Start();

  // Whether `origin` (normalised) can be asked about now: it is being asked
  // already, or a question about it may begin. Empty `why` when it can;
  // otherwise a few words saying why not, for the refusal's log line.
  bool CanAsk(const std::string& origin, std::string* why);

  // Asks about `origin` unless a question about it is open. False when
  // CanAsk would say no.
  bool Ask(const std::string& origin);

  // The question about `origin` is no longer needed (a site list decided
  // it, or its pages left): its notification is withdrawn, no answer is
  // reported, and its site may be asked about again at once.
  void Withdraw(const std::string& origin);

  // For the service's end: withdraws every open question from the desktop,
  // reports no answer, gives those withdrawals at most about a second to
  // leave, and drops the bus. Nothing is asked afterwards.
  void Stop();

 private:
  class Bus;
  void Connect();
  void BusLost(const std::string& why);
  void Report(const std::string& origin, Answer answer);

  websocketpp::lib::asio::io_context& m_io;
  Log m_log;
  Answered m_answered;
  std::shared_ptr<Bus> m_bus;  // shared: a pump in progress keeps it until it returns
  Clock::time_point m_last_connect{};
  bool m_told_no_bus = false;
  bool m_stopped = false;
  // Registrable domains whose question ended unanswered within kReaskPause,
  // and when it ended.
  std::map<std::string, Clock::time_point> m_unanswered;
};

}  // namespace host
