// The router/ room: vl40d-router, the system service that holds the port
// and hands each page's connection to its account's vl40d. The TCP side
// (this header), the users' socket (registrar.h), one registration per
// account (registry.h), the 503 and its limits (unavailable.h), its
// listening sockets (listeners.h) and its log (log_line.h). It builds on
// system/ alone (the peer's owner, account names, the log's forms and
// router_wire.h, what travels to a user's vl40d), never on vl40d's host/;
// its units are in namespace router.
//
// The TCP side of the router: the pages' connections to 127.0.0.1:1237 and
// [::1]:1237.
//
// Each accepted connection goes, by descriptor and without a byte read, to
// the vl40d of the account that owns the page's socket, as the kernel's
// socket diagnostics name it. A connection of an account without a vl40d,
// or whose owner cannot be found, is told so with a 503 and closed; one of
// an account whose vl40d is about to register (the router has just started,
// or that vl40d has just gone) first waits for it, unread, for a moment.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <string>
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

  // A page waiting for its account's registration, holding a place in
  // m_waiting that goes with it to its 503.
  struct HeldPage {
    int fd;
    int family;
    uid_t account;
    std::string peer;
    AwaitedAccounts::Clock::time_point arrived;
    AwaitedAccounts::Clock::time_point until;
  };

  void Wait(Listener& listener);
  void Accept(Listener& listener);
  void Route(int fd);
  // Hands `fd` to the account's vl40d: true when the page is dealt with
  // (handed over, or closed because its vl40d did not take it).
  bool HandOff(uid_t account, int fd);
  void Hold(HeldPage page);
  void Release(uid_t account);
  void ArmHeldTimer();
  void ExpireHeld();
  void AnswerUnavailable(int fd, int family, const Account& account, const std::string& peer);
  // The 503 for a page that holds a place in m_waiting already; its head is
  // read until `arrived` + kHeadTime at most.
  void Answer503(int fd, int family, const Account& account,
                 AwaitedAccounts::Clock::time_point arrived);
  void Log503(const Account& account, const std::string& peer);

  asio::io_context& m_io;
  Registrar& m_registrar;
  std::vector<std::unique_ptr<Listener>> m_listeners;
  // Shared with the connections that wait, which may outlive the front
  // while the loop winds down.
  std::shared_ptr<WaitingLimit> m_waiting;
  std::list<HeldPage> m_held;  // in the order they came
  asio::steady_timer m_held_timer;
  LogThrottle m_unavailable_log;
  LogThrottle m_hand_off_log;
  LogThrottle m_accept_log;
  bool m_told_netlink_unavailable = false;
  bool m_stopped = false;
};

}  // namespace router
