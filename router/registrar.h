// The Unix side of the router: users' vl40d register here, and the
// connections of their pages are handed to them.
//
// Every account may connect (the socket is 0666); the kernel names the
// account (SO_PEERCRED), so no one can register for another. A registrant
// costs the router one descriptor, and an account holds at most one.
//
// A registration is answered before the pages that need it: the front takes
// the queued registrations in before it turns a page of an account without
// one away. A connection that is gone before its answer costs an accept and
// nothing in the log, and the lines of registrations that come and go are
// throttled per account, so any account may connect and close in a loop.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "registry.h"
#include "unavailable.h"

namespace router {

class Registrar {
 public:
  // Takes the listening socket `listener` (SOCK_SEQPACKET, non-blocking).
  Registrar(asio::io_context& io, int listener);
  ~Registrar();

  void Start();
  // Closes the listener and every registration.
  void Stop();

  // Answers the registrations queued now (a bounded number), without
  // waiting: the front calls it before it turns a page away for want of one.
  void TakeQueued();

  // Runs (from the event loop, after the registration's answer) each time an
  // account registers.
  void OnRegistered(std::function<void(uid_t)> handler) { m_on_registered = std::move(handler); }

  // Until when a page of `account` arriving now waits for a registration
  // before its 503 (see AwaitedAccounts); nothing: answer it now.
  std::optional<AwaitedAccounts::Clock::time_point> WaitUntil(
      const Account& account, AwaitedAccounts::Clock::time_point now) {
    return m_awaited.WaitUntil(account, now);
  }

  enum class HandOffResult {
    kHandedOver,      // the account's vl40d holds the connection now
    kNoRegistration,  // the account has no vl40d registered (or no longer)
    kFailed,          // its vl40d did not take it (queue full, gone): `*error`
  };
  // Passes the connection `fd` to the account's vl40d without waiting. The
  // caller keeps `fd` and closes its copy in every case.
  HandOffResult HandOff(uid_t account, int fd, int* error);

  std::size_t registered() const { return m_registry.size(); }

 private:
  struct Registrant {
    Registrant(asio::io_context& io, int fd, uid_t account) : socket(io, fd), account(account) {}
    asio::posix::stream_descriptor socket;
    uid_t account;
  };

  void WaitForRegistrants();
  void AcceptRegistrants();
  // Accepts up to `max` queued registrations; false when accepting failed
  // for want of descriptors (a retry is armed).
  bool AcceptQueued(int max);
  void Admit(int fd);
  void WatchRegistrant(int fd);
  // Ends the registration on `fd`; `why` is logged (throttled), unless null.
  void Unregister(int fd, const char* why);
  void LogRegistration(uid_t account, const std::string& line);

  asio::io_context& m_io;
  asio::posix::stream_descriptor m_listener;
  asio::steady_timer m_retry;
  Registry m_registry;
  // Every live registration, by its descriptor (the Registry's id).
  std::map<int, std::unique_ptr<Registrant>> m_registrants;
  AwaitedAccounts m_awaited;
  std::function<void(uid_t)> m_on_registered;
  LogThrottle m_refusals;
  // "registered" and "unregistered" lines, a few per account and minute.
  LogThrottle m_registrations;
  LogThrottle m_accept_errors;
  bool m_waiting = false;      // a wait on the listener is outstanding
  bool m_backing_off = false;  // out of descriptors: the retry timer runs
  bool m_stopped = false;
};

}  // namespace router
