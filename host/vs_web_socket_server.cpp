#include "vs_web_socket_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "journal_line.h"
#include "peer_credentials.h"
#include "transport.h"
#include "websocketpp_compat.h"
#include "ws_notification.h"

namespace {

// The notifications carry these types through forward declarations; they must
// stay the endpoint's own.
static_assert(
    std::is_same<notification::ConnectionPtr, VSWebSocketServer::Server::connection_ptr>::value,
    "connection pointer type drifted from the endpoint's");
static_assert(std::is_same<notification::MessagePtr, VSWebSocketServer::Server::message_ptr>::value,
              "message pointer type drifted from the endpoint's");

// How the plugin layer speaks to the endpoint's connections.
class EndpointTransport final : public plugin::Transport {
 public:
  std::string Origin(const notification::ConnectionPtr& conn) override {
    return conn->get_origin();
  }
  std::size_t BufferedAmount(const notification::ConnectionPtr& conn) override {
    return conn->get_buffered_amount();
  }
  std::error_code SendText(const notification::ConnectionPtr& conn,
                           const std::string& text) override {
    return conn->send(text.data(), text.size(), websocketpp::frame::opcode::text);
  }
  void ClosePolicyViolation(const notification::ConnectionPtr& conn,
                            const std::string& reason) override {
    websocketpp::lib::error_code ec;
    conn->close(websocketpp::close::status::policy_violation, reason, ec);
  }
  const std::string& Payload(const notification::MessagePtr& msg) override {
    return msg->get_payload();
  }
};

EndpointTransport& TheEndpointTransport() {
  static EndpointTransport transport;
  return transport;
}

const char kListenHost[] = "127.0.0.1";
const char kListenPort[] = "1237";

// Real requests are well under a kilobyte; a larger message only costs memory.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::size_t kConnectionCap = 4096;

// Sockets of accounts that are not admitted, held at once to answer them
// HTTP 403; any more are closed as they are accepted. They live outside the
// socket cap, so no other account can take the descriptors pages need.
constexpr std::size_t kMaxRefusedSockets = 8;
// Descriptors kept free of sockets: the refused sockets held, the listener,
// the standard streams, the peer lookup's netlink socket, the token's device
// files during a find.
constexpr std::size_t kSpareDescriptors = 16;
// How long a refused socket may stay silent before its request.
constexpr long kRefusedSilenceMs = 1000;
// The head of any real handshake is well under this.
constexpr std::size_t kMaxRefusedRequestBytes = 8192;
// A second's refusals of one account make one log line.
constexpr long kRefusalLogPeriodMs = 1000;
// A stop waits this long at most for the pages to close before the event
// loop ends; the unit allows a few seconds more.
constexpr std::chrono::milliseconds kStopGrace{3000};
constexpr long kStopCheckMs = 50;
// A failing accept (no descriptor or no memory left) is tried again after
// this pause, not at once: re-arming at once spins and floods the log.
constexpr long kAcceptBackoffMs = 1000;

struct Caps {
  std::size_t connections;
  std::size_t sockets;
};

// Raises the descriptor limit as far as allowed and keeps connections to half
// of it. Sockets still in their handshake count too, with some room above the
// connection cap so that a page beyond it still hears HTTP 503.
Caps CapsForDescriptorLimit() {
  const Caps unlimited{kConnectionCap, kConnectionCap + kConnectionCap / 4};
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return unlimited;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return unlimited;
  Caps caps;
  caps.connections = std::min<std::size_t>(kConnectionCap, limit.rlim_cur / 2);
  const std::size_t usable =
      limit.rlim_cur > kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors : 1;
  caps.sockets = std::min<std::size_t>(
      caps.connections + std::max<std::size_t>(8, caps.connections / 4), usable);
  caps.sockets = std::max(caps.sockets, caps.connections);
  return caps;
}

bool OutOfResources(const websocketpp::lib::error_code& ec) {
  const auto& generic = std::generic_category();
  return ec == std::error_condition(EMFILE, generic) ||
         ec == std::error_condition(ENFILE, generic) ||
         ec == std::error_condition(ENOBUFS, generic) ||
         ec == std::error_condition(ENOMEM, generic);
}

// Loopback admits every account on the machine: find who created the peer's
// socket. No uid when the endpoints cannot be read or the owner not found.
host::TcpSocketOwner PeerOwner(VSWebSocketServer::Server::connection_ptr con, std::string* peer) {
  auto& socket = con->get_raw_socket();
  websocketpp::lib::error_code local_ec;
  websocketpp::lib::error_code remote_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto remote = socket.remote_endpoint(remote_ec);
  *peer = "an unknown peer";
  if (local_ec || remote_ec) return {};
  host::TcpEndpoint local_end;
  host::TcpEndpoint remote_end;
  if (!host::TcpEndpointFromSockaddr(local.data(), local.size(), &local_end) ||
      !host::TcpEndpointFromSockaddr(remote.data(), remote.size(), &remote_end)) {
    return {};
  }
  *peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  return host::LookUpPeer(local_end, remote_end);
}

// A socket of an account that is not admitted, served without the WebSocket
// library, which would write two log lines for each of them: it waits for the
// head of a request, answers it HTTP 403 and closes, or closes after a second
// of silence. `requested` (if set) runs when the head has arrived; `ended`
// runs exactly once, when the socket has been closed.
class RefusedSocket : public std::enable_shared_from_this<RefusedSocket> {
 public:
  RefusedSocket(VSWebSocketServer::Server::connection_ptr con, std::function<void()> requested,
                std::function<void()> ended)
      : m_con(std::move(con)),
        m_timer(m_con->get_raw_socket().get_executor()),
        m_request(kMaxRefusedRequestBytes),
        m_requested(std::move(requested)),
        m_ended(std::move(ended)) {}

  void Start() {
    auto self = shared_from_this();
    m_timer.expires_after(std::chrono::milliseconds(kRefusedSilenceMs));
    m_timer.async_wait([self](const websocketpp::lib::asio::error_code& ec) {
      if (!ec) self->End();
    });
    websocketpp::lib::asio::async_read_until(
        m_con->get_raw_socket(), m_request, "\r\n\r\n",
        [self](const websocketpp::lib::asio::error_code& ec, std::size_t) {
          if (ec) {
            self->End();
            return;
          }
          self->Answer();
        });
  }

 private:
  // A fixed answer: nothing of the request shapes it.
  static constexpr char kForbidden[] =
      "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

  void Answer() {
    if (m_requested) m_requested();
    auto self = shared_from_this();
    websocketpp::lib::asio::async_write(
        m_con->get_raw_socket(), websocketpp::lib::asio::buffer(kForbidden, sizeof kForbidden - 1),
        [self](const websocketpp::lib::asio::error_code&, std::size_t) { self->End(); });
  }

  void End() {
    if (!m_ended) return;
    websocketpp::lib::asio::error_code ignored;
    m_timer.cancel();
    auto& socket = m_con->get_raw_socket();
    // The answer goes out ahead of the close; whatever else the peer sent is
    // not read.
    socket.shutdown(websocketpp::lib::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    std::function<void()> ended;
    std::swap(ended, m_ended);
    ended();
  }

  VSWebSocketServer::Server::connection_ptr m_con;  // never started: owns the socket only
  websocketpp::lib::asio::steady_timer m_timer;
  websocketpp::lib::asio::streambuf m_request;
  std::function<void()> m_requested;
  std::function<void()> m_ended;
};

}  // namespace

VSWebSocketServer::VSWebSocketServer(const host::Settings& settings)
    : m_settings(settings), m_max_connections(kConnectionCap), m_max_sockets(kConnectionCap) {}

VSWebSocketServer::~VSWebSocketServer() {
  m_router.reset();
  m_gate.reset();
  m_plugins.FinalizeAll();
}

void VSWebSocketServer::Initialize() {
  m_plugins.Initialize();
  m_server.init_asio();

  m_server.set_error_channels(websocketpp::log::elevel::all);
  if (host::IsJournalStream(STDOUT_FILENO)) {
    // The journal a user reads: a page's life is its connect and disconnect
    // lines (a failed handshake its fail line); the lines of every frame
    // only when asked for. The library's own defaults are on until cleared.
    m_server.clear_access_channels(websocketpp::log::alevel::all);
    m_server.set_access_channels(websocketpp::log::alevel::connect |
                                 websocketpp::log::alevel::disconnect |
                                 websocketpp::log::alevel::fail | websocketpp::log::alevel::http);
    if (m_settings.debug_frames) {
      m_server.set_access_channels(websocketpp::log::alevel::frame_header |
                                   websocketpp::log::alevel::control);
    }
  } else {
    // A terminal or a file (make run, the tests): the whole access log.
    m_server.set_access_channels(websocketpp::log::alevel::all);
  }
  // Frame payloads carry PINs and keys: they never reach the log.
  m_server.clear_access_channels(websocketpp::log::alevel::frame_payload);
  m_server.clear_access_channels(websocketpp::log::alevel::devel);
  m_server.clear_error_channels(websocketpp::log::elevel::devel);

  m_server.set_reuse_addr(true);
  m_server.set_max_message_size(kMaxMessageBytes);
  m_server.set_max_http_body_size(kMaxMessageBytes);
  const Caps caps = CapsForDescriptorLimit();
  m_max_connections = caps.connections;
  m_max_sockets = caps.sockets;
  host::SetLingerEndedHandler([this] { StartAccept(); });

  using websocketpp::lib::placeholders::_1;
  using websocketpp::lib::placeholders::_2;
  m_server.set_open_handler(websocketpp::lib::bind(&VSWebSocketServer::OnConnect, this, _1));
  m_server.set_close_handler(websocketpp::lib::bind(&VSWebSocketServer::OnClose, this, _1));
  m_server.set_fail_handler(websocketpp::lib::bind(&VSWebSocketServer::OnFail, this, _1));
  m_server.set_message_handler(
      websocketpp::lib::bind(&VSWebSocketServer::OnReciveMessage, this, _1, _2));
  m_server.set_validate_handler(websocketpp::lib::bind(&VSWebSocketServer::OnValidate, this, _1));

  plugin::SetErrorLog([this](const std::string& line) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror, line);
  });
  plugin::SetTransport(&TheEndpointTransport());
  if (m_settings.allow_any_origin) {
    m_server.get_elog().write(websocketpp::log::elevel::warn,
                              "VL40D_ALLOWED_ORIGINS=*: every web page may use the token");
  }
  if (m_settings.allow_any_user) {
    m_server.get_elog().write(websocketpp::log::elevel::warn,
                              "VL40D_ALLOWED_USERS=*: every local account may use the token");
  }
  m_sessions = std::make_unique<host::SiteSessions>(
      host::EventLoop(m_server), m_settings.idle_logoff, [this](const std::string& line) {
        m_server.get_elog().write(websocketpp::log::elevel::info, line);
      });
  m_gate = std::make_unique<host::SiteGate>(
      host::EventLoop(m_server), m_settings,
      host::SiteList(host::AdministratorSiteListPath(), host::UserSiteListPath()),
      [this](host::SiteGate::Level level, const std::string& line) {
        using Level = host::SiteGate::Level;
        m_server.get_elog().write(level == Level::kInfo      ? websocketpp::log::elevel::info
                                  : level == Level::kWarning ? websocketpp::log::elevel::warn
                                                             : websocketpp::log::elevel::rerror,
                                  line);
      },
      [this](host::SiteGate::PageId page, const std::string& reason) { ClosePage(page, reason); });
  m_gate->Start();
  WatchSignals();
}

VSWebSocketServer::Ended VSWebSocketServer::Run() {
  Initialize();

  m_router = std::make_unique<host::RouterLink>(
      host::EventLoop(m_server), m_settings.router_socket, m_settings.router_uid,
      [this](host::RouterLink::Level level, const std::string& line) {
        m_server.get_elog().write(level == host::RouterLink::Level::kInfo
                                      ? websocketpp::log::elevel::info
                                      : websocketpp::log::elevel::warn,
                                  line);
      },
      [this](int fd) { AcceptHandedOver(fd); });
  // Where the system's router is required, pages come from it alone,
  // however late it answers: a service that took the port meanwhile would
  // keep the router from it, and serve every account's pages.
  if (m_settings.router_required) {
    m_router->Await();
  } else {
    switch (m_router->Register()) {
      case host::RouterLink::Start::kRegistered:
        break;
      case host::RouterLink::Start::kRefused:
        return Ended::kRefusedByRouter;
      default: {
        m_router.reset();
        websocketpp::lib::error_code ec;
        m_server.listen(kListenHost, kListenPort, ec);
        if (ec) {
          m_server.get_elog().write(websocketpp::log::elevel::fatal,
                                    std::string("cannot listen on ") + kListenHost + ":" +
                                        kListenPort + ": " + ec.message());
          return Ended::kCannotListen;
        }
        StartAccept();
      }
    }
  }

  // The watch on the site lists keeps the loop busy: run() returns only when
  // Stop ends the loop. An exception escaping a handler must not end the
  // service for every page: log it and go on serving.
  for (;;) {
    try {
      m_server.run();
      return Ended::kStopped;
    } catch (const std::exception& e) {
      m_server.get_elog().write(websocketpp::log::elevel::rerror,
                                std::string("event loop: ") + e.what());
    } catch (...) {
      m_server.get_elog().write(websocketpp::log::elevel::rerror, "event loop: unknown exception");
    }
  }
}

bool VSWebSocketServer::OnValidate(websocketpp::connection_hdl hdl) {
  try {
    Server::connection_ptr con = m_server.get_con_from_hdl(hdl);
    // The pre-standard protocol (no version header) reads frames without any
    // size limit; no browser has spoken it for years.
    if (con->get_request_header("Sec-WebSocket-Version").empty()) {
      con->set_status(websocketpp::http::status_code::bad_request);
      return false;
    }
    if (Stopping()) {
      con->set_status(websocketpp::http::status_code::service_unavailable);
      return false;
    }
    const host::SiteGate::PageId page = ++m_last_page;
    // Told of the gate before it is judged: whatever happens to the
    // handshake from here, its end (OnFail, OnClose) tells the gate too.
    m_page_of.emplace(hdl, page);
    m_pages.emplace(page, hdl);
    if (m_gate->OnHandshake(page, con->get_origin()) == host::SiteGate::Verdict::kRefuse) {
      con->set_status(websocketpp::http::status_code::forbidden);
      return false;
    }
    if (m_plugins.PluginCount() >= m_max_connections) {
      m_server.get_elog().write(websocketpp::log::elevel::warn,
                                "refused a connection: too many open connections");
      con->set_status(websocketpp::http::status_code::service_unavailable);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror,
                              std::string("validate: ") + e.what());
    return false;
  }
}

std::optional<host::SiteGate::PageId> VSWebSocketServer::PageOf(
    websocketpp::connection_hdl hdl) const {
  const auto found = m_page_of.find(hdl);
  if (found == m_page_of.end()) return std::nullopt;
  return found->second;
}

void VSWebSocketServer::PageEnded(websocketpp::connection_hdl hdl) {
  const auto found = m_page_of.find(hdl);
  if (found == m_page_of.end()) return;
  const host::SiteGate::PageId page = found->second;
  m_pages.erase(page);
  m_page_of.erase(found);
  m_gate->OnClose(page);
}

void VSWebSocketServer::ClosePage(host::SiteGate::PageId page, const std::string& reason) {
  const auto found = m_pages.find(page);
  if (found == m_pages.end()) return;
  websocketpp::lib::error_code ec;
  Server::connection_ptr con = m_server.get_con_from_hdl(found->second, ec);
  if (!ec && con) con->close(websocketpp::close::status::policy_violation, reason, ec);
}

void VSWebSocketServer::WatchSignals() {
  m_signals = std::make_unique<host::StopSignal>(host::EventLoop(m_server),
                                                 [this](int signal) { StopOnSignal(signal); });
}

void VSWebSocketServer::StopOnSignal(int signal) {
  if (m_stopping) return;
  m_server.get_elog().write(websocketpp::log::elevel::info,
                            std::string("stopping on ") +
                                (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                ": every page is told the service is going away");
  Stop();
}

bool VSWebSocketServer::Stopping() {
  if (!m_stopping) {
    if (const int signal = host::StopSignal::Arrived()) StopOnSignal(signal);
  }
  return m_stopping;
}

void VSWebSocketServer::Stop() {
  if (m_stopping) return;
  m_stopping = true;
  websocketpp::lib::error_code ec;
  if (m_router) {
    m_router->Stop();
  } else {
    m_server.stop_listening(ec);
  }
  m_gate->Stop();
  std::vector<Server::connection_ptr> open;
  for (const auto& hdl : m_open_connections) {
    Server::connection_ptr con = m_server.get_con_from_hdl(hdl, ec);
    if (!ec && con) open.push_back(con);
  }
  for (const auto& con : open) {
    con->close(websocketpp::close::status::going_away, "going away", ec);
  }
  StopWhenIdle(std::chrono::steady_clock::now() + kStopGrace);
}

void VSWebSocketServer::StopWhenIdle(std::chrono::steady_clock::time_point deadline) {
  if ((m_open_sockets == 0 && host::LingeringSockets() == 0) ||
      std::chrono::steady_clock::now() >= deadline) {
    // Whatever is left (a page that never answers the close, a socket still
    // lingering) ends with the process.
    m_server.stop();
    return;
  }
  m_server.set_timer(kStopCheckMs, [this, deadline](const websocketpp::lib::error_code&) {
    StopWhenIdle(deadline);
  });
}

void VSWebSocketServer::StartAccept() {
  // Registered with the router, the service has no listener of its own.
  if (m_router || m_stopping || m_accepting || m_backing_off ||
      m_open_sockets + host::LingeringSockets() >= m_max_sockets) {
    return;
  }
  websocketpp::lib::error_code ec;
  Server::connection_ptr con = m_server.get_connection();
  if (!con) {
    AcceptFailed(websocketpp::error::make_error_code(websocketpp::error::con_creation_failed),
                 true);
    return;
  }
  m_server.async_accept(websocketpp::lib::static_pointer_cast<Server::transport_con_type>(con),
                        websocketpp::lib::bind(&VSWebSocketServer::OnAccept, this, con,
                                               websocketpp::lib::placeholders::_1),
                        ec);
  if (ec) {
    // Refused before it began: trying again at once would refuse again.
    AcceptFailed(ec, true);
    return;
  }
  m_accepting = true;
}

void VSWebSocketServer::OnAccept(Server::connection_ptr con,
                                 const websocketpp::lib::error_code& ec) {
  m_accepting = false;
  if (ec == websocketpp::error::operation_canceled) return;  // the listener is closing
  if (ec) {
    // The connection never started: it ends without a fail handler and takes
    // no place among the open sockets. A peer that gave up (ECONNABORTED) is
    // a one-off; no descriptor or memory left is not.
    AcceptFailed(ec, OutOfResources(ec));
    if (m_backing_off) return;
  } else {
    // Whatever happens to this socket, the next one must still be accepted.
    try {
      AdmitOrRefuse(con);
    } catch (const std::exception& e) {
      m_server.get_elog().write(websocketpp::log::elevel::rerror,
                                std::string("accept: ") + e.what());
    }
  }
  StartAccept();
}

void VSWebSocketServer::AdmitOrRefuse(Server::connection_ptr con) {
  // Who is asking comes before what they ask: another account's program
  // must not reach a token this account's pages have opened and verified.
  // A socket's owner is the account that created it, for as long as it
  // exists, so asking once here answers for its whole life.
  std::string peer;
  const host::TcpSocketOwner owner = PeerOwner(con, &peer);
  if (owner.netlink_error != 0 && !m_told_lookup_fallback) {
    m_told_lookup_fallback = true;
    m_server.get_elog().write(websocketpp::log::elevel::warn,
                              std::string("socket diagnostics over netlink cannot be used (") +
                                  std::strerror(owner.netlink_error) +
                                  "): every peer's owner is looked up in /proc/net/tcp instead");
  }
  if (!owner.uid || !host::IsUserAllowed(m_settings, *owner.uid)) {
    Refuse(con, owner.uid, peer);
    return;
  }
  ++m_open_sockets;
  con->start();
}

void VSWebSocketServer::AcceptHandedOver(int fd) {
  if (m_stopping || m_open_sockets + host::LingeringSockets() >= m_max_sockets) {
    // The page sees its connection end, as it would at a full accept queue.
    close(fd);
    AcceptFailed(websocketpp::lib::error_code(EMFILE, std::generic_category()), false);
    return;
  }
  try {
    Server::connection_ptr con = m_server.get_connection();
    if (!con) {
      close(fd);
      return;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    websocketpp::lib::asio::error_code ec;
    con->get_raw_socket().assign(local.ss_family == AF_INET6
                                     ? websocketpp::lib::asio::ip::tcp::v6()
                                     : websocketpp::lib::asio::ip::tcp::v4(),
                                 fd, ec);
    if (ec) {
      close(fd);
      return;
    }
    // Every check of an accepted socket runs on it: whose the peer's socket
    // is (the far end; the near end belongs to the router), then the page's
    // origin at its handshake.
    AdmitOrRefuse(con);
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror,
                              std::string("handed-over connection: ") + e.what());
  }
}

void VSWebSocketServer::Refuse(Server::connection_ptr con, const std::optional<uid_t>& uid,
                               const std::string& peer) {
  // Another account is logged as it connects. A socket whose owner is gone
  // (its peer closed at once: a port probe, a page that left) has been
  // refused nothing unless it sent a request, so only that is logged.
  if (uid) NoteRefusal(uid, peer);
  if (m_refused_sockets >= kMaxRefusedSockets) {
    auto& socket = con->get_raw_socket();
    websocketpp::lib::error_code ec;
    if (!uid && socket.available(ec) > 0 && !ec) NoteRefusal(uid, peer);
    socket.close(ec);
    return;
  }
  std::function<void()> requested;
  if (!uid) requested = [this, peer] { NoteRefusal(std::nullopt, peer); };
  auto refused = std::make_shared<RefusedSocket>(std::move(con), std::move(requested),
                                                 [this] { --m_refused_sockets; });
  ++m_refused_sockets;
  refused->Start();
}

void VSWebSocketServer::NoteRefusal(const std::optional<uid_t>& uid, const std::string& peer) {
  const auto told = m_unreported_refusals.find(uid);
  if (told != m_unreported_refusals.end()) {
    ++told->second;
    return;
  }
  m_server.get_elog().write(websocketpp::log::elevel::warn,
                            uid ? "refused a connection from user " + std::to_string(*uid)
                                : "refused a connection from " + peer + ": its owner is unknown");
  m_unreported_refusals.emplace(uid, 0);
  m_server.set_timer(kRefusalLogPeriodMs, [this, uid](const websocketpp::lib::error_code& ec) {
    if (!ec) ReportRefusals(uid);
  });
}

void VSWebSocketServer::ReportRefusals(const std::optional<uid_t>& uid) {
  const auto told = m_unreported_refusals.find(uid);
  if (told == m_unreported_refusals.end()) return;
  if (told->second == 0) {
    // A quiet second: the next refusal is logged at once again.
    m_unreported_refusals.erase(told);
    return;
  }
  const std::string count = told->second == 1 ? std::string("1 connection")
                                              : std::to_string(told->second) + " connections";
  m_server.get_elog().write(
      websocketpp::log::elevel::warn,
      "refused " + count +
          (uid ? " from user " + std::to_string(*uid) : std::string(" whose owner is unknown")) +
          " in the last second");
  told->second = 0;
  m_server.set_timer(kRefusalLogPeriodMs, [this, uid](const websocketpp::lib::error_code& ec) {
    if (!ec) ReportRefusals(uid);
  });
}

void VSWebSocketServer::AcceptFailed(const websocketpp::lib::error_code& ec, bool back_off) {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_last_accept_error >= std::chrono::seconds(1)) {
    m_last_accept_error = now;
    m_server.get_elog().write(websocketpp::log::elevel::rerror,
                              "cannot accept a connection: " + ec.message());
  }
  if (!back_off) return;
  m_backing_off = true;
  m_server.set_timer(kAcceptBackoffMs, [this](const websocketpp::lib::error_code&) {
    m_backing_off = false;
    StartAccept();
  });
}

void VSWebSocketServer::SocketEnded() {
  if (m_open_sockets > 0) --m_open_sockets;
  StartAccept();
}

void VSWebSocketServer::OnFail(websocketpp::connection_hdl hdl) {
  PageEnded(hdl);
  SocketEnded();
}

void VSWebSocketServer::OnConnect(websocketpp::connection_hdl hdl) {
  m_open_connections.insert(hdl);
  try {
    Server::connection_ptr con = m_server.get_con_from_hdl(hdl);
    m_sessions->PageOpened(con->get_origin());
    auto note = std::make_shared<notification::ConnectReadyNotification>(con);
    m_plugins.GetNotificationCenter()->PostNotification(note);
    if (const auto page = PageOf(hdl)) m_gate->OnOpen(*page);
    // Its handshake was answered before the stop began: it is told too.
    if (m_stopping) {
      websocketpp::lib::error_code ec;
      con->close(websocketpp::close::status::going_away, "going away", ec);
    }
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror, std::string("open: ") + e.what());
  }
}

void VSWebSocketServer::OnClose(websocketpp::connection_hdl hdl) {
  m_open_connections.erase(hdl);
  PageEnded(hdl);
  SocketEnded();
  try {
    // A stop logs every token off by itself, once the event loop has ended.
    if (!m_stopping) m_sessions->PageClosed(m_server.get_con_from_hdl(hdl)->get_origin());
    auto note =
        std::make_shared<notification::ConnectCloseNotification>(m_server.get_con_from_hdl(hdl));
    m_plugins.GetNotificationCenter()->PostNotification(note);
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror, std::string("close: ") + e.what());
  }
}

void VSWebSocketServer::OnReciveMessage(websocketpp::connection_hdl hdl, Server::message_ptr msg) {
  try {
    // Once stopping, a page's messages are dropped: the page has been told
    // 1001, and what it asked is not carried out.
    if (Stopping()) return;
    const auto page = PageOf(hdl);
    if (!page) return;
    if (m_gate->Admits(*page)) {
      Deliver(m_server.get_con_from_hdl(hdl), msg);
      return;
    }
    m_gate->OnMessage(*page, msg->get_payload().size(), [this, hdl, msg] {
      // A released message runs a turn of the loop later: its page may be
      // gone by then.
      websocketpp::lib::error_code ec;
      Server::connection_ptr con = m_server.get_con_from_hdl(hdl, ec);
      if (!ec && con) Deliver(con, msg);
    });
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror,
                              std::string("message: ") + e.what());
  }
}

void VSWebSocketServer::Deliver(Server::connection_ptr con, Server::message_ptr msg) {
  // A released message of a held page reaches here a turn of the loop later.
  if (Stopping()) return;
  auto note = std::make_shared<notification::MsgNotification>(msg);
  note->set_conn(con);
  m_plugins.GetNotificationCenter()->PostNotification(note);
}
