// Whether a page from loopback (localhost, 127.0.0.1, [::1]) is this
// account's own.
//
// Loopback is every account's: any account on the machine can serve a page
// there, and a page it serves could use this account's token. A loopback
// page is admitted only when the accounts behind the listening socket on its
// port may use the token: the account that created the socket, and, for a
// socket root created (root binds a port and hands it to another account's
// server, or a server binds and then changes its account), every process
// holding it. The site gate and vl40-token both judge by this one class.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "site_settings.h"

namespace host {

class LoopbackServers {
 public:
  using Clock = std::chrono::steady_clock;
  // How long who holds a root-made socket is taken as known: finding out
  // reads every process's descriptors, too much for every page's handshake.
  static constexpr std::chrono::seconds kHoldersKept{2};

  // `settings` (the admitted accounts) must outlive this object.
  explicit LoopbackServers(const SiteSettings& settings);

  // True when `origin` (a normalised loopback origin) is served, and only by
  // accounts that may use this account's token (IsUserAllowed) or root. False
  // with a sentence in `why` otherwise: nothing listens on its port, another
  // account serves it, or a socket root made is (or, as far as this account
  // can see, may be) held by a process of another account.
  bool Admitted(const std::string& origin, std::string* why);

 private:
  struct Holders {
    Clock::time_point seen;
    bool admitted = false;
    std::string why;
  };
  // The judgement of a socket root made, by its inode.
  const Holders& RootSocket(std::uint64_t inode);

  const SiteSettings& m_settings;
  std::map<std::uint64_t, Holders> m_root_sockets;
};

}  // namespace host
