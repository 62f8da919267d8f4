#include "site_gate.h"

#include <utility>

#include "origin.h"

namespace host {
namespace {

namespace asio = websocketpp::lib::asio;

// How often the lists are looked at between handshakes, so that a deny
// reaches the pages already open without waiting for a new one.
constexpr std::chrono::seconds kSiteListCheck{1};
constexpr std::chrono::minutes kRefusalPeriod{1};

}  // namespace

SiteGate::SiteGate(asio::io_context& io, const SiteSettings& settings, SiteList sites, Log log,
                   ClosePage close)
    : m_io(io),
      m_settings(settings),
      m_sites(std::move(sites)),
      m_loopback(settings),
      m_log(std::move(log)),
      m_close(std::move(close)),
      m_watch(io),
      m_refusal_report(io),
      m_step(io),
      m_silent_timer(io) {}

SiteGate::~SiteGate() { *m_alive = false; }

void SiteGate::Start() {
  m_question = std::make_unique<DesktopQuestion>(
      m_io, [this](const std::string& line) { m_log(Level::kInfo, line); },
      [this](const std::string& origin, DesktopQuestion::Answer answer) {
        OnAnswer(origin, answer);
      });
  if (m_settings.ask) m_question->Start();
  WatchSites();
}

void SiteGate::Stop() {
  m_stopped = true;
  m_watch.cancel();
  m_refusal_report.cancel();
  m_step.cancel();
  m_silent_timer.cancel();
  m_releasing.clear();
  if (m_question) m_question->Stop();
}

SiteGate::Verdict SiteGate::OnHandshake(PageId page, const std::string& header) {
  RefreshSites();
  Page state;
  std::string why;
  const OriginVerdict verdict = Judge(header, &state.origin, &why);
  if (verdict == OriginVerdict::kAdmitted) {
    m_pages.emplace(page, std::move(state));
    return Verdict::kAdmit;
  }
  if (verdict == OriginVerdict::kUndecided) {
    if (MayAsk(state.origin, &why)) {
      state.domain = RegistrableDomain(state.origin);
      const auto placed = m_pages.emplace(page, std::move(state)).first;
      SetState(placed->second, State::kHeld);
      m_silent.emplace_back(Clock::now() + kSilentHoldTime, page);
      WatchSilent();
      return Verdict::kHold;
    }
    LogRefusal(header, RefusalLogLine(verdict, header, m_sites, why));
  } else if (!why.empty() && !state.origin.empty()) {
    // Refused for a reason of the gate's own: a loopback page that another
    // account serves.
    LogRefusal(header, "refused a page from origin " + state.origin + ": " + why +
                           "; to admit it all the same: vl40-token allow " + state.origin);
  } else {
    LogRefusal(header, RefusalLogLine(verdict, header, m_sites));
  }
  return Verdict::kRefuse;
}

void SiteGate::OnOpen(PageId page) {
  const auto found = m_pages.find(page);
  if (found == m_pages.end()) return;
  Page& state = found->second;
  state.open = true;
  if (state.state == State::kClosing) {
    // Closed by the gate while its handshake was still being answered.
    m_close(page, state.closing_reason);
    return;
  }
  if (state.origin.empty()) return;
  // Admitted at the handshake; the lists may have decided the site since.
  const OriginVerdict verdict = Decided(state.origin);
  if (verdict == OriginVerdict::kDeniedByAdministrator || verdict == OriginVerdict::kDeniedByUser) {
    Close(page, state, kSiteDenied);
  } else if (verdict == OriginVerdict::kAdmitted && state.state == State::kHeld) {
    SetState(state, State::kAdmitted);
  }
}

bool SiteGate::Admits(PageId page) const {
  const auto found = m_pages.find(page);
  return found != m_pages.end() && found->second.state == State::kAdmitted &&
         found->second.waiting.empty();
}

void SiteGate::OnMessage(PageId page, std::size_t bytes, Delivery deliver) {
  const auto found = m_pages.find(page);
  // Every page is told of at its handshake: one that was not reaches nothing.
  if (found == m_pages.end()) return;
  Page& state = found->second;
  switch (state.state) {
    case State::kAdmitted:
      if (state.waiting.empty()) {
        deliver();
      } else {
        state.waiting.push_back(std::move(deliver));
      }
      return;
    case State::kReleasing:
      state.waiting.push_back(std::move(deliver));
      return;
    case State::kClosing:
      return;
    case State::kHeld:
      break;
  }
  state.asked = true;
  state.held_bytes += bytes;
  if (++state.held_messages > kMaxHeldMessages || state.held_bytes > kMaxHeldBytes) {
    Close(page, state, kTooManyHeld);
    return;
  }
  state.waiting.push_back(std::move(deliver));
  // Asked at the first message, not at the handshake: a port probe that
  // sends nothing raises nothing on the desktop. The site waits in line for
  // its question; one that cannot wait now (the desktop went away, its
  // registrable domain was paused since the handshake) closes the page as
  // unanswered, and the next page of the site is judged afresh.
  if (!m_question->Ask(state.origin)) {
    const auto again = m_pages.find(page);
    if (again != m_pages.end() && again->second.state == State::kHeld) {
      Close(page, again->second, kNobodyAnswered);
    }
  }
}

void SiteGate::OnClose(PageId page) {
  const auto found = m_pages.find(page);
  if (found == m_pages.end()) return;
  const bool held = found->second.state == State::kHeld;
  const std::string origin = found->second.origin;
  SetState(found->second, State::kClosing);
  m_pages.erase(found);
  if (held) LeftHeld(origin);
}

OriginVerdict SiteGate::Judge(const std::string& header, std::string* origin, std::string* why) {
  origin->clear();
  why->clear();
  std::string error;
  if (!header.empty() && !NormalizeOrigin(header, origin, &error)) origin->clear();
  const OriginVerdict verdict = m_sites.Judge(
      m_settings, header,
      [this](const std::string& loopback, std::string* served) {
        return m_loopback.Admitted(loopback, served);
      },
      why);
  if (origin->empty()) return verdict;
  return Answered(*origin, verdict);
}

OriginVerdict SiteGate::Decided(const std::string& origin) const {
  return Answered(origin, m_sites.Judge(m_settings, origin));
}

OriginVerdict SiteGate::Answered(const std::string& origin, OriginVerdict verdict) const {
  if (verdict == OriginVerdict::kDeniedByAdministrator || verdict == OriginVerdict::kDeniedByUser) {
    return verdict;
  }
  // Answers that could not be written hold for this run: a deny as a deny
  // of the user's list, an allow as its allow.
  const auto answered = m_answers_this_run.find(origin);
  if (answered == m_answers_this_run.end()) return verdict;
  if (!answered->second) return OriginVerdict::kDeniedByUser;
  return verdict == OriginVerdict::kUndecided ? OriginVerdict::kAdmitted : verdict;
}

bool SiteGate::MayAsk(const std::string& origin, std::string* why) {
  // Anyone on the network path can rewrite a page sent in the clear: its
  // question would be theirs to ask.
  if (origin.compare(0, 8, "https://") != 0) {
    *why = "a page sent over plain http is never asked about";
    return false;
  }
  if (!m_settings.ask) {
    *why = "asking is turned off (VL40D_ASK=no)";
    return false;
  }
  if (!m_question->CanAsk(origin, why)) return false;
  const std::string domain = RegistrableDomain(origin);
  if (HeldPagesIn(domain) >= kMaxHeldPagesPerDomain) {
    *why = std::to_string(kMaxHeldPagesPerDomain) + " pages of " + domain +
           " already wait for an answer";
    return false;
  }
  if (m_held_pages >= kMaxHeldPages) {
    *why = std::to_string(kMaxHeldPages) + " pages of undecided sites already wait for an answer";
    return false;
  }
  return true;
}

void SiteGate::LogRefusal(const std::string& header, const std::string& line) {
  const auto now = Clock::now();
  if (!m_refusals.ShouldLog(header, now)) return;
  if (now - m_refusal_minute >= kRefusalPeriod) {
    m_refusal_minute = now;
    m_refusal_lines = 0;
  }
  if (m_refusal_lines < kMaxRefusalLinesPerMinute) {
    ++m_refusal_lines;
    m_log(Level::kWarning, line);
    return;
  }
  // Any number of made-up origins could each have a line of their own.
  if (m_unlogged_refusals++ > 0) return;
  m_refusal_report.expires_at(m_refusal_minute + kRefusalPeriod);
  std::weak_ptr<bool> alive = m_alive;
  m_refusal_report.async_wait([this, alive](const asio::error_code& ec) {
    const auto gate = alive.lock();
    if (!ec && gate && *gate) ReportUnloggedRefusals();
  });
}

void SiteGate::ReportUnloggedRefusals() {
  if (m_unlogged_refusals == 0) return;
  m_log(Level::kWarning, "refused " + std::to_string(m_unlogged_refusals) +
                             " more pages of other origins in the last minute; " +
                             std::to_string(kMaxRefusalLinesPerMinute) +
                             " refusals a minute are logged one by one");
  m_unlogged_refusals = 0;
}

void SiteGate::OnAnswer(const std::string& origin, DesktopQuestion::Answer answer) {
  using Answer = DesktopQuestion::Answer;
  if (answer == Answer::kNotAsked) {
    m_log(Level::kWarning, "not asking whether " + origin +
                               " may use the token: a question about another site of " +
                               RegistrableDomain(origin) + " has just ended; its pages are closed");
    CloseHeld(origin, kNobodyAnswered);
    return;
  }
  if (answer == Answer::kNone) {
    m_log(Level::kWarning,
          "nobody answered whether " + origin + " may use the token; its pages are closed");
    CloseHeld(origin, kNobodyAnswered);
    return;
  }
  const bool allow = answer == Answer::kAllow;
  m_log(Level::kInfo, std::string("the user ") + (allow ? "allowed " : "refused ") + origin);
  if (!allow) {
    CloseHeld(origin, kUserRefused);
    Record(origin, false);
    RefreshSites();
    return;
  }
  // A deny written while the question stood (vl40-token deny, the
  // administrator) wins over the click.
  RefreshSites();
  OriginVerdict verdict = Decided(origin);
  if (verdict == OriginVerdict::kUndecided || verdict == OriginVerdict::kAdmitted) {
    if (!Record(origin, true)) verdict = OriginVerdict::kDeniedByUser;
  }
  RefreshSites();
  if (verdict == OriginVerdict::kDeniedByAdministrator || verdict == OriginVerdict::kDeniedByUser) {
    m_log(Level::kWarning,
          origin + " is denied in a site list: the answer to allow it is not taken");
    CloseHeld(origin, kSiteDenied);
    return;
  }
  Release(origin);
}

bool SiteGate::Record(const std::string& origin, bool allow) {
  AnswerOutcome outcome = AnswerOutcome::kUnchanged;
  std::string error;
  if (!RecordAnswer(m_sites.user_path(), origin, allow, &outcome, &error)) {
    // The answer still holds, for as long as this service runs.
    m_answers_this_run[origin] = allow;
    m_log(Level::kError, "cannot record the answer about " + origin + " in " + m_sites.user_path() +
                             ": " + error + "; it holds until vl40d stops");
    return true;
  }
  return outcome != AnswerOutcome::kDeniedInList;
}

void SiteGate::WatchSites() {
  if (m_stopped) return;
  // Armed first: a refresh that throws is logged by the event loop, and the
  // watch must go on after it.
  m_watch.expires_after(kSiteListCheck);
  std::weak_ptr<bool> alive = m_alive;
  m_watch.async_wait([this, alive](const asio::error_code& ec) {
    const auto gate = alive.lock();
    if (!ec && gate && *gate) WatchSites();
  });
  RefreshSites();
}

void SiteGate::RefreshSites() {
  const bool changed =
      m_sites.Refresh([this](const std::string& line) { m_log(Level::kWarning, line); });
  if (!changed) return;
  std::set<std::string> decided;
  std::vector<PageId> denied;
  for (auto& entry : m_pages) {
    const Page& page = entry.second;
    if (page.origin.empty() || !page.open || page.state == State::kClosing) continue;
    const OriginVerdict verdict = Decided(page.origin);
    if (verdict == OriginVerdict::kDeniedByAdministrator ||
        verdict == OriginVerdict::kDeniedByUser) {
      denied.push_back(entry.first);
    }
    // A list that now decides a site being asked about answers for the user.
    if (page.state == State::kHeld && verdict != OriginVerdict::kUndecided) {
      decided.insert(page.origin);
    }
  }
  for (const std::string& origin : decided) {
    m_question->Withdraw(origin, DesktopQuestion::Withdrawal::kDecided);
  }
  for (const PageId page : denied) {
    const auto found = m_pages.find(page);
    if (found == m_pages.end() || found->second.state == State::kClosing) continue;
    m_log(Level::kWarning,
          "closing a page from origin " + found->second.origin + ": the site was denied");
    Close(page, found->second, kSiteDenied);
  }
  for (const std::string& origin : decided) {
    if (Decided(origin) == OriginVerdict::kAdmitted) Release(origin);
  }
}

void SiteGate::Release(const std::string& origin) {
  // Page numbers grow with their handshakes: the page that came first
  // starts first. Each page's messages keep their order; pages take turns.
  for (auto& entry : m_pages) {
    Page& page = entry.second;
    if (page.origin != origin || page.state != State::kHeld) continue;
    if (page.waiting.empty()) {
      SetState(page, State::kAdmitted);
      continue;
    }
    SetState(page, State::kReleasing);
    m_releasing.push_back(entry.first);
  }
  if (!m_releasing.empty()) PostStep();
}

void SiteGate::PostStep() {
  if (m_step_posted) return;
  m_step_posted = true;
  // A timer that is due at once, not a plain post: its turn comes when the
  // loop next looks at its sockets, behind whatever they have ready, so
  // another page's request waits for the one request in progress only.
  m_step.expires_at(Clock::time_point::min());
  std::weak_ptr<bool> alive = m_alive;
  m_step.async_wait([this, alive](const asio::error_code& ec) {
    const auto gate = alive.lock();
    if (ec || !gate || !*gate) return;
    m_step_posted = false;
    Step();
  });
}

void SiteGate::Step() {
  // One request per turn of the loop, for all released pages together:
  // whatever else waits (another page's request, the watch on the lists,
  // the desktop) waits at most for the one request in progress.
  while (!m_releasing.empty()) {
    const PageId id = m_releasing.front();
    m_releasing.pop_front();
    const auto found = m_pages.find(id);
    if (found == m_pages.end() || found->second.state != State::kReleasing) continue;
    Page& page = found->second;
    Delivery deliver = std::move(page.waiting.front());
    page.waiting.pop_front();
    if (page.waiting.empty()) {
      SetState(page, State::kAdmitted);
    } else {
      m_releasing.push_back(id);
    }
    if (!m_releasing.empty()) PostStep();
    deliver();
    return;
  }
}

void SiteGate::CloseHeld(const std::string& origin, const char* reason) {
  for (auto& entry : m_pages) {
    if (entry.second.origin == origin && entry.second.state == State::kHeld) {
      Close(entry.first, entry.second, reason);
    }
  }
}

void SiteGate::LeftHeld(const std::string& origin) {
  // The question was for the pages that waited: with the last one gone it
  // would only stand on the desktop for nobody, and keep another site's
  // question out.
  if (HeldPagesOf(origin) == 0 && m_question) {
    m_question->Withdraw(origin, DesktopQuestion::Withdrawal::kAbandoned);
  }
}

void SiteGate::Close(PageId page, Page& state, const char* reason) {
  const bool held = state.state == State::kHeld;
  SetState(state, State::kClosing);
  if (held) LeftHeld(state.origin);
  state.waiting.clear();
  state.closing_reason = reason;
  if (state.open) m_close(page, reason);
}

void SiteGate::WatchSilent() {
  if (m_silent_watched || m_silent.empty() || m_stopped) return;
  m_silent_watched = true;
  m_silent_timer.expires_at(m_silent.front().first);
  std::weak_ptr<bool> alive = m_alive;
  m_silent_timer.async_wait([this, alive](const asio::error_code& ec) {
    const auto gate = alive.lock();
    if (ec || !gate || !*gate) return;
    m_silent_watched = false;
    CloseSilent();
    WatchSilent();
  });
}

void SiteGate::CloseSilent() {
  const auto now = Clock::now();
  while (!m_silent.empty() && m_silent.front().first <= now) {
    const PageId id = m_silent.front().second;
    m_silent.pop_front();
    const auto found = m_pages.find(id);
    if (found == m_pages.end() || found->second.state != State::kHeld || found->second.asked) {
      continue;
    }
    Close(id, found->second, kNothingAsked);
  }
}

void SiteGate::SetState(Page& page, State state) {
  const auto drop = [](std::map<std::string, std::size_t>& counts, const std::string& key) {
    const auto count = counts.find(key);
    if (count != counts.end() && --count->second == 0) counts.erase(count);
  };
  if (page.state == State::kHeld && state != State::kHeld) {
    --m_held_pages;
    drop(m_held_by_origin, page.origin);
    drop(m_held_by_domain, page.domain);
  } else if (page.state != State::kHeld && state == State::kHeld) {
    ++m_held_pages;
    ++m_held_by_origin[page.origin];
    ++m_held_by_domain[page.domain];
  }
  page.state = state;
}

std::size_t SiteGate::HeldPagesOf(const std::string& origin) const {
  const auto count = m_held_by_origin.find(origin);
  return count == m_held_by_origin.end() ? 0 : count->second;
}

std::size_t SiteGate::HeldPagesIn(const std::string& domain) const {
  const auto count = m_held_by_domain.find(domain);
  return count == m_held_by_domain.end() ? 0 : count->second;
}

}  // namespace host
