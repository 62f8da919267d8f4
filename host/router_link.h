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
// again as soon as the router answers, quietly, and never binds the port
// itself. Where a router is required (VL40D_ROUTER=required, the package's
// user unit) the service waits for one from its start in the same way.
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

  // How long Register waits for the router's answer to a registration; a
  // link that waits for the router (Await, or after a loss) says once that
  // the router is this late, and goes on waiting.
  static constexpr std::chrono::milliseconds kAnswerTime{2000};
  // Between two attempts to reach the router while it does not answer: the
  // first right after it went away, then after kFirstRetry, doubling up to
  // kRetry. A change in the socket's folder (a socket made anew) is tried
  // at once.
  static constexpr std::chrono::milliseconds kFirstRetry{20};
  static constexpr std::chrono::milliseconds kRetry{1000};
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

  // Registers as soon as a trusted router answers, from the event loop,
  // however long that takes: the service never listens itself. Each reason
  // it cannot yet (no socket, nobody serving it, a full queue, an untrusted
  // socket, no answer, the registration not taken) is logged once.
  void Await();

  // Ends the registration; nothing more is received.
  void Stop();

  bool registered() const { return m_registered; }

 private:
  // Why the router cannot be used yet, each logged once while waiting.
  enum class Waiting : unsigned {
    kNoSocket = 1,
    kRefused = 2,
    kBusy = 4,
    kUntrusted = 8,
    kUnanswered = 16,
    kNotTaken = 32,
    kOther = 64,
  };

  // A connected socket to a trusted router, or -1 with `why` said and
  // `*error` the errno of a failed connect (0 for a router not trusted).
  int Connect(std::string* why, int* error = nullptr) const;
  void Watch();
  void Receive();
  void Lost(const std::string& why);
  // One attempt to connect, unless a connection waits for its answer.
  void Attempt();
  void Failed(Waiting why, const std::string& text);
  void Retry();
  // Watches the socket's folder while the link waits (an attempt at each
  // change), or stops watching it.
  void WatchFolder();
  void UnwatchFolder();

  websocketpp::lib::asio::io_context& m_io;
  std::string m_path;
  std::optional<uid_t> m_router_uid;
  Log m_log;
  HandOff m_hand_off;
  std::unique_ptr<websocketpp::lib::asio::posix::stream_descriptor> m_socket;
  websocketpp::lib::asio::steady_timer m_retry;
  websocketpp::lib::asio::steady_timer m_answer;  // how long the answer takes
  // Changes in the socket's folder (inotify), while it could be watched.
  std::unique_ptr<websocketpp::lib::asio::posix::stream_descriptor> m_folder;
  bool m_folder_armed = false;  // a wait on m_folder is outstanding
  std::chrono::milliseconds m_delay = kFirstRetry;
  bool m_registered = false;  // since the last (re)connection's answer
  bool m_stopped = false;
  // After a loss the link reconnects without a line per reason; the lost
  // line has said what happened.
  bool m_quiet = false;
  unsigned m_told = 0;  // Waiting reasons logged since the last registration
  // The reason of the latest failed attempt, and since when it has been.
  Waiting m_reason = Waiting::kOther;
  std::chrono::steady_clock::time_point m_reason_since{};
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace host
