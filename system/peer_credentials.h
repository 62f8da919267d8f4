// The system/ room, the ground floor: what the service's programs (vl40d,
// vl40d-router, vl40-token) share with the kernel and with each other. Who
// owns a socket, who listens on a port and which processes hold a socket
// (this header); accounts' names (accounts.h); processes' names and accounts
// (processes.h); the port and the exit status for a held port
// (service_port.h); log text made printable and lines in the journal's form,
// with the endpoint's log type built on them (log_text.h, journal_line.h,
// printable_log.h); and what travels between vl40d-router and a user's vl40d
// (router_wire.h). It includes no other room: every room above may build on
// it. Its units are in namespace host, as the service's own code
// (router_wire.h keeps the router's namespace), so no caller had to change.
//
// Which local account owns the far end of a TCP connection.
//
// The service listens on loopback, where every account on the machine can
// connect; TCP carries no credentials of its own, but both ends of a loopback
// connection live in this kernel, which knows who created each socket. The
// kernel is asked through socket diagnostics (netlink), whose answer is
// final; the socket tables in /proc/net stand in only when that interface
// cannot be used at all (a sandbox that forbids netlink sockets, a kernel
// without TCP diagnostics). Reading the tables costs time in proportion to
// every TCP socket on the machine, so it is never done just to be sure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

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

// FindTcpSocketOwner's answer and the way it was found.
struct TcpSocketOwner {
  std::optional<uid_t> uid;
  // Nonzero (an errno value) when socket diagnostics could not be asked and
  // the /proc/net tables were read in their place.
  int netlink_error = 0;
};
TcpSocketOwner LookUpTcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination);

// The owner of the peer's socket of a connection we accepted: its own end is
// our remote end, and its far end is our local end.
inline TcpSocketOwner LookUpPeer(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return LookUpTcpSocketOwner(remote, local);
}
inline std::optional<uid_t> FindPeerUid(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return LookUpPeer(local, remote).uid;
}

// The account whose listening socket takes a connection to `address` (its
// port included): a listener bound to that address itself, else one on the
// wildcard address of its family, else, for IPv4, a dual-stack one on [::].
// Nothing when no process listens there.
std::optional<uid_t> FindListenerOwner(const TcpEndpoint& address);

// The account whose listening socket keeps 127.0.0.1:port from us: a
// listener on 127.0.0.1 itself, on 0.0.0.0, or on [::] (which takes IPv4 as
// well), as the kernel's socket diagnostics or /proc/net/tcp{,6} show it.
// Nothing when no process holds such a listener.
std::optional<uid_t> FindLoopbackListenerOwner(std::uint16_t port);

// A socket as the kernel files it: the account that created it, and its
// inode, by which the processes holding it can be found.
struct SocketId {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
// FindListenerOwner's listener with its inode.
std::optional<SocketId> FindListener(const TcpEndpoint& address);

// Who holds a socket, as far as this process can see: a socket created by
// one account can be handed to processes of any other (root binds a port
// and passes it on; a process changes its account after binding).
struct SocketHolders {
  // The accounts (real and effective ids) of the processes seen holding it.
  std::vector<uid_t> accounts;
  // The accounts of the processes whose descriptors this process may not
  // read: each may hold it too, for all anyone here can tell.
  std::vector<uid_t> unseen;
  // False when not every process could even be listed (/proc mounted with
  // hidepid, or unreadable): the lists above are then no answer.
  bool complete = true;
};
// Scans every process's descriptors under `proc` (normally /proc) for the
// socket with this inode. Each account appears once in each list. Costs time
// in proportion to every descriptor of every process: callers cache it.
SocketHolders FindSocketHolders(std::uint64_t inode, const char* proc = "/proc");

// What socket diagnostics said about one socket.
struct NetlinkAnswer {
  enum class Kind {
    kOwner,    // a process holds the socket, and `uid` created it
    kNoOwner,  // final: no such socket, or no process holds it any more
    // The kernel could not be asked, or gave no usable answer: `error` (an
    // errno value) says why. Only this sends a lookup to the /proc tables.
    kUnavailable,
  };
  Kind kind = Kind::kUnavailable;
  uid_t uid = 0;
  int error = 0;
  std::uint64_t inode = 0;  // with kOwner
};
NetlinkAnswer AskNetlinkForTcpSocketOwner(const TcpEndpoint& source,
                                          const TcpEndpoint& destination);

// The two ways FindTcpSocketOwner asks, each on its own, as plain answers:
// nothing for anything but a found owner.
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
