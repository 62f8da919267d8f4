// The guard must tell the service's own account from every other one, and
// when the port is taken, name the account that holds it: both are checked
// against real processes and real listening sockets whose owner the test
// chose.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "accounts.h"
#include "peer_credentials.h"
#include "processes.h"

namespace {

constexpr uid_t kOtherUid = 65534;

// ---- the executable name ----------------------------------------------------

struct NameCase {
  const char* name;
  std::string cmdline;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ExecutableNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExecutableNameTest, IsTheLastComponentOfTheFirstWord) {
  const NameCase& c = GetParam();
  EXPECT_EQ(host::ExecutableName(c.cmdline.data(), c.cmdline.size()), c.expected);
}

const std::string kLongWord(600, 'v');

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutableNameTest,
    ::testing::Values(NameCase{"absolute path", std::string("/usr/bin/vl40d\0--x\0", 20), "vl40d"},
                      NameCase{"bare name", std::string("vl40d\0", 6), "vl40d"},
                      NameCase{"space ends the word", "/opt/my dir/vl40d", "my"},
                      NameCase{"through the loader",
                               std::string("/lib64/ld-linux-x86-64.so.2\0/usr/bin/vl40d", 42),
                               "ld-linux-x86-64.so.2"},
                      NameCase{"ends in a slash", std::string("some/dir/\0", 10), ""},
                      NameCase{"empty", "", ""},
                      NameCase{"no terminator within the bytes", "/bin/vl40d", "vl40d"},
                      NameCase{"word cut at 511 bytes", kLongWord, kLongWord.substr(0, 511)}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---- the account of a process -----------------------------------------------

TEST(ProcessRealUid, OfThisProcessIsOurRealUid) {
  EXPECT_EQ(host::ProcessRealUid(std::to_string(getpid())), getuid());
}

TEST(ProcessRealUid, NothingForAnEntryThatIsNoProcess) {
  EXPECT_EQ(host::ProcessRealUid("cpuinfo"), std::nullopt);
  EXPECT_EQ(host::ProcessRealUid("no-such-entry"), std::nullopt);
}

// A process started by another account that has taken root's effective uid
// (as a set-user-ID program does) still belongs to the account that started
// it; the owner of its /proc directory would say root.
TEST(ProcessRealUid, IsTheRealUidNotTheEffectiveOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (setresuid(kOtherUid, 0, 0) != 0) _exit(1);
    const char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  const auto uid = host::ProcessRealUid(std::to_string(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(uid, kOtherUid);
}

// ---- the owner of the port --------------------------------------------------

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool CanActAsAnotherUser() {
  const uid_t previous = static_cast<uid_t>(setfsuid(kOtherUid));
  return static_cast<uid_t>(setfsuid(previous)) == kOtherUid;
}

// A socket belongs to whoever's file-system uid created it.
int NewSocketOwnedBy(int family, uid_t owner) {
  const uid_t previous = static_cast<uid_t>(setfsuid(owner));
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setfsuid(previous);
  return fd;
}

// Binds to an ephemeral port of `address` and returns the port, 0 on failure.
std::uint16_t BindAnyPort(int fd, int family, const char* address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &in->sin_addr) != 1) return 0;
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address, &in6->sin6_addr) != 1) return 0;
    const int dual_stack = 0;  // [::] takes IPv4 too, as by default
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack);
    length = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return 0;
  length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

struct HolderCase {
  const char* name;
  int family;
  const char* address;
  bool other_account;
  bool listening;
  bool keeps_loopback_from_us;  // whether a bind of 127.0.0.1 to the port would fail
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class ListenerOwnerTest : public ::testing::TestWithParam<HolderCase> {};

TEST_P(ListenerOwnerTest, IsFoundWhereverItKeepsLoopbackFromUs) {
  const HolderCase& c = GetParam();
  if (c.other_account && !CanActAsAnotherUser()) GTEST_SKIP() << "needs CAP_SETUID";
  const uid_t owner = c.other_account ? kOtherUid : getuid();
  Socket holder(NewSocketOwnedBy(c.family, owner));
  ASSERT_GE(holder.get(), 0);
  const std::uint16_t port = BindAnyPort(holder.get(), c.family, c.address);
  ASSERT_NE(port, 0) << std::strerror(errno);
  if (c.listening) {
    ASSERT_EQ(listen(holder.get(), 1), 0);
  }

  // The premise: the socket does, or does not, keep the service off the port.
  Socket probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(port);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      bind(probe.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0;
  ASSERT_EQ(refused, c.keeps_loopback_from_us);

  const auto found = host::FindLoopbackListenerOwner(port);
  if (c.listening && c.keeps_loopback_from_us) {
    EXPECT_EQ(found, owner);
  } else {
    EXPECT_EQ(found, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerOwnerTest,
    ::testing::Values(
        HolderCase{"own_listener_on_loopback", AF_INET, "127.0.0.1", false, true, true},
        HolderCase{"other_listener_on_loopback", AF_INET, "127.0.0.1", true, true, true},
        HolderCase{"other_listener_on_any_ipv4", AF_INET, "0.0.0.0", true, true, true},
        HolderCase{"other_listener_on_any_ipv6", AF_INET6, "::", true, true, true},
        HolderCase{"other_listener_elsewhere_in_127", AF_INET, "127.0.0.2", true, true, false},
        HolderCase{"bound_but_not_listening", AF_INET, "127.0.0.1", true, false, true}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

TEST(DescribeUser, NamesTheAccountWhenItHasOne) {
  EXPECT_EQ(host::DescribeUser(0), "user 0 (root)");
  // No account has this id on a test machine.
  EXPECT_EQ(host::DescribeUser(4000000000U), "user 4000000000");
}

}  // namespace
