// The owner of a loopback peer's socket decides whether it may use the token:
// a wrong answer admits another account, so both the table parser and the
// live lookups are checked against sockets whose owner the test knows.
#include "peer_credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using host::ProcNetTcpRow;
using host::TcpEndpoint;

constexpr uid_t kOtherUid = 65534;
constexpr std::uint16_t kServicePort = 1237;
constexpr std::uint16_t kClientPort = 50000;

TcpEndpoint V4(const char* text, std::uint16_t port) {
  TcpEndpoint e;
  e.family = AF_INET;
  e.port = port;
  inet_pton(AF_INET, text, e.address.data());
  return e;
}

TcpEndpoint V6(const char* text, std::uint16_t port) {
  TcpEndpoint e;
  e.family = AF_INET6;
  e.port = port;
  inet_pton(AF_INET6, text, e.address.data());
  return e;
}

// The kernel prints each address word from the machine's own byte order; the
// literal rows below are what a little-endian machine shows.
bool LittleEndian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

// ---- one row -----------------------------------------------------------------

const char kPeerRow[] =
    "   3: 0100007F:C350 0100007F:04D5 01 00000000:00000000 00:00000000 00000000  1000"
    "        0 23456 1 0000000000000000 20 4 30 10 -1";

std::string CutBefore(const std::string& row, const char* field) {
  return row.substr(0, row.find(field));
}

std::string WithByte(std::string row, std::size_t at, char byte) {
  row.at(at) = byte;
  return row;
}

struct RowCase {
  const char* name;
  std::string line;
  bool parses;
  TcpEndpoint local;
  TcpEndpoint remote;
  uid_t uid;
  std::uint64_t inode;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class ProcRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ProcRowTest, ParsesOnlyWholeRows) {
  if (!LittleEndian()) GTEST_SKIP() << "rows are written as a little-endian kernel prints them";
  const RowCase& c = GetParam();
  ProcNetTcpRow row;
  ASSERT_EQ(host::ParseProcNetTcpRow(c.line, &row), c.parses);
  if (!c.parses) return;
  EXPECT_EQ(row.local, c.local);
  EXPECT_EQ(row.remote, c.remote);
  EXPECT_EQ(row.uid, c.uid);
  EXPECT_EQ(row.inode, c.inode);
}

const TcpEndpoint kNone;

INSTANTIATE_TEST_SUITE_P(
    Rows, ProcRowTest,
    ::testing::Values(
        RowCase{"ipv4", kPeerRow, true, V4("127.0.0.1", kClientPort), V4("127.0.0.1", kServicePort),
                1000, 23456},
        RowCase{"ipv4_other_address",
                "  12: 0101A8C0:0016 6401A8C0:D431 01 00000000:00000000 02:0009F5C2 00000000"
                "     0        0 777 2 0000000000000000 20 4 1 10 -1",
                true, V4("192.168.1.1", 22), V4("192.168.1.100", 54321), 0, 777},
        RowCase{"tcp6_v4_mapped_reads_as_ipv4",
                "   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:04D5"
                " 01 00000000:00000000 00:00000000 00000000 65534        0 4242 1 0 20 4 30 10 -1",
                true, V4("127.0.0.1", kClientPort), V4("127.0.0.1", kServicePort), 65534, 4242},
        RowCase{"tcp6_loopback",
                "   1: 00000000000000000000000001000000:C350 00000000000000000000000001000000:04D5"
                " 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 0 20 4 30 10 -1",
                true, V6("::1", kClientPort), V6("::1", kServicePort), 1000, 99},
        RowCase{"time_wait_has_no_inode",
                "   4: 0100007F:C351 0100007F:04D5 06 00000000:00000000 03:00001745 00000000"
                "     0        0 0 3 0000000000000000",
                true, V4("127.0.0.1", kClientPort + 1), V4("127.0.0.1", kServicePort), 0, 0},
        RowCase{"header",
                "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                "   uid  timeout inode",
                false, kNone, kNone, 0, 0},
        RowCase{"empty", "", false, kNone, kNone, 0, 0},
        RowCase{"cut_after_remote", "   3: 0100007F:C350 0100007F:04D5", false, kNone, kNone, 0, 0},
        RowCase{"cut_before_inode", CutBefore(kPeerRow, " 23456"), false, kNone, kNone, 0, 0},
        RowCase{"cut_in_address", "   3: 0100007F:C3", false, kNone, kNone, 0, 0},
        RowCase{"address_not_hex", "   3: 0100007G:C350 0100007F:04D5 01 0:0 00:0 0  1000 0 23456",
                false, kNone, kNone, 0, 0},
        RowCase{"address_odd_length",
                "   3: 0100007F00:C350 0100007F:04D5 01 0:0 00:0 0  1000 0 23456", false, kNone,
                kNone, 0, 0},
        RowCase{"port_too_long", "   3: 0100007F:C3500 0100007F:04D5 01 0:0 00:0 0  1000 0 23456",
                false, kNone, kNone, 0, 0},
        RowCase{"no_port", "   3: 0100007F 0100007F:04D5 01 0:0 00:0 0  1000 0 23456", false, kNone,
                kNone, 0, 0},
        RowCase{"uid_negative", "   3: 0100007F:C350 0100007F:04D5 01 0:0 00:0 0  -1 0 23456",
                false, kNone, kNone, 0, 0},
        RowCase{"uid_overflows",
                "   3: 0100007F:C350 0100007F:04D5 01 0:0 00:0 0  4294967296 0 23456", false, kNone,
                kNone, 0, 0},
        RowCase{"uid_not_a_number", "   3: 0100007F:C350 0100007F:04D5 01 0:0 00:0 0  1e3 0 23456",
                false, kNone, kNone, 0, 0},
        RowCase{"inode_not_a_number",
                "   3: 0100007F:C350 0100007F:04D5 01 0:0 00:0 0  1000 0 0x10", false, kNone, kNone,
                0, 0},
        RowCase{"slot_without_colon",
                "   3 0100007F:C350 0100007F:04D5 01 0:0 00:0 0  1000 0 23456", false, kNone, kNone,
                0, 0},
        RowCase{"nul_in_address", WithByte(kPeerRow, 10, '\0'), false, kNone, kNone, 0, 0}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

// ---- a whole table -----------------------------------------------------------

// Our own accepted socket and the peer's socket are both in the table, in
// opposite directions; a closed earlier connection lingers in time-wait.
const char kTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout"
    " inode\n"
    "   0: 0100007F:04D5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0"
    " 1000 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:04D5 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0"
    " 2000 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:C351 0100007F:04D5 06 00000000:00000000 03:00001745 00000000     0        0"
    " 0 3 0000000000000000\n"
    "   3: 0100007F:C35\n"
    "   4: 0100007F:C350 0100007F:04D5 01 00000000:00000000 00:00000000 00000000  1000        0"
    " 3000 1 0000000000000000 20 4 30 10 -1\n";

struct TableCase {
  const char* name;
  TcpEndpoint source;
  TcpEndpoint destination;
  std::optional<uid_t> owner;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ProcTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ProcTableTest, FindsExactlyTheSocketAsked) {
  if (!LittleEndian()) GTEST_SKIP() << "rows are written as a little-endian kernel prints them";
  std::istringstream table(kTable);
  EXPECT_EQ(host::FindTcpSocketOwnerInProcTable(table, GetParam().source, GetParam().destination),
            GetParam().owner);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, ProcTableTest,
    ::testing::Values(TableCase{"peer", V4("127.0.0.1", kClientPort), V4("127.0.0.1", kServicePort),
                                1000},
                      TableCase{"own_end_is_another_socket", V4("127.0.0.1", kServicePort),
                                V4("127.0.0.1", kClientPort), 0},
                      TableCase{"peer_asked_in_mapped_form", V6("::ffff:127.0.0.1", kClientPort),
                                V6("::ffff:127.0.0.1", kServicePort), 1000},
                      TableCase{"other_port", V4("127.0.0.1", kClientPort + 2),
                                V4("127.0.0.1", kServicePort), std::nullopt},
                      TableCase{"other_address", V4("127.0.0.2", kClientPort),
                                V4("127.0.0.1", kServicePort), std::nullopt},
                      TableCase{"ipv6_never_matches_ipv4", V6("::1", kClientPort),
                                V6("::1", kServicePort), std::nullopt},
                      // Shows uid 0 but no process holds it: never an owner.
                      TableCase{"time_wait", V4("127.0.0.1", kClientPort + 1),
                                V4("127.0.0.1", kServicePort), std::nullopt}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

TEST(TcpEndpointFromSockaddr, MappedAddressBecomesIpv4AndShortLengthsFail) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(kServicePort);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
  TcpEndpoint e;
  ASSERT_TRUE(host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6, &e));
  EXPECT_EQ(e, V4("127.0.0.1", kServicePort));

  EXPECT_FALSE(host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&in6),
                                             sizeof(sockaddr_in6) - 1, &e));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_FALSE(
      host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof(sockaddr_in) - 1, &e));
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(host::TcpEndpointFromSockaddr(&unix_family, sizeof unix_family, &e));
  EXPECT_FALSE(host::TcpEndpointFromSockaddr(nullptr, 0, &e));
}

// ---- live sockets ------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

TcpEndpoint LocalOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  TcpEndpoint e;
  EXPECT_TRUE(host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&address), length, &e));
  return e;
}

TcpEndpoint RemoteOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  TcpEndpoint e;
  EXPECT_TRUE(host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&address), length, &e));
  return e;
}

// A listener on a free loopback port, a client connected to it, and the
// accepted end: the service's view of a connection.
struct LoopbackPair {
  Fd listener, client, accepted;

  // `client_fd` is a fresh, unconnected TCP socket of the caller's making.
  explicit LoopbackPair(int client_fd) : client(client_fd) {
    listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener.get(), 1), 0);
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    accepted.Reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(accepted.get(), 0);
  }
};

int NewTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// A socket belongs to whoever's file-system uid created it: make one for
// another account without leaving this process's identity.
int NewTcpSocketOwnedBy(uid_t owner) {
  const uid_t previous = static_cast<uid_t>(setfsuid(owner));
  const int fd = NewTcpSocket();
  setfsuid(previous);
  return fd;
}

bool CanActAsAnotherUser() {
  const uid_t previous = static_cast<uid_t>(setfsuid(kOtherUid));
  const bool changed = static_cast<uid_t>(setfsuid(previous)) == kOtherUid;
  return changed;
}

using Lookup = std::optional<uid_t> (*)(const TcpEndpoint&, const TcpEndpoint&);

struct LookupCase {
  const char* name;
  Lookup lookup;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LiveLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LiveLookupTest, PeerOfAnAcceptedConnectionIsItsCreator) {
  LoopbackPair pair(NewTcpSocket());
  // The service's question: our local and remote ends, the peer's owner.
  const Lookup find = GetParam().lookup;
  EXPECT_EQ(find(RemoteOf(pair.accepted.get()), LocalOf(pair.accepted.get())), geteuid());
  // The same socket named from the client's side.
  EXPECT_EQ(find(LocalOf(pair.client.get()), RemoteOf(pair.client.get())), geteuid());
}

TEST_P(LiveLookupTest, AnotherAccountsSocketReportsThatAccount) {
  if (!CanActAsAnotherUser()) GTEST_SKIP() << "needs CAP_SETUID to create a foreign socket";
  LoopbackPair pair(NewTcpSocketOwnedBy(kOtherUid));
  const Lookup find = GetParam().lookup;
  EXPECT_EQ(find(RemoteOf(pair.accepted.get()), LocalOf(pair.accepted.get())), kOtherUid);
  // Our end of it is still ours: the direction of the question matters.
  EXPECT_EQ(find(LocalOf(pair.accepted.get()), RemoteOf(pair.accepted.get())), geteuid());
}

TEST_P(LiveLookupTest, UnknownEndpointsAreNotFound) {
  LoopbackPair pair(NewTcpSocket());
  TcpEndpoint peer = RemoteOf(pair.accepted.get());
  const TcpEndpoint local = LocalOf(pair.accepted.get());
  // The listener's own port as a source port: no connected socket has it.
  peer.port = local.port;
  EXPECT_EQ(GetParam().lookup(peer, local), std::nullopt);
  EXPECT_EQ(GetParam().lookup(V4("127.0.0.1", 1), V4("127.0.0.1", 2)), std::nullopt);
}

// A peer that sent its request and closed at once leaves a socket no process
// holds, which the kernel reports as uid 0: that must not pass as root.
TEST_P(LiveLookupTest, PeerThatClosedItsSocketIsNotFound) {
  const bool foreign = CanActAsAnotherUser();
  LoopbackPair pair(foreign ? NewTcpSocketOwnedBy(kOtherUid) : NewTcpSocket());
  const TcpEndpoint local = LocalOf(pair.accepted.get());
  const TcpEndpoint remote = RemoteOf(pair.accepted.get());
  ASSERT_NE(GetParam().lookup(remote, local), std::nullopt);
  pair.client.Reset();
  EXPECT_EQ(GetParam().lookup(remote, local), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LiveLookupTest,
    ::testing::Values(LookupCase{"netlink", host::FindTcpSocketOwnerByNetlink},
                      LookupCase{"proc_tables", host::FindTcpSocketOwnerInProcTables},
                      LookupCase{"either", host::FindTcpSocketOwner}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(FindPeerUid, AsksForThePeersSocketNotOurs) {
  if (!CanActAsAnotherUser()) GTEST_SKIP() << "needs CAP_SETUID to create a foreign socket";
  LoopbackPair pair(NewTcpSocketOwnedBy(kOtherUid));
  EXPECT_EQ(host::FindPeerUid(LocalOf(pair.accepted.get()), RemoteOf(pair.accepted.get())),
            kOtherUid);
}

// ---- what socket diagnostics answer decides ----------------------------------

using host::NetlinkAnswer;
using Kind = NetlinkAnswer::Kind;

// The sockets of one case, kept open while it is asked about, and the ends
// to ask for.
struct Asked {
  std::unique_ptr<LoopbackPair> pair;
  TcpEndpoint source;
  TcpEndpoint destination;
};

// The peer's end of an accepted connection, as the service asks for it.
Asked PeerOf(std::unique_ptr<LoopbackPair> pair) {
  Asked asked;
  asked.source = RemoteOf(pair->accepted.get());
  asked.destination = LocalOf(pair->accepted.get());
  asked.pair = std::move(pair);
  return asked;
}

Asked HeldPeer() { return PeerOf(std::make_unique<LoopbackPair>(NewTcpSocket())); }

// Closed after connecting: the kernel keeps the socket, orphaned, with no
// owner.
Asked ClosedPeer() {
  Asked asked = HeldPeer();
  asked.pair->client.Reset();
  return asked;
}

// Reset instead of closed: the peer's socket is gone altogether, and the
// kernel answers that it has no such socket.
Asked ResetPeer() {
  auto pair = std::make_unique<LoopbackPair>(NewTcpSocket());
  const linger abort{1, 0};
  setsockopt(pair->client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Asked asked = PeerOf(std::move(pair));
  asked.pair->client.Reset();
  return asked;
}

Asked NoSuchSocket() {
  Asked asked = HeldPeer();
  // The listener's own port as a source port: no connected socket has it.
  asked.source.port = asked.destination.port;
  return asked;
}

Asked FamiliesDiffer() {
  Asked asked;
  asked.source = V4("127.0.0.1", kClientPort);
  asked.destination = V6("::1", kServicePort);
  return asked;
}

struct AnswerCase {
  const char* name;
  Asked (*make)();
  Kind kind;  // kOwner: this process's account
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Runs `body` in a child process after loading `filter` there; the child's
// wait status. The child only reports through its exit status.
int RunFiltered(scmp_filter_ctx filter, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (seccomp_load(filter) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// A filter that lets everything through but the rules added to it.
struct Filter {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  ~Filter() { seccomp_release(ctx); }
  Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
};

class NetlinkAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(NetlinkAnswerTest, TellsAnOwnerAFinalNoAndNothingElse) {
  const Asked asked = GetParam().make();
  const NetlinkAnswer answer = host::AskNetlinkForTcpSocketOwner(asked.source, asked.destination);
  EXPECT_EQ(answer.kind, GetParam().kind) << "error " << answer.error;
  EXPECT_EQ(answer.error, 0);
  if (GetParam().kind == Kind::kOwner) {
    EXPECT_EQ(answer.uid, geteuid());
  }
}

// The answer is final: a lookup that netlink has answered never reads the
// /proc tables, whose cost grows with every socket on the machine. A process
// that opens any file is killed here.
TEST_P(NetlinkAnswerTest, AnsweredLookupOpensNoFile) {
  const Asked asked = GetParam().make();
  Filter filter;
  ASSERT_NE(filter.ctx, nullptr);
  for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2)}) {
    ASSERT_EQ(seccomp_rule_add(filter.ctx, SCMP_ACT_KILL_PROCESS, call, 0), 0);
  }
  const bool owned = GetParam().kind == Kind::kOwner;
  const int status = RunFiltered(filter.ctx, [&] {
    const std::optional<uid_t> uid = host::FindTcpSocketOwner(asked.source, asked.destination);
    return uid == (owned ? std::optional<uid_t>(geteuid()) : std::nullopt) ? 0 : 1;
  });
  EXPECT_FALSE(WIFSIGNALED(status))
      << "killed by signal " << WTERMSIG(status) << " (SIGSYS: it opened a file)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wrong owner";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, NetlinkAnswerTest,
    ::testing::Values(AnswerCase{"held", HeldPeer, Kind::kOwner},
                      AnswerCase{"closed", ClosedPeer, Kind::kNoOwner},
                      AnswerCase{"reset", ResetPeer, Kind::kNoOwner},
                      AnswerCase{"no_such_socket", NoSuchSocket, Kind::kNoOwner},
                      AnswerCase{"families_differ", FamiliesDiffer, Kind::kNoOwner}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Where netlink sockets are forbidden (a unit's RestrictAddressFamilies=
// without AF_NETLINK makes socket() fail with EAFNOSUPPORT), the lookup says
// so and the /proc tables answer in its place.
TEST(NetlinkUnavailable, ProcTablesAnswerAndTheReasonIsKept) {
  const Asked asked = HeldPeer();
  Filter filter;
  ASSERT_NE(filter.ctx, nullptr);
  ASSERT_EQ(seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                             SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_NETLINK))),
            0);
  enum : int { kOk, kNotUnavailable, kWrongError, kNotFound, kFallbackUntold };
  const int status = RunFiltered(filter.ctx, [&] {
    const NetlinkAnswer answer = host::AskNetlinkForTcpSocketOwner(asked.source, asked.destination);
    if (answer.kind != Kind::kUnavailable) return kNotUnavailable;
    if (answer.error != EAFNOSUPPORT) return kWrongError;
    const host::TcpSocketOwner owner = host::LookUpTcpSocketOwner(asked.source, asked.destination);
    if (owner.uid != std::optional<uid_t>(geteuid())) return kNotFound;
    if (owner.netlink_error != EAFNOSUPPORT) return kFallbackUntold;
    return kOk;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

}  // namespace
