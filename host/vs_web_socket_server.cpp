#include "vs_web_socket_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer_credentials.h"
#include "ws_notification.h"

namespace {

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
// How often the site lists are looked at between handshakes.
constexpr long kSiteListCheckMs = 1000;
// Requests a page may send while the user is asked about its site; a real
// page sends a few before it waits for their replies.
constexpr std::size_t kMaxHeldMessages = 64;
constexpr std::size_t kMaxHeldBytes = 64 * 1024;
// Close reasons a page's client tells apart.
const char kUserRefused[] = "the user refused this site";
const char kSiteDenied[] = "the site was denied";
const char kNobodyAnswered[] = "nobody answered on the desktop";
const char kTooManyHeld[] = "too many requests while waiting for the user";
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

// The origin comes from the peer: keep log lines to printable ASCII.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return out;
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
    m_timer.cancel(ignored);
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
    : m_settings(settings),
      m_sites(host::AdministratorSiteListPath(), host::UserSiteListPath()),
      m_max_connections(kConnectionCap),
      m_max_sockets(kConnectionCap) {}

void VSWebSocketServer::Initialize() {
  m_plugins.Initialize();
  m_server.init_asio();

  m_server.set_error_channels(websocketpp::log::elevel::all);
  m_server.set_access_channels(websocketpp::log::alevel::all);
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
  if (m_settings.allow_any_origin) {
    m_server.get_elog().write(websocketpp::log::elevel::warn,
                              "VL40D_ALLOWED_ORIGINS=*: every web page may use the token");
  }
  if (m_settings.allow_any_user) {
    m_server.get_elog().write(websocketpp::log::elevel::warn,
                              "VL40D_ALLOWED_USERS=*: every local account may use the token");
  }
  m_question = std::make_unique<host::DesktopQuestion>(
      m_server.get_io_service(),
      [this](const std::string& line) {
        m_server.get_elog().write(websocketpp::log::elevel::info, line);
      },
      [this](const std::string& origin, host::DesktopQuestion::Answer answer) {
        OnAnswer(origin, answer);
      });
  if (m_settings.ask) m_question->Start();
  WatchSites();
}

bool VSWebSocketServer::Run() {
  Initialize();

  websocketpp::lib::error_code ec;
  m_server.listen(kListenHost, kListenPort, ec);
  if (ec) {
    m_server.get_elog().write(
        websocketpp::log::elevel::fatal,
        std::string("cannot listen on ") + kListenHost + ":" + kListenPort + ": " + ec.message());
    return false;
  }

  StartAccept();

  // An exception escaping a handler must not end the service for every page:
  // log it and go on serving.
  for (;;) {
    try {
      m_server.run();
      return true;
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
    const std::string& origin = con->get_origin();
    RefreshSites();
    const host::OriginVerdict verdict = m_sites.Judge(m_settings, origin);
    std::string not_asked;
    if (verdict != host::OriginVerdict::kAdmitted &&
        !(verdict == host::OriginVerdict::kUndecided && MayAsk(origin, &not_asked))) {
      if (m_origin_refusals.ShouldLog(origin, std::chrono::steady_clock::now())) {
        m_server.get_elog().write(websocketpp::log::elevel::warn,
                                  host::RefusalLogLine(verdict, origin, m_sites, not_asked));
      }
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

bool VSWebSocketServer::MayAsk(const std::string& header, std::string* why) {
  std::string origin;
  if (!host::NormalizeOrigin(header, &origin, why)) return false;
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
  return m_question->CanAsk(origin, why);
}

void VSWebSocketServer::Hold(Server::connection_ptr con, const std::string& header) {
  std::string origin;
  std::string error;
  if (host::NormalizeOrigin(header, &origin, &error)) {
    // Held before it is asked about: a question that ends at once (it
    // cannot be shown) closes the page like any other unanswered one.
    Held& held = m_held[con->get_handle()];
    held.origin = origin;
    held.arrival = ++m_arrivals;
    // The question became impossible between the handshake and now.
    if (!m_question->Ask(origin)) CloseOne(con->get_handle(), held, kNobodyAnswered);
    return;
  }
  websocketpp::lib::error_code ec;
  con->close(websocketpp::close::status::policy_violation, kNobodyAnswered, ec);
}

void VSWebSocketServer::OnAnswer(const std::string& origin, host::DesktopQuestion::Answer answer) {
  using Answer = host::DesktopQuestion::Answer;
  auto& log = m_server.get_elog();
  if (answer == Answer::kNone) {
    log.write(websocketpp::log::elevel::warn,
              "nobody answered whether " + origin + " may use the token; its pages are closed");
    CloseHeld(origin, kNobodyAnswered);
    return;
  }
  const bool allow = answer == Answer::kAllow;
  log.write(websocketpp::log::elevel::info,
            std::string("the user ") + (allow ? "allowed " : "refused ") + origin);
  bool changed = false;
  std::string error;
  if (!host::SetUserDecision(m_sites.user_path(), origin, allow, &changed, &error)) {
    // The answer still holds for the pages that waited for it; the next
    // page of the site is asked again.
    log.write(websocketpp::log::elevel::rerror, "cannot record the answer about " + origin +
                                                    " in " + m_sites.user_path() + ": " + error);
  }
  if (allow) {
    Release(origin);
  } else {
    CloseHeld(origin, kUserRefused);
  }
  RefreshSites();
}

void VSWebSocketServer::Release(const std::string& origin) {
  std::vector<std::pair<std::uint64_t, websocketpp::connection_hdl>> waiting;
  for (const auto& held : m_held) {
    if (held.second.origin == origin && !held.second.closing) {
      waiting.emplace_back(held.second.arrival, held.first);
    }
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& page : waiting) {
    auto found = m_held.find(page.second);
    std::vector<Server::message_ptr> messages = std::move(found->second.messages);
    m_held.erase(found);
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = m_server.get_con_from_hdl(page.second, ec);
    if (ec || !con) continue;
    for (const auto& msg : messages) Deliver(con, msg);
  }
}

void VSWebSocketServer::CloseHeld(const std::string& origin, const std::string& reason) {
  for (auto& held : m_held) {
    if (held.second.origin == origin && !held.second.closing) {
      CloseOne(held.first, held.second, reason);
    }
  }
}

void VSWebSocketServer::CloseOne(websocketpp::connection_hdl hdl, Held& held,
                                 const std::string& reason) {
  held.closing = true;
  held.messages.clear();
  websocketpp::lib::error_code ec;
  Server::connection_ptr con = m_server.get_con_from_hdl(hdl, ec);
  if (!ec && con) con->close(websocketpp::close::status::policy_violation, reason, ec);
}

void VSWebSocketServer::WatchSites() {
  // Armed first: a refresh that throws is logged by Run's loop, and the
  // watch must go on after it.
  m_server.set_timer(kSiteListCheckMs, [this](const websocketpp::lib::error_code& ec) {
    if (!ec) WatchSites();
  });
  RefreshSites();
}

void VSWebSocketServer::RefreshSites() {
  const bool changed = m_sites.Refresh([this](const std::string& line) {
    m_server.get_elog().write(websocketpp::log::elevel::warn, line);
  });
  if (!changed) return;
  // A list that now decides a site being asked about answers for the user.
  std::set<std::string> asked;
  for (const auto& held : m_held) {
    if (!held.second.closing) asked.insert(held.second.origin);
  }
  for (const auto& origin : asked) {
    const auto verdict = m_sites.Judge(m_settings, origin);
    if (verdict == host::OriginVerdict::kUndecided) continue;
    m_question->Withdraw(origin);
    if (verdict == host::OriginVerdict::kAdmitted) Release(origin);
  }
  std::vector<Server::connection_ptr> denied;
  for (const auto& hdl : m_open_connections) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = m_server.get_con_from_hdl(hdl, ec);
    if (ec || !con) continue;
    const auto verdict = m_sites.Judge(m_settings, con->get_origin());
    if (verdict == host::OriginVerdict::kDeniedByAdministrator ||
        verdict == host::OriginVerdict::kDeniedByUser) {
      denied.push_back(con);
    }
  }
  for (const auto& con : denied) {
    m_server.get_elog().write(
        websocketpp::log::elevel::warn,
        "closing a page from origin " + Printable(con->get_origin()) + ": the site was denied");
    websocketpp::lib::error_code ec;
    con->close(websocketpp::close::status::policy_violation, kSiteDenied, ec);
  }
}

void VSWebSocketServer::StartAccept() {
  if (m_accepting || m_backing_off ||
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

void VSWebSocketServer::OnFail(websocketpp::connection_hdl) { SocketEnded(); }

void VSWebSocketServer::OnConnect(websocketpp::connection_hdl hdl) {
  m_open_connections.insert(hdl);
  try {
    Server::connection_ptr con = m_server.get_con_from_hdl(hdl);
    auto note = std::make_shared<notification::ConnectReadyNotification>(con);
    m_plugins.GetNotificationCenter()->PostNotification(note);
    // Admitted at the handshake only to be asked about; the lists may have
    // decided it since.
    switch (m_sites.Judge(m_settings, con->get_origin())) {
      case host::OriginVerdict::kAdmitted:
        break;
      case host::OriginVerdict::kUndecided:
        Hold(con, con->get_origin());
        break;
      default:
        con->close(websocketpp::close::status::policy_violation, kSiteDenied);
        break;
    }
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror, std::string("open: ") + e.what());
  }
}

void VSWebSocketServer::OnClose(websocketpp::connection_hdl hdl) {
  m_open_connections.erase(hdl);
  m_held.erase(hdl);
  SocketEnded();
  try {
    auto note =
        std::make_shared<notification::ConnectCloseNotification>(m_server.get_con_from_hdl(hdl));
    m_plugins.GetNotificationCenter()->PostNotification(note);
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror, std::string("close: ") + e.what());
  }
}

void VSWebSocketServer::OnReciveMessage(websocketpp::connection_hdl hdl, Server::message_ptr msg) {
  try {
    const auto held = m_held.find(hdl);
    if (held == m_held.end()) {
      Deliver(m_server.get_con_from_hdl(hdl), msg);
      return;
    }
    if (held->second.closing) return;
    held->second.bytes += msg->get_payload().size();
    held->second.messages.push_back(msg);
    if (held->second.messages.size() > kMaxHeldMessages || held->second.bytes > kMaxHeldBytes) {
      CloseOne(hdl, held->second, kTooManyHeld);
    }
  } catch (const std::exception& e) {
    m_server.get_elog().write(websocketpp::log::elevel::rerror,
                              std::string("message: ") + e.what());
  }
}

void VSWebSocketServer::Deliver(Server::connection_ptr con, Server::message_ptr msg) {
  auto note = std::make_shared<notification::MsgNotification>(msg);
  note->set_conn(con);
  m_plugins.GetNotificationCenter()->PostNotification(note);
}
