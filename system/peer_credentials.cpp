#include "peer_credentials.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace host {
namespace {

constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
// ::ffff:a.b.c.d: ten zero bytes, two 0xff, then the IPv4 address.
constexpr std::size_t kMappedPrefixBytes = 12;
constexpr unsigned char kMappedPrefix[kMappedPrefixBytes] = {0, 0, 0, 0, 0,    0,
                                                             0, 0, 0, 0, 0xff, 0xff};

// The kernel answers a diagnostics request within the send itself; the wait
// only bounds the event loop's stall should it ever not.
constexpr long kNetlinkReplyWaitUs = 200 * 1000;
// One answer is one inet_diag_msg without attributes: a page is ample.
constexpr std::size_t kNetlinkReplyBytes = 8192;

const char kProcNetTcp[] = "/proc/net/tcp";
const char kProcNetTcp6[] = "/proc/net/tcp6";

std::size_t AddressBytes(int family) { return family == AF_INET ? kIpv4Bytes : kIpv6Bytes; }

void Canonicalize(TcpEndpoint* endpoint) {
  if (endpoint->family != AF_INET6) return;
  if (std::memcmp(endpoint->address.data(), kMappedPrefix, kMappedPrefixBytes) != 0) return;
  std::array<unsigned char, 16> v4{};
  std::memcpy(v4.data(), endpoint->address.data() + kMappedPrefixBytes, kIpv4Bytes);
  endpoint->family = AF_INET;
  endpoint->address = v4;
}

bool IsValid(const TcpEndpoint& endpoint) {
  return endpoint.family == AF_INET || endpoint.family == AF_INET6;
}

// ---- netlink ---------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void FillSockId(const TcpEndpoint& source, const TcpEndpoint& destination, inet_diag_sockid* id) {
  id->idiag_sport = htons(source.port);
  id->idiag_dport = htons(destination.port);
  std::memcpy(id->idiag_src, source.address.data(), AddressBytes(source.family));
  std::memcpy(id->idiag_dst, destination.address.data(), AddressBytes(destination.family));
  id->idiag_if = 0;  // any interface: loopback sockets are bound to none
  id->idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// The kernel could in principle answer for another socket than asked (it
// looks up by the same four values, but the reply is what gets trusted):
// admit only the one asked about.
bool SameSocket(const inet_diag_msg& msg, const TcpEndpoint& source,
                const TcpEndpoint& destination) {
  TcpEndpoint own;
  own.family = msg.idiag_family;
  own.port = ntohs(msg.id.idiag_sport);
  TcpEndpoint far;
  far.family = msg.idiag_family;
  far.port = ntohs(msg.id.idiag_dport);
  if (!IsValid(own)) return false;
  std::memcpy(own.address.data(), msg.id.idiag_src, AddressBytes(own.family));
  std::memcpy(far.address.data(), msg.id.idiag_dst, AddressBytes(far.family));
  Canonicalize(&own);
  Canonicalize(&far);
  return own == source && far == destination;
}

}  // namespace

bool operator==(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.family == b.family && a.port == b.port && a.address == b.address;
}

bool TcpEndpointFromSockaddr(const sockaddr* address, std::size_t length, TcpEndpoint* out) {
  if (address == nullptr || length < sizeof(sa_family_t)) return false;
  TcpEndpoint endpoint;
  if (address->sa_family == AF_INET) {
    if (length < sizeof(sockaddr_in)) return false;
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    endpoint.family = AF_INET;
    endpoint.port = ntohs(in.sin_port);
    std::memcpy(endpoint.address.data(), &in.sin_addr, kIpv4Bytes);
  } else if (address->sa_family == AF_INET6) {
    if (length < sizeof(sockaddr_in6)) return false;
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    endpoint.family = AF_INET6;
    endpoint.port = ntohs(in6.sin6_port);
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, kIpv6Bytes);
    Canonicalize(&endpoint);
  } else {
    return false;
  }
  *out = endpoint;
  return true;
}

namespace {

using Kind = NetlinkAnswer::Kind;

NetlinkAnswer Unavailable(int error) { return {Kind::kUnavailable, 0, error}; }
NetlinkAnswer NoOwner() { return {Kind::kNoOwner, 0, 0}; }

constexpr std::uint32_t kLookupSequence = 1;
constexpr std::uint32_t kProbeSequence = 2;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest TcpDiagRequest(int family, std::uint16_t flags, std::uint32_t sequence) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = flags;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  return request;
}

// One request to the kernel and the datagram it answers with. 0 or an errno
// value: any failure here means netlink cannot be used, not that a socket is
// missing.
int Exchange(int fd, const DiagRequest& request, unsigned char* reply, std::size_t capacity,
             unsigned int* got) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(fd, &request, sizeof request, 0,
                              reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  if (sent < 0) return errno;
  if (sent != static_cast<ssize_t>(sizeof request)) return EIO;
  sockaddr_nl from{};
  socklen_t from_length = sizeof from;
  const ssize_t length =
      recvfrom(fd, reply, capacity, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (length < 0) return errno;  // EAGAIN: no answer within the wait
  // Only the kernel (port id 0) speaks for a socket's owner.
  if (length == 0 || from_length < sizeof from || from.nl_pid != 0) return EPROTO;
  *got = static_cast<unsigned int>(length);
  return 0;
}

// The errno value an NLMSG_ERROR message carries (0 is an acknowledgement).
int NetlinkError(const nlmsghdr* header) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
  nlmsgerr error;
  std::memcpy(&error, NLMSG_DATA(header), sizeof error);
  return -error.error;
}

// ENOENT answers both "no such socket" and "no TCP diagnostics in this
// kernel" (the module is missing). A dump that asks for sockets in no state
// at all costs the kernel nothing and tells the two apart: it ends cleanly
// only where TCP diagnostics exist.
bool KernelAnswersTcpDiagnostics(int fd, int family) {
  const DiagRequest probe =
      TcpDiagRequest(family, NLM_F_REQUEST | NLM_F_DUMP, kProbeSequence);  // idiag_states 0
  alignas(nlmsghdr) unsigned char reply[kNetlinkReplyBytes];
  unsigned int remaining = 0;
  if (Exchange(fd, probe, reply, sizeof reply, &remaining) != 0) return false;
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_seq != kProbeSequence) continue;
    return header->nlmsg_type == NLMSG_DONE;
  }
  return false;
}

}  // namespace

NetlinkAnswer AskNetlinkForTcpSocketOwner(const TcpEndpoint& source_in,
                                          const TcpEndpoint& destination_in) {
  TcpEndpoint source = source_in;
  TcpEndpoint destination = destination_in;
  Canonicalize(&source);
  Canonicalize(&destination);
  // No socket has such ends: nothing to ask anyone.
  if (!IsValid(source) || source.family != destination.family) return NoOwner();

  Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Unavailable(errno);
  timeval wait{};
  wait.tv_usec = kNetlinkReplyWaitUs;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return Unavailable(errno);
  }

  // No NLM_F_DUMP: an exact lookup by the socket's four values.
  DiagRequest request = TcpDiagRequest(source.family, NLM_F_REQUEST, kLookupSequence);
  request.body.idiag_states = ~0U;
  FillSockId(source, destination, &request.body.id);

  alignas(nlmsghdr) unsigned char reply[kNetlinkReplyBytes];
  unsigned int remaining = 0;
  if (const int error = Exchange(fd.get(), request, reply, sizeof reply, &remaining)) {
    return Unavailable(error);
  }
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_seq != kLookupSequence) continue;
    if (header->nlmsg_type == NLMSG_DONE) return NoOwner();
    if (header->nlmsg_type == NLMSG_ERROR) {
      const int error = NetlinkError(header);
      if (error == ENOENT && KernelAnswersTcpDiagnostics(fd.get(), source.family)) {
        return NoOwner();
      }
      return Unavailable(error == 0 ? EPROTO : error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Unavailable(EPROTO);
    inet_diag_msg msg;
    std::memcpy(&msg, NLMSG_DATA(header), sizeof msg);
    // An answer about another socket than the one asked: the kernel has none
    // with these ends.
    if (!SameSocket(msg, source, destination)) return NoOwner();
    // A socket no process holds (time-wait, orphaned) reports uid 0.
    if (msg.idiag_inode == 0) return NoOwner();
    return {Kind::kOwner, static_cast<uid_t>(msg.idiag_uid), 0, msg.idiag_inode};
  }
  return Unavailable(EPROTO);
}

std::optional<uid_t> FindTcpSocketOwnerByNetlink(const TcpEndpoint& source,
                                                 const TcpEndpoint& destination) {
  const NetlinkAnswer answer = AskNetlinkForTcpSocketOwner(source, destination);
  if (answer.kind != Kind::kOwner) return std::nullopt;
  return answer.uid;
}

// ---- /proc/net/tcp ---------------------------------------------------------

namespace {

constexpr std::size_t kHexWordDigits = 8;
constexpr std::size_t kHexPortDigits = 4;
// sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode.
constexpr std::size_t kLocalField = 1;
constexpr std::size_t kRemoteField = 2;
constexpr std::size_t kStateField = 3;
constexpr std::size_t kUidField = 7;
constexpr std::size_t kInodeField = 9;
constexpr std::size_t kFieldsNeeded = kInodeField + 1;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Exactly `text.size()` hex digits, no sign or prefix, into an unsigned.
template <typename Unsigned>
bool ParseHex(std::string_view text, Unsigned* value) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), IsHexDigit)) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

template <typename Unsigned>
bool ParseDecimal(std::string_view text, Unsigned* value) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "0100007F:04D2" or 32 hex digits, a colon and the port.
bool ParseProcAddress(std::string_view text, TcpEndpoint* endpoint) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.size() != kHexPortDigits || !ParseHex(port, &endpoint->port)) return false;

  std::size_t bytes = 0;
  if (address.size() == 2 * kIpv4Bytes) {
    endpoint->family = AF_INET;
    bytes = kIpv4Bytes;
  } else if (address.size() == 2 * kIpv6Bytes) {
    endpoint->family = AF_INET6;
    bytes = kIpv6Bytes;
  } else {
    return false;
  }
  endpoint->address.fill(0);
  // Each word was printed from the address's bytes read as a native integer:
  // storing the number back natively restores the bytes.
  for (std::size_t word = 0; word * 4 < bytes; ++word) {
    std::uint32_t value = 0;
    if (!ParseHex(address.substr(word * kHexWordDigits, kHexWordDigits), &value)) return false;
    std::memcpy(endpoint->address.data() + word * 4, &value, sizeof value);
  }
  Canonicalize(endpoint);
  return true;
}

}  // namespace

bool ParseProcNetTcpRow(std::string_view line, ProcNetTcpRow* row) {
  std::string_view fields[kFieldsNeeded];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < kFieldsNeeded) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    fields[count++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (count < kFieldsNeeded) return false;
  // The slot number ends in a colon; the header's "sl" does not.
  const std::string_view slot = fields[0];
  unsigned long slot_number = 0;
  if (slot.size() < 2 || slot.back() != ':' ||
      !ParseDecimal(slot.substr(0, slot.size() - 1), &slot_number)) {
    return false;
  }

  ProcNetTcpRow parsed;
  if (!ParseProcAddress(fields[kLocalField], &parsed.local) ||
      !ParseProcAddress(fields[kRemoteField], &parsed.remote)) {
    return false;
  }
  std::uint32_t uid = 0;
  if (fields[kStateField].size() != 2 || !ParseHex(fields[kStateField], &parsed.state) ||
      !ParseDecimal(fields[kUidField], &uid) || !ParseDecimal(fields[kInodeField], &parsed.inode)) {
    return false;
  }
  parsed.uid = static_cast<uid_t>(uid);
  *row = parsed;
  return true;
}

namespace {

std::optional<ProcNetTcpRow> FindRowInProcTable(std::istream& table, const TcpEndpoint& source_in,
                                                const TcpEndpoint& destination_in) {
  TcpEndpoint source = source_in;
  TcpEndpoint destination = destination_in;
  Canonicalize(&source);
  Canonicalize(&destination);
  if (!IsValid(source) || !IsValid(destination)) return std::nullopt;
  std::string line;
  while (std::getline(table, line)) {
    ProcNetTcpRow row;
    if (!ParseProcNetTcpRow(line, &row)) continue;
    if (row.local != source || row.remote != destination) continue;
    // A socket no process holds (time-wait, orphaned) shows uid 0.
    if (row.inode == 0) continue;
    return row;
  }
  return std::nullopt;
}

std::optional<ProcNetTcpRow> FindRowInProcTables(const TcpEndpoint& source,
                                                 const TcpEndpoint& destination) {
  // An IPv6 socket talking IPv4 sits in tcp6 with mapped addresses, which the
  // parser reads back as IPv4: look in both tables whatever the family.
  for (const char* path : {kProcNetTcp, kProcNetTcp6}) {
    std::ifstream table(path);
    if (!table) continue;
    if (auto row = FindRowInProcTable(table, source, destination)) return row;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> FindTcpSocketOwnerInProcTable(std::istream& table, const TcpEndpoint& source,
                                                   const TcpEndpoint& destination) {
  const auto row = FindRowInProcTable(table, source, destination);
  if (!row) return std::nullopt;
  return row->uid;
}

std::optional<uid_t> FindTcpSocketOwnerInProcTables(const TcpEndpoint& source,
                                                    const TcpEndpoint& destination) {
  const auto row = FindRowInProcTables(source, destination);
  if (!row) return std::nullopt;
  return row->uid;
}

TcpSocketOwner LookUpTcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination) {
  const NetlinkAnswer answer = AskNetlinkForTcpSocketOwner(source, destination);
  switch (answer.kind) {
    case NetlinkAnswer::Kind::kOwner:
      return {answer.uid, 0};
    case NetlinkAnswer::Kind::kNoOwner:
      return {std::nullopt, 0};
    case NetlinkAnswer::Kind::kUnavailable:
      break;
  }
  return {FindTcpSocketOwnerInProcTables(source, destination), answer.error};
}

std::optional<uid_t> FindTcpSocketOwner(const TcpEndpoint& source, const TcpEndpoint& destination) {
  return LookUpTcpSocketOwner(source, destination).uid;
}

namespace {

// The socket with these ends, by either way of asking.
std::optional<SocketId> FindSocket(const TcpEndpoint& source, const TcpEndpoint& destination) {
  const NetlinkAnswer answer = AskNetlinkForTcpSocketOwner(source, destination);
  switch (answer.kind) {
    case NetlinkAnswer::Kind::kOwner:
      return SocketId{answer.uid, answer.inode};
    case NetlinkAnswer::Kind::kNoOwner:
      return std::nullopt;
    case NetlinkAnswer::Kind::kUnavailable:
      break;
  }
  const auto row = FindRowInProcTables(source, destination);
  if (!row) return std::nullopt;
  return SocketId{row->uid, row->inode};
}

void AddOnce(std::vector<uid_t>* accounts, uid_t uid) {
  if (std::find(accounts->begin(), accounts->end(), uid) == accounts->end()) {
    accounts->push_back(uid);
  }
}

bool IsProcessFolder(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The real and effective ids of a process, from its status file (readable
// for every process, unlike its descriptors).
bool ProcessAccounts(const std::string& folder, uid_t* real, uid_t* effective) {
  std::ifstream status(folder + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long r = 0;
    unsigned long e = 0;
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &r, &e) != 2) return false;
    *real = static_cast<uid_t>(r);
    *effective = static_cast<uid_t>(e);
    return true;
  }
  return false;
}

}  // namespace

std::optional<SocketId> FindListener(const TcpEndpoint& address) {
  TcpEndpoint wildcard;
  wildcard.family = address.family;
  wildcard.port = address.port;
  TcpEndpoint dual_stack;
  dual_stack.family = AF_INET6;
  dual_stack.port = address.port;
  // A listener has no far end: the kernel files it under its own address and
  // port alone, so it is asked for with the far end 0.0.0.0:0 (or [::]:0).
  // The most specific listener takes the connection: the address itself,
  // then the wildcard of its family, then for IPv4 a dual-stack [::].
  TcpEndpoint nowhere;
  nowhere.family = address.family;
  if (auto found = FindSocket(address, nowhere)) return found;
  if (auto found = FindSocket(wildcard, nowhere)) return found;
  if (address.family != AF_INET) return std::nullopt;
  TcpEndpoint nowhere6;
  nowhere6.family = AF_INET6;
  return FindSocket(dual_stack, nowhere6);
}

std::optional<uid_t> FindListenerOwner(const TcpEndpoint& address) {
  const auto found = FindListener(address);
  if (!found) return std::nullopt;
  return found->uid;
}

std::optional<uid_t> FindLoopbackListenerOwner(std::uint16_t port) {
  TcpEndpoint loopback;
  loopback.family = AF_INET;
  loopback.port = port;
  const std::uint32_t address = htonl(INADDR_LOOPBACK);
  std::memcpy(loopback.address.data(), &address, sizeof address);
  return FindListenerOwner(loopback);
}

SocketHolders FindSocketHolders(std::uint64_t inode, const char* proc) {
  SocketHolders holders;
  DIR* processes = opendir(proc);
  if (processes == nullptr) {
    holders.complete = false;
    return holders;
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool saw_init = false;
  while (dirent* entry = readdir(processes)) {
    if (!IsProcessFolder(entry->d_name)) continue;
    if (std::strcmp(entry->d_name, "1") == 0) saw_init = true;
    const std::string folder = std::string(proc) + "/" + entry->d_name;
    uid_t real = 0;
    uid_t effective = 0;
    // Ended meanwhile: it holds nothing any more.
    if (!ProcessAccounts(folder, &real, &effective)) continue;
    const std::string fds = folder + "/fd";
    DIR* descriptors = opendir(fds.c_str());
    if (descriptors == nullptr) {
      if (errno == ENOENT) continue;
      AddOnce(&holders.unseen, real);
      AddOnce(&holders.unseen, effective);
      continue;
    }
    char target[64];
    while (dirent* fd = readdir(descriptors)) {
      if (fd->d_name[0] == '.') continue;
      const std::string link = fds + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (wanted != target) continue;
      AddOnce(&holders.accounts, real);
      AddOnce(&holders.accounts, effective);
      break;
    }
    closedir(descriptors);
  }
  closedir(processes);
  // Every process list has the service manager: where it is missing, other
  // accounts' processes are hidden from this one.
  if (!saw_init) holders.complete = false;
  return holders;
}

}  // namespace host
