// The host/ room: what is vl40d's alone. The process entry and its
// single-instance guard (main_win_imp.cpp), the WebSocket endpoint (this
// header; ws_endpoint.h, websocketpp_compat.h), which is also the plugin
// layer's transport, the registration with the system's router
// (router_link.h), the stop on a signal (stop_signal.h), how long a site's
// sessions outlive its pages (site_sessions.h) and the service's settings
// (settings.h). It builds on plugin/, sites/, system/, notification/ and
// token/, never on vl40d-router's router/; no room includes it. Its units are
// in namespace host (the endpoint's class excepted, as the system names it).
//
// The service's network front: owns the plugin manager and the WebSocket
// endpoint, turns endpoint events into notifications and runs the event loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <websocketpp/server.hpp>

#include "plugins_manager.h"
#include "router_link.h"
#include "settings.h"
#include "site_gate.h"
#include "site_sessions.h"
#include "stop_signal.h"
#include "ws_endpoint.h"

class VSWebSocketServer {
 public:
  using Server = websocketpp::server<host::EndpointConfig>;

  explicit VSWebSocketServer(const host::Settings& settings);
  // The pages still open after a stop go before the endpoint: their
  // connections hold timers of its event loop.
  ~VSWebSocketServer();

  enum class Ended {
    kStopped,          // SIGTERM or SIGINT
    kCannotListen,     // no router took this account, and the port is not free
    kRefusedByRouter,  // the router serves another vl40d of this account
  };
  // Sets up, registers with the system's router when there is a trusted one
  // (or else listens on 127.0.0.1:1237 itself) and serves until SIGTERM or
  // SIGINT ends it. With a router required it waits for the router instead
  // of listening, and ends only on a signal.
  Ended Run();
  void Initialize();

  void OnConnect(websocketpp::connection_hdl hdl);
  void OnClose(websocketpp::connection_hdl hdl);
  void OnFail(websocketpp::connection_hdl hdl);
  void OnReciveMessage(websocketpp::connection_hdl hdl, Server::message_ptr msg);
  bool OnValidate(websocketpp::connection_hdl hdl);

 private:
  // Accepts one socket at a time, and none while m_open_sockets and the
  // sockets still lingering after their close are at the cap; every socket
  // that ends (OnClose, OnFail) or stops lingering makes room again.
  void StartAccept();
  void OnAccept(Server::connection_ptr con, const websocketpp::lib::error_code& ec);
  void AcceptFailed(const websocketpp::lib::error_code& ec, bool back_off);
  void SocketEnded();

  // Who owns the peer's socket is decided once, as it is accepted: an
  // admitted account's socket goes to the WebSocket library and counts
  // against m_open_sockets; any other is refused outside it (Refuse).
  void AdmitOrRefuse(Server::connection_ptr con);
  // A page's connection the router accepted for this account: from here on
  // as if this service had accepted it.
  void AcceptHandedOver(int fd);
  void Refuse(Server::connection_ptr con, const std::optional<uid_t>& uid, const std::string& peer);
  // One log line per account and second at most: the first refusal at once,
  // the ones after it counted and reported by a timer a second later.
  void NoteRefusal(const std::optional<uid_t>& uid, const std::string& peer);
  void ReportRefusals(const std::optional<uid_t>& uid);

  // Ends the service on SIGTERM or SIGINT: pages are told it is going away
  // (1001), questions leave the desktop, and the event loop ends within a
  // few seconds, whatever the pages do.
  void WatchSignals();
  void StopOnSignal(int signal);
  void Stop();
  // Whether the service is stopping; a signal that has come and not been
  // acted on yet starts the stop here. Asked before anything of a page's is
  // handed on: a request queued behind others when the signal came never
  // reaches the token.
  bool Stopping();
  void StopWhenIdle(std::chrono::steady_clock::time_point deadline);

  // A page's number at the gate, from its handshake to its end.
  std::optional<host::SiteGate::PageId> PageOf(websocketpp::connection_hdl hdl) const;
  void PageEnded(websocketpp::connection_hdl hdl);
  void ClosePage(host::SiteGate::PageId page, const std::string& reason);
  void Deliver(Server::connection_ptr con, Server::message_ptr msg);

  plugin::PluginsManager m_plugins;
  Server m_server;
  host::Settings m_settings;
  std::unique_ptr<host::SiteGate> m_gate;      // needs the event loop: made in Initialize
  std::unique_ptr<host::RouterLink> m_router;  // while registered with the system's router
  // How long a site's token sessions outlive its pages; made in Initialize.
  std::unique_ptr<host::SiteSessions> m_sessions;
  // Every page from its handshake to its end, both ways.
  std::map<websocketpp::connection_hdl, host::SiteGate::PageId,
           std::owner_less<websocketpp::connection_hdl>>
      m_page_of;
  std::map<host::SiteGate::PageId, websocketpp::connection_hdl> m_pages;
  host::SiteGate::PageId m_last_page = 0;
  // Completed handshakes, for the pages a stop must close.
  std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>
      m_open_connections;
  std::unique_ptr<host::StopSignal> m_signals;
  bool m_stopping = false;
  std::size_t m_max_connections;  // completed handshakes; more get HTTP 503
  // Accepted sockets, in their handshake or past it, until they end: a flood
  // of sockets that never finish a handshake cannot exhaust the descriptors.
  std::size_t m_max_sockets;
  std::size_t m_open_sockets = 0;
  // Sockets of accounts that are not admitted, waiting for their request or
  // a second of silence; they never count against m_open_sockets.
  std::size_t m_refused_sockets = 0;
  // Accounts (nothing: an unknown owner) with a refusal logged in the last
  // second, and how many refusals since then the log has not told yet.
  std::map<std::optional<uid_t>, std::size_t> m_unreported_refusals;
  bool m_told_lookup_fallback = false;
  bool m_accepting = false;  // an accept is outstanding
  bool m_backing_off = false;
  std::chrono::steady_clock::time_point m_last_accept_error{};
};
