/*
 * Decides whether the server behind a loopback origin's port runs under accounts the site settings
 * admit. Admitted splits the origin, finds the listening socket on each address the host can mean,
 * and checks the uid that created it. A socket created by root goes on to RootSocket, which judges
 * the accounts holding it and keeps that verdict by inode in m_root_sockets for a short while.
 */
#include "loopback_origin.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "accounts.h"
#include "peer_credentials.h"

namespace host {
namespace {

// Sockets whose holders are remembered at once; a page can name any port.
constexpr std::size_t kMaxRootSockets = 64;

TcpEndpoint Listener(int family, const void* address, std::uint16_t port) {
  TcpEndpoint e;
  e.family = family;
  e.port = port;
  std::memcpy(e.address.data(), address, family == AF_INET ? 4 : 16);
  return e;
}

// The host and port of a normalised http(s) origin.
void SplitOrigin(const std::string& origin, std::string* host, std::uint16_t* port) {
  const auto sep = origin.find("://");
  const std::string authority = origin.substr(sep + 3);
  const auto colon = authority.rfind(':');
  // The last colon starts a port only when no "]" follows it: "[::1]" has no port, while
  // "[::1]:8080" splits into "[::1]" and 8080.
  const bool has_port =
      colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  *host = has_port ? authority.substr(0, colon) : authority;
  if (has_port) {
    *port = static_cast<std::uint16_t>(std::strtoul(authority.c_str() + colon + 1, nullptr, 10));
  } else {
    *port = origin.compare(0, 8, "https://") == 0 ? 443 : 80;
  }
}

}  // namespace

LoopbackServers::LoopbackServers(const SiteSettings& settings) : m_settings(settings) {}

bool LoopbackServers::Admitted(const std::string& origin, std::string* why) {
  std::string host;
  std::uint16_t port = 0;
  SplitOrigin(origin, &host, &port);
  const std::uint32_t v4 = htonl(INADDR_LOOPBACK);
  const in6_addr v6 = IN6ADDR_LOOPBACK_INIT;
  // localhost is either address: the browser may reach whichever listens.
  std::vector<TcpEndpoint> addresses;
  if (host != "[::1]") addresses.push_back(Listener(AF_INET, &v4, port));
  if (host != "127.0.0.1") addresses.push_back(Listener(AF_INET6, &v6, port));
  bool served = false;
  for (const TcpEndpoint& address : addresses) {
    const std::optional<SocketId> listener = FindListener(address);
    // For localhost a listener on one of the two addresses is enough, but each listener found must
    // pass: an admitted IPv4 server does not cover for another account's IPv6 one.
    if (!listener) continue;
    served = true;
    if (listener->uid == 0) {
      // This reference points into m_root_sockets, which a later RootSocket call may clear, so the
      // reason is copied out within the same pass.
      const Holders& holders = RootSocket(listener->inode);
      if (!holders.admitted) {
        *why = holders.why;
        return false;
      }
    } else if (!IsUserAllowed(m_settings, listener->uid)) {
      *why = "it is served by " + DescribeUser(listener->uid) +
             ", an account that may not use this account's token";
      return false;
    }
  }
  if (!served) {
    *why = "nothing on this computer serves it (no listener on port " + std::to_string(port) + ")";
    return false;
  }
  return true;
}

const LoopbackServers::Holders& LoopbackServers::RootSocket(std::uint64_t inode) {
  const auto now = Clock::now();
  const auto known = m_root_sockets.find(inode);
  if (known != m_root_sockets.end() && now - known->second.seen < kHoldersKept) {
    return known->second;
  }
  // Emptying the whole map costs only fresh lookups. It has to come before the insertion below,
  // whose reference must stay valid until the caller has read it.
  if (m_root_sockets.size() >= kMaxRootSockets) m_root_sockets.clear();
  Holders& judged = m_root_sockets[inode];
  // Refusals are kept as well as admissions, and their age counts from before the lookup began.
  judged = Holders{now, true, std::string()};
  const SocketHolders holders = FindSocketHolders(inode);
  const auto other = [this](uid_t uid) { return uid != 0 && !IsUserAllowed(m_settings, uid); };
  if (!holders.complete) {
    judged.admitted = false;
    judged.why =
        "it listens on a socket root made, and this account cannot see every process that "
        "could hold it (/proc hides other accounts' processes)";
    return judged;
  }
  for (const uid_t uid : holders.accounts) {
    if (!other(uid)) continue;
    judged.admitted = false;
    judged.why = "it is served by " + DescribeUser(uid) +
                 " through a socket root made, an account that may not use this account's token";
    return judged;
  }
  // An account that merely may hold the socket refuses it too. Root and admitted accounts are
  // skipped, so a list of only those leaves the verdict at admitted.
  for (const uid_t uid : holders.unseen) {
    if (!other(uid)) continue;
    // Root hands such sockets to other accounts' servers; whose processes
    // hold it, only root can see.
    judged.admitted = false;
    judged.why = "it listens on a socket root made, which a process of " + DescribeUser(uid) +
                 " may hold: this account cannot see which processes hold it";
    return judged;
  }
  return judged;
}

}  // namespace host
