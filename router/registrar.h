// The Unix side of the router: users' vl40d register here, and the
// connections of their pages are handed to them.
//
// Every account may connect (the socket is 0666); the kernel names the
// account (SO_PEERCRED), so no one can register for another. A registrant
// costs the router one descriptor, and an account holds at most one.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>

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

  enum class HandOffResult {
    kHandedOver,      // the account's vl40d holds the connection now
    kNoRegistration,  // the account has no vl40d registered (or no longer)
    kFailed,          // its vl40d did not take it (queue full, gone): `*error`
  };
  // Passes the connection `fd` to the account's vl40d without waiting. The
  // caller keeps `fd` and closes its copy in every case.
  HandOffResult HandOff(uid_t account, int fd, int* error);

  std::size_t registered() const { return registry_.size(); }

 private:
  struct Registrant {
    Registrant(asio::io_context& io, int fd, uid_t account) : socket(io, fd), account(account) {}
    asio::posix::stream_descriptor socket;
    uid_t account;
  };

  void WaitForRegistrants();
  void AcceptRegistrants();
  void Admit(int fd);
  void WatchRegistrant(int fd);
  void Unregister(int fd, const char* why);

  asio::io_context& io_;
  asio::posix::stream_descriptor listener_;
  asio::steady_timer retry_;
  Registry registry_;
  // Every live registration, by its descriptor (the Registry's id).
  std::map<int, std::unique_ptr<Registrant>> registrants_;
  LogThrottle refusals_;
  LogThrottle accept_errors_;
  bool stopped_ = false;
};

}  // namespace router
