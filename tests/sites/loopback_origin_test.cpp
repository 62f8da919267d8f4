// Who serves a loopback page: the account that made the listening socket,
// and, for a socket root made, every process that holds it. Handing a
// socket to another account needs root: those tests skip without it.
#include "loopback_origin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peer_credentials.h"
#include "settings.h"

namespace {

constexpr uid_t kNobody = 65534;
// An account with no name on any test machine.
constexpr uid_t kStranger = 4242;

// A listening socket on 127.0.0.1, on a port of its own.
int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A child that takes on `uid` and holds what it inherited (the socket among
// it) until it is ended; gone with the object.
class Holder {
 public:
  explicit Holder(uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(ready[0]);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char x = 0;
    m_ready = read(ready[0], &x, 1) == 1;
    close(ready[0]);
  }
  ~Holder() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  bool ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

std::string Origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(SocketHolders, FindsThisProcessHoldingItsListener) {
  int port = 0;
  const int fd = Listen(&port);
  ASSERT_GE(fd, 0);
  host::TcpEndpoint address;
  address.family = AF_INET;
  address.port = static_cast<std::uint16_t>(port);
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::memcpy(address.address.data(), &loopback, 4);
  const auto listener = host::FindListener(address);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->uid, geteuid());
  const host::SocketHolders holders = host::FindSocketHolders(listener->inode);
  EXPECT_TRUE(holders.complete);
  EXPECT_EQ(holders.accounts, std::vector<uid_t>{geteuid()});
  close(fd);
}

// Root binds the port and hands the socket on; whoever then holds it is the
// server the page came from.
struct HandOverRow {
  const char* name;
  bool root_keeps_it;
  uid_t handed_to;  // 0: nobody else holds it
  bool admitted;
  const char* why;
};

class RootMadeSocket : public ::testing::TestWithParam<HandOverRow> {};

TEST_P(RootMadeSocket, IsJudgedByEveryHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a socket root made to another account needs root";
  const HandOverRow& row = GetParam();
  int port = 0;
  const int fd = Listen(&port);
  ASSERT_GE(fd, 0);
  std::unique_ptr<Holder> holder;
  if (row.handed_to != 0) {
    holder = std::make_unique<Holder>(row.handed_to);
    ASSERT_TRUE(holder->ready());
  }
  if (!row.root_keeps_it) close(fd);
  const host::Settings settings;
  host::LoopbackServers servers(settings);
  std::string why;
  EXPECT_EQ(servers.Admitted(Origin(port), &why), row.admitted) << why;
  if (row.why != nullptr) {
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
  }
  holder.reset();
  if (row.root_keeps_it) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RootMadeSocket,
    ::testing::Values(HandOverRow{"root_alone", true, 0, true, nullptr},
                      HandOverRow{"handed_to_another_account", false, kNobody, false,
                                  "served by user 65534 (nobody) through a socket root made"},
                      HandOverRow{"shared_with_another_account", true, kNobody, false,
                                  "user 65534 (nobody)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An account that is not root cannot read the descriptors of another
// account's processes: a socket root made may be held by any of them, and
// is refused rather than taken as root's alone.
TEST(RootMadeSocketSeenByAnotherAccount, IsRefusedWhenAHolderMayBeHidden) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other accounts needs root";
  int port = 0;
  const int fd = Listen(&port);
  ASSERT_GE(fd, 0);
  Holder stranger(kStranger);
  ASSERT_TRUE(stranger.ready());
  close(fd);
  int verdict[2];
  ASSERT_EQ(pipe(verdict), 0);
  const pid_t judge = fork();
  if (judge == 0) {
    close(verdict[0]);
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(1);
    }
    const host::Settings settings;
    host::LoopbackServers servers(settings);
    std::string why;
    const std::string answer = (servers.Admitted(Origin(port), &why) ? "1" : "0") + why;
    (void)!write(verdict[1], answer.data(), answer.size());
    _exit(0);
  }
  close(verdict[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = read(verdict[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(verdict[0]);
  int status = 0;
  ASSERT_EQ(waitpid(judge, &status, 0), judge);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], '0') << answer;
  // Whichever other account it names first: any process of this machine's
  // other accounts may be the one that holds it.
  EXPECT_NE(answer.find("may hold: this account cannot see which processes hold it"),
            std::string::npos)
      << answer;
}

}  // namespace
