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
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <websocketpp/common/asio.hpp>

namespace host {

class DesktopQuestion {
 public:
  enum class Answer {
    kAllow,
    kDeny,
    kNone,      // closed without an action, timed out, or the server or the bus went away
    kNotAsked,  // dropped from the line: its registrable domain was paused meanwhile
  };
  using Log = std::function<void(const std::string&)>;
  // Runs once per origin put in line (Ask), from the event loop, unless the
  // origin is withdrawn first or the question stopped. Never after Withdraw
  // or Stop.
  using Answered = std::function<void(const std::string& origin, Answer answer)>;

  using Clock = std::chrono::steady_clock;
  // How long a question stays open before it counts as unanswered.
  static constexpr std::chrono::seconds kAnswerTime{60};
  // After a question of a registrable domain ends without an allow (the
  // user refused, closed it without an action, let it time out, or every
  // page waiting on it left), no site of that domain is asked about again
  // sooner, counted from that end. A refusal must protect at least as much
  // as ignoring the question does, and a page that comes and goes in a loop
  // must not flash the question again and again.
  static constexpr std::chrono::seconds kReaskPause{30};
  // Questions open at once, whatever their origin. A site can send its
  // visitors through any number of sub-domains, each an origin of its own:
  // besides this cap, a registrable domain has at most one question open.
  // Sites beyond either wait in line, in the order they asked.
  static constexpr std::size_t kMaxOpenQuestions = 3;
  // New questions begin at most this often, whatever their site, so that
  // any number of registrable domains cannot flash questions faster.
  static constexpr std::chrono::seconds kQuestionInterval{1};
  // Questions one registrable domain may begin in a window, however they end.
  static constexpr std::size_t kMaxQuestionsPerDomain = 3;
  static constexpr std::chrono::seconds kQuestionWindow{60};

  DesktopQuestion(websocketpp::lib::asio::io_context& io, Log log, Answered answered);
  ~DesktopQuestion();
  DesktopQuestion(const DesktopQuestion&) = delete;
  DesktopQuestion& operator=(const DesktopQuestion&) = delete;

  // Connects to the session bus, if there is one, and starts watching for a
  // notification server. Returns at once.
  void Start();

  // Whether a page of `origin` (normalised) may wait to be asked about: the
  // desktop can ask, and its registrable domain is neither paused nor past
  // its questions for the window. Empty `why` when it may; otherwise a few
  // words saying why not, for the refusal's log line. Crowding is no
  // obstacle: a site waits in line for its turn.
  bool CanAsk(const std::string& origin, std::string* why);

  // Puts `origin` in line to be asked about, unless its question is open or
  // in line already; the question begins as soon as the limits above let
  // it. False when CanAsk would say no.
  bool Ask(const std::string& origin);

  // Why a question is no longer needed.
  enum class Withdrawal {
    kDecided,    // a site list decided the site: it may be asked about again at once
    kAbandoned,  // every page waiting on it left: counts as asked and unanswered
  };
  // Takes the question about `origin` off the desktop, or out of the line;
  // no answer is reported. A question abandoned after it began pauses its
  // registrable domain as an unanswered one does.
  void Withdraw(const std::string& origin, Withdrawal why);

  // For the service's end: withdraws every open question from the desktop,
  // reports no answer, gives those withdrawals at most about a second to
  // leave, and drops the bus. Nothing is asked afterwards.
  void Stop();

 private:
  class Bus;
  struct Pause {
    Clock::time_point since;
    const char* why;  // one of the kPaused… texts
  };

  void Connect();
  void BusLost(const std::string& why);
  // A question that began has ended: `pause` (the words of Pause::why) when
  // its registrable domain is to wait before it is asked about again.
  void Ended(const std::string& origin, const std::string& domain, Answer answer,
             const char* pause);
  // Reports every origin in line (of `domain` only, unless empty) as
  // `answer`, taking it out of the line first.
  void DropLine(const std::string& domain, Answer answer);
  // Begins the questions the limits allow now, first come first asked, and
  // arms the timer for the next one that is only held up by a limit.
  void Advance();
  void Forget(Clock::time_point now);

  websocketpp::lib::asio::io_context& m_io;
  Log m_log;
  Answered m_answered;
  std::shared_ptr<Bus> m_bus;  // shared: a pump in progress keeps it until it returns
  Clock::time_point m_last_connect{};
  bool m_told_no_bus = false;
  bool m_stopped = false;
  // Origins waiting for a question, in the order they asked.
  std::deque<std::string> m_line;
  websocketpp::lib::asio::steady_timer m_line_timer;
  Clock::time_point m_line_timer_at = Clock::time_point::max();
  Clock::time_point m_last_begun{};
  // Per registrable domain: when its recent questions began (within
  // kQuestionWindow), and the pause after its last question, if any.
  std::map<std::string, std::deque<Clock::time_point>> m_begun;
  std::map<std::string, Pause> m_paused;
  // Ends with the object: callbacks posted to the loop check it first.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace host
