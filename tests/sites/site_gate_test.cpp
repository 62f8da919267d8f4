// The site gate without a socket: handshakes, opens and closes told to it by
// number, the lists in a scratch folder, loopback listeners of this process.
#include "site_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace {

namespace asio = websocketpp::lib::asio;
using host::SiteGate;

// A listening socket on 127.0.0.1 of this account, on a port of its own.
class Listener {
 public:
  // Port 0 in the zeroed address makes the kernel choose a free port, and getsockname then reads
  // back which one. The chain stops at the first call that fails, leaving port_ at 0.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free port: bound once and let go.
int UnusedPort() { return Listener().port(); }

class SiteGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array, not a pointer to a literal.
    char pattern[] = "/tmp/vl40-gate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // With asking off, an undecided site is refused within the handshake instead of waiting for an
    // answer.
    settings_.ask = false;
  }
  void TearDown() override {
    // The gate goes first, by hand: members are destroyed in reverse order, so log_ and closed_,
    // which its callbacks write to, would otherwise be gone before it.
    gate_.reset();
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void WriteUserList(const std::string& text) {
    const std::string path = dir_ + "/sites";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the rename puts it in place in one step; the watch cannot read half a list.
    std::ofstream(path + ".new") << text;
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }

  // Builds and starts the gate on first use, so a test can write its list and change settings_
  // beforehand; later calls return the same gate.
  SiteGate& Gate() {
    if (!gate_) {
      gate_ = std::make_unique<SiteGate>(
          io_, settings_, host::SiteList(dir_ + "/admin-sites", dir_ + "/sites"),
          [this](SiteGate::Level, const std::string& line) { log_.push_back(line); },
          [this](SiteGate::PageId page, const std::string& reason) {
            closed_.emplace_back(page, reason);
          });
      gate_->Start();
    }
    return *gate_;
  }

  bool Logged(const std::string& text) const {
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  host::Settings settings_;
  asio::io_context io_;
  std::unique_ptr<SiteGate> gate_;
  std::vector<std::string> log_;
  std::vector<std::pair<SiteGate::PageId, std::string>> closed_;
};

struct VerdictRow {
  const char* name;
  std::string origin;  // "{port}" stands for a port this test listens on
  // Placeholders are filled in here as well, so a deny can name the test's own port.
  std::string list;
  SiteGate::Verdict verdict;
  // With nullptr the log must stay empty.
  const char* logged;  // part of the refusal's log line
};

std::ostream& operator<<(std::ostream& out, const VerdictRow& row) { return out << row.name; }

class HandshakeVerdict : public SiteGateTest, public ::testing::WithParamInterface<VerdictRow> {};

TEST_P(HandshakeVerdict, IsTheGatesAndLogsWhy) {
  const VerdictRow& row = GetParam();
  // Has to outlive the handshake: the loopback rows are admitted because something listens on
  // their port.
  Listener listener;
  // Replaces the first {port} and the first {unused} in a text; their lengths, 6 and 8, are the
  // counts passed to replace. Each {unused} draws a port anew, so one in the origin and one in the
  // list need not agree.
  const auto with_ports = [&](std::string text) {
    const auto mark = text.find("{port}");
    if (mark != std::string::npos) text.replace(mark, 6, std::to_string(listener.port()));
    const auto unused = text.find("{unused}");
    if (unused != std::string::npos) text.replace(unused, 8, std::to_string(UnusedPort()));
    return text;
  };
  const std::string origin = with_ports(row.origin);
  WriteUserList(with_ports(row.list));
  // The first Gate() call of the test, made after the list is in place.
  EXPECT_EQ(Gate().OnHandshake(1, origin), row.verdict);
  if (row.logged != nullptr) {
    EXPECT_TRUE(Logged(row.logged)) << ::testing::PrintToString(log_);
  } else {
    EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
  }
  Gate().OnClose(1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeVerdict,
    ::testing::Values(
        VerdictRow{"a program without Origin", "", "", SiteGate::Verdict::kAdmit, nullptr},
        VerdictRow{"a loopback page this account serves", "http://127.0.0.1:{port}", "",
                   SiteGate::Verdict::kAdmit, nullptr},
        VerdictRow{"localhost served on one of its addresses", "http://localhost:{port}", "",
                   SiteGate::Verdict::kAdmit, nullptr},
        VerdictRow{"a loopback page nothing serves", "http://127.0.0.1:{unused}", "",
                   SiteGate::Verdict::kRefuse, "nothing on this computer serves it"},
        VerdictRow{"a loopback page the user denied", "http://127.0.0.1:{port}",
                   "deny http://127.0.0.1:{port}\n", SiteGate::Verdict::kRefuse, "denied in"},
        VerdictRow{"a site the user allowed", "https://a.example", "allow https://a.example\n",
                   SiteGate::Verdict::kAdmit, nullptr},
        VerdictRow{"the same host with a trailing dot", "https://a.example.",
                   "allow https://a.example\n", SiteGate::Verdict::kAdmit, nullptr},
        VerdictRow{"a trailing dot of a denied site", "https://a.example.:8443",
                   "allow https://a.example\ndeny https://a.example:8443\n",
                   SiteGate::Verdict::kRefuse, "denied in"},
        VerdictRow{"an undecided site with asking off", "https://b.example", "",
                   SiteGate::Verdict::kRefuse, "asking is turned off (VL40D_ASK=no)"},
        VerdictRow{"not an origin", "null", "", SiteGate::Verdict::kRefuse,
                   "refused a page from origin null"}));

TEST_F(SiteGateTest, ADenyWrittenWhileOpenClosesThatSitesPagesOnly) {
  WriteUserList("allow https://a.example\nallow https://b.example\n");
  ASSERT_EQ(Gate().OnHandshake(1, "https://a.example"), SiteGate::Verdict::kAdmit);
  ASSERT_EQ(Gate().OnHandshake(2, "https://b.example"), SiteGate::Verdict::kAdmit);
  ASSERT_EQ(Gate().OnHandshake(3, ""), SiteGate::Verdict::kAdmit);
  for (SiteGate::PageId page : {1, 2, 3}) Gate().OnOpen(page);

  // Only the line for page 1's site changes; page 2 keeps its allow and page 3 has no origin for a
  // list to match.
  WriteUserList("deny https://a.example\nallow https://b.example\n");
  // Nothing else happens: the watch on the list finds it by itself.
  io_.run_for(std::chrono::milliseconds(1500));
  // Comparing the whole vector also shows that page 1 was closed once and the other two not at
  // all.
  const std::vector<std::pair<SiteGate::PageId, std::string>> expected = {{1, host::kSiteDenied}};
  EXPECT_EQ(closed_, expected);
  int delivered = 0;
  // The callback stands for handing the message on: page 1's is dropped and page 2's runs, which
  // leaves the counter at 1.
  Gate().OnMessage(1, 10, [&] { ++delivered; });
  Gate().OnMessage(2, 10, [&] { ++delivered; });
  EXPECT_FALSE(Gate().Admits(1));
  EXPECT_TRUE(Gate().Admits(2));
  EXPECT_EQ(delivered, 1) << "a message of a denied page reached the token";
}

}  // namespace
