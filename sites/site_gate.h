// The sites/ room: the site decision, which pages may reach the token. The
// one origin grammar and registrable domains (origin.h), the site lists and
// their safe writes (site_list.h), whether a loopback page is this account's
// own (loopback_origin.h), the settings that decide sites
// (site_settings.h, with the forms every setting's value is read in,
// setting_values.h), asking the person at the desktop (desktop_question.h)
// and the gate that makes every decision of a running service (this
// header). It builds on system/ alone; vl40d's host/ and vl40-token's
// tools/ build on it. Its units are in namespace host, as the service's own
// code, so no caller had to change.
//
// Which pages may reach the token, decided for each page from its Origin:
// admitted, refused, or held while the person at the desktop is asked about
// a site that no list decides.
//
// The gate owns every site decision the service makes while it runs: the
// lists (re-read within a second), the pages held and what they sent while
// they wait, the questions (through DesktopQuestion) and the answers written
// to the user's list. The endpoint only carries pages in and out: it tells
// the gate of each handshake, message and close, and does what the gate
// asks of it (deliver a message, close a page). Nothing here blocks, and no
// token work runs inside a bus callback: released messages are posted to the
// event loop one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <websocketpp/common/asio.hpp>

#include "desktop_question.h"
#include "loopback_origin.h"
#include "site_list.h"
#include "site_settings.h"

namespace host {

// Close reasons a page's client tells apart (sent with close code 1008).
inline constexpr char kUserRefused[] = "the user refused this site";
inline constexpr char kSiteDenied[] = "the site was denied";
inline constexpr char kNobodyAnswered[] = "nobody answered on the desktop";
inline constexpr char kTooManyHeld[] = "too many requests while waiting for the user";
inline constexpr char kNothingAsked[] = "nothing was asked";

class SiteGate {
 public:
  // The endpoint's number for a page, from its handshake to its close.
  using PageId = std::uint64_t;
  // Hands one of a page's messages to the token's side; runs it once.
  using Delivery = std::function<void()>;
  enum class Level { kInfo, kWarning, kError };
  using Log = std::function<void(Level, const std::string&)>;
  // Closes a page with 1008 and the reason (one of the k… texts above).
  using ClosePage = std::function<void(PageId, const std::string& reason)>;
  using Clock = std::chrono::steady_clock;

  // Requests a page may send while the user is asked about its site; a real
  // page sends a few before it waits for their replies.
  static constexpr std::size_t kMaxHeldMessages = 64;
  static constexpr std::size_t kMaxHeldBytes = 64 * 1024;
  // Pages waiting on the user's answer: for one registrable domain (any
  // number of its sub-domains and ports together), and for all. Each one
  // holds a connection and its requests; a site that opens thousands must
  // not take the service's memory, the connections of other pages, or every
  // place another site would wait in.
  static constexpr std::size_t kMaxHeldPagesPerDomain = 16;
  static constexpr std::size_t kMaxHeldPages = 64;
  // A held page that has sent nothing by then is closed (kNothingAsked):
  // only a page that asks for something has a question to wait for, and a
  // silent one would only keep another site's page out.
  static constexpr std::chrono::seconds kSilentHoldTime{5};
  // Refused pages logged one by one in a minute, whatever their origins;
  // the rest are counted in one line.
  static constexpr std::size_t kMaxRefusalLinesPerMinute = 30;

  SiteGate(websocketpp::lib::asio::io_context& io, const SiteSettings& settings, SiteList sites,
           Log log, ClosePage close);
  ~SiteGate();
  SiteGate(const SiteGate&) = delete;
  SiteGate& operator=(const SiteGate&) = delete;

  // Starts the desktop question (when asking is on) and the watch on the
  // lists.
  void Start();
  // Withdraws every open question; pages are the endpoint's to close.
  void Stop();

  enum class Verdict { kAdmit, kHold, kRefuse };
  // A page's opening handshake: `origin` is its Origin header as sent (empty:
  // none). kHold admits the handshake, but none of the page's messages
  // reaches the token until its site is allowed. kRefuse has been logged
  // (throttled) and must be answered with HTTP 403. Every page told of here
  // must be told of its close too (OnClose), whatever the verdict.
  Verdict OnHandshake(PageId page, const std::string& origin);
  // The handshake completed: the page is open. The lists may have decided
  // its site since the handshake.
  void OnOpen(PageId page);
  // Whether a message of this page goes to the token at once (its site is
  // admitted and nothing of it waits): the endpoint then delivers it itself.
  bool Admits(PageId page) const;
  // One message of an open page: delivered at once when its site is
  // admitted and nothing of it waits; otherwise kept in order (a held
  // page's first message asks the user), or dropped for a page being
  // closed.
  void OnMessage(PageId page, std::size_t bytes, Delivery deliver);
  // The page is gone (closed, failed, refused).
  void OnClose(PageId page);

 private:
  enum class State { kAdmitted, kHeld, kReleasing, kClosing };
  struct Page {
    std::string origin;  // normalised; empty for a page without an origin of its own
    std::string domain;  // the group its held places count in (RegistrableDomain)
    State state = State::kAdmitted;
    bool open = false;   // past its handshake
    bool asked = false;  // has sent a message
    // In order of arrival. Nearly every page is admitted and never waits: a
    // list takes no memory while empty, where a deque takes half a kilobyte
    // per open page.
    std::list<Delivery> waiting;
    std::size_t held_messages = 0;
    std::size_t held_bytes = 0;
    const char* closing_reason = nullptr;  // once kClosing
  };

  // A handshake's verdict: the lists' judgement (SiteList::Judge, which
  // vl40-token shows too) and this run's answers. `origin` gets the header
  // normalised (empty when there is none or it is not an origin), `why` the
  // reason for refusing a loopback page another account serves.
  OriginVerdict Judge(const std::string& header, std::string* origin, std::string* why);
  // The same for a page already open, whose server is not asked again:
  // loopback origins count as admitted unless a list denies them.
  OriginVerdict Decided(const std::string& origin) const;
  OriginVerdict Answered(const std::string& origin, OriginVerdict verdict) const;
  // Whether a page of this undecided origin may be held while the user is
  // asked; otherwise `why` says why not, for the log line.
  bool MayAsk(const std::string& origin, std::string* why);
  void LogRefusal(const std::string& header, const std::string& line);
  void ReportUnloggedRefusals();

  void OnAnswer(const std::string& origin, DesktopQuestion::Answer answer);
  // Writes the answer to the user's list. False when the list denies the
  // site (the deny wins); an answer that cannot be written holds for this run.
  bool Record(const std::string& origin, bool allow);
  void WatchSites();
  void RefreshSites();
  // The held pages of `origin`: released (their messages run, one turn of
  // the event loop each) or closed.
  void Release(const std::string& origin);
  void PostStep();
  void Step();
  // Closes the held pages that have sent nothing within kSilentHoldTime.
  void WatchSilent();
  void CloseSilent();
  void CloseHeld(const std::string& origin, const char* reason);
  // A held page of `origin` stopped waiting (closed, or closing).
  void LeftHeld(const std::string& origin);
  void Close(PageId page, Page& state, const char* reason);
  // Every change of a page's state goes through here, so the counts of held
  // pages stay true.
  void SetState(Page& page, State state);
  std::size_t HeldPagesOf(const std::string& origin) const;
  std::size_t HeldPagesIn(const std::string& domain) const;

  websocketpp::lib::asio::io_context& m_io;
  const SiteSettings& m_settings;
  SiteList m_sites;
  LoopbackServers m_loopback;
  Log m_log;
  ClosePage m_close;
  std::unique_ptr<DesktopQuestion> m_question;
  websocketpp::lib::asio::steady_timer m_watch;
  websocketpp::lib::asio::steady_timer m_refusal_report;
  std::map<PageId, Page> m_pages;
  std::size_t m_held_pages = 0;
  std::map<std::string, std::size_t> m_held_by_origin;
  std::map<std::string, std::size_t> m_held_by_domain;
  // Released pages with messages still to run, each once, in turn.
  std::deque<PageId> m_releasing;
  websocketpp::lib::asio::steady_timer m_step;
  bool m_step_posted = false;
  // Held pages in the order they were held, each with the time by which it
  // must have asked for something; the timer ends the silent ones.
  std::deque<std::pair<Clock::time_point, PageId>> m_silent;
  websocketpp::lib::asio::steady_timer m_silent_timer;
  bool m_silent_watched = false;
  // Answers that could not be written to the user's list hold until the
  // service ends.
  std::map<std::string, bool> m_answers_this_run;
  RefusalThrottle m_refusals;
  Clock::time_point m_refusal_minute{};
  std::size_t m_refusal_lines = 0;
  std::size_t m_unlogged_refusals = 0;
  bool m_stopped = false;
  // Ends with the gate: callbacks posted to the loop check it first.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace host
