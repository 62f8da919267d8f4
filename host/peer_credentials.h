// Which local account owns the far end of a TCP connection.
//
// The service listens on loopback, where every account on the machine can
// connect; TCP carries no credentials of its own, but both ends of a loopback
// connection live in this kernel, which knows who created each socket. The
// kernel is asked through socket diagnostics (netlink); the socket tables in
// /proc/net stand in when that interface gives no answer.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace host {

// One end of a TCP connection.
struct TcpEndpoint {
  int family = 0;  // AF_INET or AF_INET6
  // Network byte order; AF_INET uses the first four bytes and keeps the rest zero.
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;  // host byte order
};

bool operator==(const TcpEndpoint& a, const TcpEndpoint& b);
inline bool operator!=(const TcpEndpoint& a, const TcpEndpoint& b) { return !(a == b); }

// Fills `out` from a socket address as getsockname/getpeername (or an asio
// endpoint's data()/size()) give it. An IPv4-mapped IPv6 address becomes the
// IPv4 address it carries, so the two spellings of one connection compare
// equal. False for any other family or a length too short for the family.
bool TcpEndpointFromSockaddr(const sockaddr* address, std::size_t length, TcpEndpoint* out);

// The uid that owns the socket whose own end is `source` and whose far end is
// `destination`. Nothing when no such socket is found, or when it is no longer
// held by any process (time-wait, or closed by its owner): such a socket
// reports no real owner (the kernel shows uid 0), and a peer that has let go
// of its socket has no business being admitted.
std::optional<uid_t> FindTcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination);

// The owner of the peer's socket of a connection we accepted: its own end is
// our remote end, and its far end is our local end.
inline std::optional<uid_t> FindPeerUid(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return FindTcpSocketOwner(remote, local);
}

// The two ways FindTcpSocketOwner asks, each on its own (it tries them in
// this order).
std::optional<uid_t> FindTcpSocketOwnerByNetlink(const TcpEndpoint& source,
                                                 const TcpEndpoint& destination);
std::optional<uid_t> FindTcpSocketOwnerInProcTables(const TcpEndpoint& source,
                                                    const TcpEndpoint& destination);

// One row of /proc/net/tcp or /proc/net/tcp6: the kernel prints each 32-bit
// word of an address as a hex number in the machine's own byte order, ports
// in hex, the uid and inode in decimal. Addresses are canonical as for
// TcpEndpointFromSockaddr.
struct ProcNetTcpRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket
};

// False for the header row and for any row that is cut short or malformed.
bool ParseProcNetTcpRow(std::string_view line, ProcNetTcpRow* row);

// Scans a whole table (either file, header included) for the socket as
// FindTcpSocketOwner describes it.
std::optional<uid_t> FindTcpSocketOwnerInProcTable(std::istream& table, const TcpEndpoint& source,
                                                   const TcpEndpoint& destination);

}  // namespace host
