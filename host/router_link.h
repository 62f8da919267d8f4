// This account's registration with the system's router (vl40d-router), which
// holds port 1237 for the whole computer and hands each page's connection to
// the vl40d of the account that owns the page's socket.
//
// A router is trusted only when both the process behind its socket (root or
// the router's own account) and the socket's folder (owned by one of them,
// writable by nobody else) say it is the system's: anyone else could put a
// socket in a folder of theirs and collect this account's pages, PINs
// included. Once registered, the service takes its pages from the router
// alone; when the router goes away it keeps its open pages and registers
// again every second, quietly, and never binds the port itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <websocketpp/common/asio.hpp>

namespace host {

class RouterLink {
 public:
  enum class Level { kInfo, kWarning };
  using Log = std::function<void(Level, const std::string&)>;
  // A page's TCP connection, received from the router and checked to be one
  // (a TCP socket, not a listener, on local port 1237). The callee owns the
  // descriptor.
  using HandOff = std::function<void(int fd)>;

  // How long the start waits for the router's answer to a registration.
  static constexpr std::chrono::milliseconds kAnswerTime{2000};
  // Between two attempts to register again after the router went away.
  static constexpr std::chrono::seconds kRetry{1};
  // Descriptors taken per wake-up: a router that sends without pause cannot
  // keep the event loop from everything else.
  static constexpr int kMaxPerWakeUp = 32;

  RouterLink(websocketpp::lib::asio::io_context& io, std::string path,
             std::optional<uid_t> router_uid, Log log, HandOff hand_off);
  ~RouterLink();
  RouterLink(const RouterLink&) = delete;
  RouterLink& operator=(const RouterLink&) = delete;

  enum class Start {
    kRegistered,  // pages come from the router from now on
    kNoRouter,    // no socket there: the service listens itself
    kUntrusted,   // logged: the service listens itself
    kUnanswered,  // logged: a socket nobody serves, or no answer in time
    kRefused,     // logged: another vl40d of this account is registered
  };
  // Registers once, before the event loop runs: may wait up to kAnswerTime
  // for the router's answer. Only kRegistered starts the link.
  Start Register();

  // Ends the registration; nothing more is received.
  void Stop();

  bool registered() const { return m_registered; }

 private:
  // A connected socket to a trusted router, or -1 with `why` said.
  int Connect(std::string* why) const;
  void Watch();
  void Receive();
  void Lost(const std::string& why);
  void Retry();

  websocketpp::lib::asio::io_context& m_io;
  std::string m_path;
  std::optional<uid_t> m_router_uid;
  Log m_log;
  HandOff m_hand_off;
  std::unique_ptr<websocketpp::lib::asio::posix::stream_descriptor> m_socket;
  websocketpp::lib::asio::steady_timer m_retry;
  bool m_registered = false;  // since the last (re)connection's answer
  bool m_stopped = false;
  bool m_told_lost = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace host
