// What travels between vl40d-router and a user's vl40d over the router
// socket. Both programs include this header, so the two sides cannot drift.
//
// The socket is AF_UNIX, SOCK_SEQPACKET: message boundaries hold, so one
// message carries one descriptor and a reader never sees half a message.
//
//   vl40d connects and sends nothing. The router learns its account from
//   SO_PEERCRED when it accepts the connection.
//   Accepted: the router sends kRegistered (one byte, no descriptor) first.
//   Refused (the account already has a registration that lives): the router
//   closes the connection without sending anything. The first registration
//   stays, so two copies that both reconnect cannot take it from each other
//   in turns.
//   Then, for each TCP connection of that account's pages: kConnection, one
//   byte carrying exactly one descriptor (SCM_RIGHTS), the accepted socket,
//   untouched: not a byte of it has been read.
//   A registration ends when its connection ends; the router never queues a
//   descriptor for a vl40d that does not read: that page's connection is
//   closed instead.
#pragma once

#include <cstdlib>
#include <string>

namespace router {

constexpr char kDefaultSocketPath[] = "/run/vl40d/router.sock";
// Overrides kDefaultSocketPath (tests run a router of their own).
constexpr char kSocketPathVariable[] = "VL40D_ROUTER_SOCKET";

constexpr char kRegistered = 'R';
constexpr char kConnection = 'C';

// The router socket's path: kSocketPathVariable when set and not empty, else
// kDefaultSocketPath.
inline std::string SocketPath() {
  const char* path = std::getenv(kSocketPathVariable);
  return path != nullptr && *path != '\0' ? path : kDefaultSocketPath;
}

}  // namespace router
