// The WebSocket endpoint's configuration: the library's plain asio server,
// except for how a connection's socket ends and for its logs, which write
// every message in its printable form (printable_log.h) and leave out the
// library's own lines for a handshake refused with HTTP 403.
//
// The library ends a connection it has closed (and any refusal it answers
// over HTTP) by shutting the socket down both ways and closing it at once.
// A peer whose data is still on its way then meets a reset: a browser that
// is writing a request, or its reply to the close, reports the connection as
// dropped (code 1006) and the page never learns the close code and reason
// that were sent to it. Here only the sending side is shut down; the
// descriptor goes to a drainer that reads, and throws away, whatever the
// peer still sends until the peer closes too or a short wait is over.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/http/constants.hpp>
#include <websocketpp/transport/asio/security/none.hpp>

#include "printable_log.h"

namespace host {

namespace endpoint_detail {

namespace asio = websocketpp::lib::asio;

// How long a closed connection's socket waits for the peer to close its own
// side. Browsers answer a close at once; anything else is let go.
constexpr std::chrono::milliseconds kLingerTime{2000};
// Sockets lingering at once; past this, a socket is closed at once.
constexpr int kMaxLingering = 32;

inline std::atomic<int>& Lingering() {
  static std::atomic<int> count{0};
  return count;
}

inline std::function<void()>& LingerEnded() {
  static std::function<void()> handler;
  return handler;
}

// Owns a socket whose sending side is shut: reads until the peer's end (or
// an error, or the wait is over) and then closes it.
class Drainer : public std::enable_shared_from_this<Drainer> {
 public:
  explicit Drainer(asio::ip::tcp::socket socket)
      : m_socket(std::move(socket)), m_deadline(m_socket.get_executor()) {
    ++Lingering();
  }
  ~Drainer() {
    // Dropped unfinished: the event loop itself is going away.
    if (!m_ended) --Lingering();
  }

  void Start() {
    auto self = shared_from_this();
    m_deadline.expires_after(kLingerTime);
    m_deadline.async_wait([self](const asio::error_code& ec) {
      if (!ec) self->End();
    });
    Read();
  }

 private:
  void Read() {
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_scratch),
                             [self](const asio::error_code& ec, std::size_t) {
                               if (ec) {
                                 self->End();
                               } else {
                                 self->Read();
                               }
                             });
  }

  void End() {
    if (m_ended) return;
    m_ended = true;
    asio::error_code ignored;
    m_deadline.cancel();
    m_socket.close(ignored);
    --Lingering();
    if (LingerEnded()) LingerEnded()();
  }

  asio::ip::tcp::socket m_socket;
  asio::steady_timer m_deadline;
  char m_scratch[4096];
  bool m_ended = false;
};

// The library's two lines for a handshake its validate handler refused with
// HTTP 403, written as the library writes them: the error log's, and how it
// ends the access log's `fail` line (the status, then the error code and
// its message). That line carries the peer's User-Agent and path before this
// end, never after it: only the library ends a line so.
inline const std::string& RefusedHandshakeLine() {
  static const std::string line = "Handshake ended with HTTP error: " +
                                  std::to_string(websocketpp::http::status_code::forbidden);
  return line;
}

inline const std::string& RefusedFailLineEnd() {
  static const std::string end = [] {
    const websocketpp::lib::error_code rejected =
        websocketpp::error::make_error_code(websocketpp::error::rejected);
    std::ostringstream text;
    text << ' ' << websocketpp::http::status_code::forbidden << ' ' << rejected << ' '
         << rejected.message();
    return text.str();
  }();
  return end;
}

// The library's line for a connection whose peer ended the stream: a page
// that left (a tab closed, a port probe, a page gone during a stop), no
// error of the service's.
inline bool IsEndOfFileLine(std::string_view msg) {
  static const std::string end = [] {
    const websocketpp::lib::error_code eof =
        websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof);
    std::ostringstream text;
    text << " error: " << eof << " (" << eof.message() << ")";
    return text.str();
  }();
  static const std::string frame = "handle_read_frame" + end;
  static const std::string handshake = "handle_read_handshake" + end;
  return msg == frame || msg == handshake;
}

// The library's line for each message a page still sends after the close
// began (a page with requests queued when the service stops): the first of
// a second is a debug line, the rest are left out.
constexpr char kNonCloseWhileClosing[] = "got non-close frame while closing";
constexpr std::chrono::seconds kNonCloseLinePeriod{1};

inline LineFate NonCloseWhileClosing() {
  static std::chrono::steady_clock::time_point last{};
  static bool written = false;
  const auto now = std::chrono::steady_clock::now();
  if (written && now - last < kNonCloseLinePeriod) return LineFate::kDrop;
  written = true;
  last = now;
  return LineFate::kDebug;
}

}  // namespace endpoint_detail

// A 403 here comes only from the site gate (a page whose origin is refused),
// which logs the refusal itself, at most 30 lines a minute whatever the
// origins. The library's two lines for every such handshake would let any
// page fill the log: they are left out. Refusals with 400 and 503 keep them.
// A page that left is a debug line, and a closing page's messages one line a
// second at most.
struct QuietErrorLog {
  static LineFate Fate(websocketpp::log::level channel, std::string_view msg) {
    if (channel == websocketpp::log::elevel::rerror &&
        msg == endpoint_detail::RefusedHandshakeLine()) {
      return LineFate::kDrop;
    }
    if (channel == websocketpp::log::elevel::rerror && endpoint_detail::IsEndOfFileLine(msg)) {
      return LineFate::kDebug;
    }
    if (channel == websocketpp::log::elevel::warn &&
        msg == endpoint_detail::kNonCloseWhileClosing) {
      return endpoint_detail::NonCloseWhileClosing();
    }
    return LineFate::kWrite;
  }
};

struct QuietAccessLog {
  static LineFate Fate(websocketpp::log::level channel, std::string_view msg) {
    if (channel != websocketpp::log::alevel::fail) return LineFate::kWrite;
    const std::string& end = endpoint_detail::RefusedFailLineEnd();
    return msg.size() >= end.size() && msg.substr(msg.size() - end.size()) == end
               ? LineFate::kDrop
               : LineFate::kWrite;
  }
};

// Sockets of ended connections still waiting for their peer's end. They hold
// descriptors, so the endpoint counts them against its cap; the handler runs
// (in the event loop) each time one of them is let go.
inline std::size_t LingeringSockets() {
  return static_cast<std::size_t>(endpoint_detail::Lingering());
}
inline void SetLingerEndedHandler(std::function<void()> handler) {
  endpoint_detail::LingerEnded() = std::move(handler);
}

// The plain socket with a graceful end (see above).
class LingeringSocket : public websocketpp::transport::asio::basic_socket::connection {
 public:
  using type = LingeringSocket;
  using ptr = websocketpp::lib::shared_ptr<type>;

 protected:
  void async_shutdown(websocketpp::transport::asio::socket::shutdown_handler handler) {
    namespace asio = endpoint_detail::asio;
    asio::ip::tcp::socket& socket = get_socket();
    // Whatever was written goes out ahead of the end of the stream.
    asio::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec || !HandOver(socket)) {
      asio::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    handler(ec);
  }

  // The only operations ever cancelled on these sockets are the library's
  // own, when HandOver takes the descriptor at the end: to the library that
  // is the end of the stream, which it expects of a closed connection.
  static websocketpp::lib::error_code translate_ec(const websocketpp::lib::asio::error_code& ec) {
    if (ec == websocketpp::lib::asio::error::operation_aborted) {
      return websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof);
    }
    return ec;
  }

 private:
  // Gives the descriptor to a drainer. False when it stays here: too many
  // lingering already, or the socket cannot be handed over.
  bool HandOver(endpoint_detail::asio::ip::tcp::socket& socket) {
    namespace asio = endpoint_detail::asio;
    if (endpoint_detail::Lingering() >= endpoint_detail::kMaxLingering) return false;
    asio::error_code ec;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return false;
    // The library's own read, still waiting on the socket, ends as aborted
    // (see translate_ec).
    const asio::ip::tcp::socket::native_handle_type fd = socket.release(ec);
    if (ec) return false;
    asio::ip::tcp::socket drained(socket.get_executor());
    drained.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return true;
    }
    std::make_shared<endpoint_detail::Drainer>(std::move(drained))->Start();
    return true;
  }
};

class LingeringSocketEndpoint : public websocketpp::transport::asio::basic_socket::endpoint {
 public:
  using socket_con_type = LingeringSocket;
  using socket_con_ptr = LingeringSocket::ptr;
};

struct EndpointConfig : websocketpp::config::asio {
  using type = EndpointConfig;

  using alog_type = PrintableLog<concurrency_type, websocketpp::log::alevel, QuietAccessLog>;
  using elog_type = PrintableLog<concurrency_type, websocketpp::log::elevel, QuietErrorLog>;

  struct transport_config : websocketpp::config::asio::transport_config {
    // The transport is handed the endpoint's loggers; with the stock types
    // here they would still convert, and its writes would skip the escaping.
    using alog_type = EndpointConfig::alog_type;
    using elog_type = EndpointConfig::elog_type;
    using socket_type = LingeringSocketEndpoint;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

static_assert(
    std::is_same_v<EndpointConfig::transport_type::alog_type, EndpointConfig::alog_type> &&
        std::is_same_v<EndpointConfig::transport_type::elog_type, EndpointConfig::elog_type>,
    "the transport writes through the endpoint's printable logs");

}  // namespace host
