#include "site_sessions.h"

#include <utility>

#include "origin.h"
#include "vl40.h"

namespace host {
namespace {

namespace asio = websocketpp::lib::asio;

// The site as the log line names it. The label is a peer's text: the log
// makes it printable, and no real origin is longer than this.
std::string Shown(const std::string& site) {
  if (site.empty()) return "pages without an Origin header";
  if (site.size() <= kMaxOriginLength) return site;
  return site.substr(0, kMaxOriginLength) + "...";
}

std::string LogLine(const std::string& site, int ended, std::chrono::seconds idle) {
  const std::string tokens = ended == 1 ? "the token" : std::to_string(ended) + " tokens";
  const std::string pages = site.empty() ? "them" : "its pages";
  const std::string why = idle.count() == 0 ? "the last of " + pages + " has closed"
                                            : "none of " + pages + " has been open for " +
                                                  std::to_string(idle.count()) + " s";
  return "logged " + tokens + " off for " + Shown(site) + ": " + why;
}

}  // namespace

SiteSessions::SiteSessions(asio::io_context& io, std::chrono::seconds idle, Log log)
    : m_io(io), m_idle(idle), m_log(std::move(log)) {}

SiteSessions::~SiteSessions() { *m_alive = false; }

void SiteSessions::PageOpened(const std::string& site) {
  Site& state = m_sites[site];
  ++state.pages;
  // Its handler, should it be queued already, finds no wait of its number.
  state.idle.reset();
  state.wait = 0;
}

void SiteSessions::PageClosed(const std::string& site) {
  const auto found = m_sites.find(site);
  if (found == m_sites.end() || found->second.pages == 0) return;
  if (--found->second.pages > 0) return;
  // A site that holds no session now cannot come to hold one without a
  // page: nothing to wait for.
  if (!VL40::HoldsSessions(site)) {
    m_sites.erase(found);
    return;
  }
  if (m_idle.count() == 0) {
    m_sites.erase(found);
    End(site);
    return;
  }
  Site& state = found->second;
  state.idle = std::make_unique<asio::steady_timer>(m_io);
  state.idle->expires_after(m_idle);
  state.wait = ++m_last_wait;
  std::weak_ptr<bool> alive = m_alive;
  state.idle->async_wait([this, alive, site, wait = state.wait](const asio::error_code& ec) {
    const auto unit = alive.lock();
    if (ec || !unit || !*unit) return;
    const auto waiting = m_sites.find(site);
    if (waiting == m_sites.end() || waiting->second.wait != wait) return;
    m_sites.erase(waiting);
    End(site);
  });
}

void SiteSessions::End(const std::string& site) {
  // Another site may have taken the token over since: then nothing ends,
  // and nothing is said.
  const int ended = VL40::EndSessionsOf(site);
  if (ended > 0) m_log(LogLine(site, ended, m_idle));
}

}  // namespace host
