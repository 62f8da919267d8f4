// vl40d-router: holds 127.0.0.1:1237 and [::1]:1237 for the whole machine and
// hands each page's connection to the vl40d of the account the page runs
// as. It runs as an account of its own, without privileges; it never reads
// the pages' traffic, and nothing one account's vl40d does can hold up
// another account's pages.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <iostream>
#include <string>

#include "front.h"
#include "listeners.h"
#include "log_line.h"
#include "log_text.h"
#include "registrar.h"
#include "router_wire.h"

namespace {

// Descriptors in flight to the registrations count against the router's
// account, up to its descriptor limit: take all the room the hard limit
// allows, which needs no privilege.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int, char**) {
  // Every send on a socket says MSG_NOSIGNAL; this is for anything that
  // does not.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  router::Listeners listeners;
  std::string error;
  const std::string socket_path = router::SocketPath();
  if (const int status = router::OpenListeners(socket_path, &listeners, &error)) {
    router::LogLine(router::Priority::kError, error);
    return status;
  }

  asio::io_context io(1);
  router::Registrar registrar(io, listeners.registrants);
  router::Front front(io, listeners.tcp, registrar);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int signal) {
    if (ec) return;
    router::LogLine(router::Priority::kInfo,
                    std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    front.Stop();
    registrar.Stop();
    io.stop();
  });
  registrar.Start();
  front.Start();
  router::LogLine(router::Priority::kInfo, "serving " + std::to_string(listeners.tcp.size()) +
                                               " TCP listeners; vl40d registers at " +
                                               host::Printable(listeners.registrants_path, 200));
  io.run();

  // Only the file this process made: under socket activation it belongs to
  // the service manager, which keeps the socket across restarts.
  if (!listeners.created_path.empty()) unlink(listeners.created_path.c_str());
  return 0;
}
