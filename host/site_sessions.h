// How long a site's token sessions outlive its pages.
//
// A token's session belongs to the site whose page opened it (token/vl40.h),
// not to the page: a page that reloads, or goes on to another page of its
// site, finds the token open and its PINs verified. Unbounded, a page of that
// site opened hours later would find them so too. This unit counts each
// site's open pages, and once the last of them has closed it waits for the
// setting's time (VL40D_IDLE_LOGOFF), then has the dispatcher log off every
// token whose session the site holds. A page of the site that opens in
// between keeps them. Runs on the event loop's thread, like the endpoint
// that calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <websocketpp/common/asio.hpp>

namespace host {

class SiteSessions {
 public:
  // One line for the service's log (info level), written when a wait has
  // ended sessions.
  using Log = std::function<void(const std::string&)>;

  // idle: how long a site may have no open page before its sessions end; 0
  // ends them as its last page closes.
  SiteSessions(websocketpp::lib::asio::io_context& io, std::chrono::seconds idle, Log log);
  ~SiteSessions();
  SiteSessions(const SiteSessions&) = delete;
  SiteSessions& operator=(const SiteSessions&) = delete;

  // A page past its handshake, and its end. `site` is the label its
  // dispatcher acts for: the Origin header as sent, empty for none. A close
  // of a page that was never told of as opened changes nothing.
  void PageOpened(const std::string& site);
  void PageClosed(const std::string& site);

 private:
  struct Site {
    std::size_t pages = 0;
    // Waits while none of the site's pages is open and the site holds a
    // session; `wait` numbers the one wait that counts (0: none), since a
    // wait that has run out may be queued already when a page cancels it.
    std::unique_ptr<websocketpp::lib::asio::steady_timer> idle;
    std::uint64_t wait = 0;
  };

  void End(const std::string& site);

  websocketpp::lib::asio::io_context& m_io;
  std::chrono::seconds m_idle;
  Log m_log;
  // Sites with an open page or a wait; no other site has an entry.
  std::map<std::string, Site> m_sites;
  std::uint64_t m_last_wait = 0;
  // Ends with this unit: a wait's handler checks it first.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace host
