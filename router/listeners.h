// The router's three listening sockets: 127.0.0.1:1237 and [::1]:1237 for the
// pages, and the Unix socket its users' vl40d register on.
//
// Under the service manager they come from socket activation, so the port is
// held from boot and through restarts of the router. Started by hand the
// router binds them itself.
#pragma once

#include <string>
#include <vector>

namespace router {

struct Listeners {
  std::vector<int> tcp;  // listening TCP sockets, non-blocking
  int registrants = -1;  // the listening SOCK_SEQPACKET Unix socket, non-blocking
  // Where the registrants' socket is, as bound (the service manager's
  // socket may lie elsewhere than VL40D_ROUTER_SOCKET says).
  std::string registrants_path;
  // The socket file this process created (bound by hand), removed on a stop;
  // empty under socket activation, where the file is the manager's.
  std::string created_path;
};

// The exit status when another process holds the port: a restart would not
// free it. Any other failure to start ends with status 1.
constexpr int kExitPortHeld = 3;

// Takes the sockets the service manager passed (LISTEN_FDS) in any order,
// identified by their kind; without any, binds them here at `socket_path`.
// On failure returns the exit status and a line for standard error in
// `*error`; 0 on success.
int OpenListeners(const std::string& socket_path, Listeners* out, std::string* error);

}  // namespace router
