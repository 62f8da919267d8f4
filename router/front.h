// The TCP side of the router: the pages' connections to 127.0.0.1:1237 and
// [::1]:1237.
//
// Each accepted connection goes, by descriptor and without a byte read, to
// the vl40d of the account that owns the page's socket, as the kernel's
// socket diagnostics name it. A connection of an account without a vl40d,
// or whose owner cannot be found, is told so with a 503 and closed.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "registrar.h"
#include "unavailable.h"

namespace router {

class Front {
 public:
  // Takes the listening sockets `listeners` (non-blocking).
  Front(asio::io_context& io, const std::vector<int>& listeners, Registrar& registrar);
  ~Front();

  void Start();
  // Closes the listeners; connections waiting for their 503 end with the loop.
  void Stop();

 private:
  struct Listener {
    Listener(asio::io_context& io, int fd) : socket(io, fd), retry(io) {}
    asio::posix::stream_descriptor socket;
    asio::steady_timer retry;
  };

  void Wait(Listener& listener);
  void Accept(Listener& listener);
  void Route(int fd);
  void AnswerUnavailable(int fd, int family, const Account& account, const std::string& peer);

  asio::io_context& io_;
  Registrar& registrar_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  // Shared with the connections that wait, which may outlive the front
  // while the loop winds down.
  std::shared_ptr<WaitingLimit> waiting_;
  LogThrottle unavailable_log_;
  LogThrottle hand_off_log_;
  LogThrottle accept_log_;
  bool told_netlink_unavailable_ = false;
  bool stopped_ = false;
};

}  // namespace router
