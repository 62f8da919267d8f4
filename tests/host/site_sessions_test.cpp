// How long a site's token sessions outlive its pages, without a socket: pages
// told of by their site label, the real dispatcher over the virtual bus, whose
// record of log-offs is what the tests read.
#include "site_sessions.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "virtual_bus.h"
#include "vl340api.h"
#include "vl340hid.h"
#include "vl40.h"

namespace {

namespace asio = websocketpp::lib::asio;
using std::chrono::seconds;

constexpr char kSiteA[] = "https://a-site.example";
constexpr char kSiteB[] = "https://b-site.example";
constexpr char kOpen[] = "[\"0123ABCD\", 1]";
constexpr char kWrite[] = "[0, 5, \"hello\"]";
constexpr int kSetReport = 0x09;
constexpr int kLogOff = 0x42;

int Call(VL40& page, const char* method, const char* param) {
  char* out = nullptr;
  const int rc = page.myInvoke(method, param, &out);
  page.MyFree(&out);
  return rc;
}

class SiteSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_FindPauseMs = 0;  // a virtual bus has nothing to settle
    ASSERT_TRUE(vtoken::Reset(nullptr));
    memset(g_dwThreadId, 0, sizeof g_dwThreadId);
  }

  host::SiteSessions& Sessions(seconds idle) {
    sessions_ = std::make_unique<host::SiteSessions>(
        io_, idle, [this](const std::string& line) { log_.push_back(line); });
    return *sessions_;
  }

  // The page finds, opens and verifies the user PIN; the record starts after.
  static void Sign(VL40& page) {
    ASSERT_EQ(Call(page, "VL40_FindToken", "[\"0123ABCD\"]"), 0);
    ASSERT_EQ(Call(page, "VL40_OpenToken", kOpen), 0);
    ASSERT_EQ(Call(page, "VL40_Verify", "[0, \"1111111111111111\"]"), 0);
    ASSERT_EQ(Call(page, "VL40_Write", kWrite), 0);
    vtoken::ClearTransfers();
  }

  static int LogOffs() {
    int n = 0;
    for (const vtoken::Transfer& t : vtoken::Transfers()) {
      if (t.request == kSetReport && !t.bytes.empty() && t.bytes[0] == kLogOff) ++n;
    }
    return n;
  }

  // Runs what the event loop has to do: returns at once when nothing waits.
  void RunLoop() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  std::vector<std::string> log_;
  std::unique_ptr<host::SiteSessions> sessions_;
};

TEST_F(SiteSessionsTest, EndsASitesSessionOnceNoneOfItsPagesHasBeenOpenForTheTime) {
  host::SiteSessions& sessions = Sessions(seconds(1));
  VL40 first(kSiteA), second(kSiteA);
  sessions.PageOpened(kSiteA);
  sessions.PageOpened(kSiteA);
  ASSERT_NO_FATAL_FAILURE(Sign(first));

  sessions.PageClosed(kSiteA);
  RunLoop();
  EXPECT_EQ(LogOffs(), 0) << "a page of the site is still open";

  // The site's last page closes and a page of it opens again (a reload).
  sessions.PageClosed(kSiteA);
  sessions.PageOpened(kSiteA);
  RunLoop();
  EXPECT_EQ(LogOffs(), 0);
  EXPECT_EQ(Call(second, "VL40_OpenToken", kOpen), 0);
  EXPECT_EQ(Call(second, "VL40_Write", kWrite), 0) << "the verified PIN kept";

  sessions.PageClosed(kSiteA);
  const auto start = std::chrono::steady_clock::now();
  RunLoop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(1));
  EXPECT_EQ(LogOffs(), 1);
  EXPECT_EQ(log_, std::vector<std::string>{"logged the token off for https://a-site.example: "
                                           "none of its pages has been open for 1 s"});
  EXPECT_EQ(Call(second, "VL40_Write", kWrite), 2) << "the site's handles reach no token";
  VL40 later(kSiteA);
  EXPECT_EQ(Call(later, "VL40_OpenToken", kOpen), 0);
  EXPECT_EQ(Call(later, "VL40_Write", kWrite), 1) << "the PIN must be verified again";
}

TEST_F(SiteSessionsTest, ZeroEndsTheSessionAsTheLastPageCloses) {
  host::SiteSessions& sessions = Sessions(seconds(0));
  VL40 first(""), second("");  // programs: no Origin header
  sessions.PageOpened("");
  sessions.PageOpened("");
  ASSERT_NO_FATAL_FAILURE(Sign(first));
  sessions.PageClosed("");
  EXPECT_EQ(LogOffs(), 0);
  sessions.PageClosed("");
  EXPECT_EQ(LogOffs(), 1) << "without a turn of the event loop";
  EXPECT_EQ(log_, std::vector<std::string>{"logged the token off for pages without an Origin "
                                           "header: the last of them has closed"});
  EXPECT_EQ(Call(second, "VL40_GetSN", "{}"), 2);
}

// A site's pages end its own sessions only: not another site's, nor one that
// another site has taken over since.
TEST_F(SiteSessionsTest, OnlyTheSitesOwnSessionsEnd) {
  host::SiteSessions& sessions = Sessions(seconds(0));
  VL40 a(kSiteA), b(kSiteB);
  sessions.PageOpened(kSiteA);
  sessions.PageOpened(kSiteB);
  ASSERT_NO_FATAL_FAILURE(Sign(a));
  sessions.PageClosed(kSiteB);
  sessions.PageClosed("https://never-opened.example");
  sessions.PageClosed(kSiteB);  // closed twice: counted once
  EXPECT_EQ(LogOffs(), 0);
  EXPECT_EQ(Call(a, "VL40_Write", kWrite), 0);

  sessions.PageOpened(kSiteB);
  ASSERT_EQ(Call(b, "VL40_OpenToken", kOpen), 0);
  vtoken::ClearTransfers();
  sessions.PageClosed(kSiteA);
  EXPECT_EQ(LogOffs(), 0);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Call(b, "VL40_GetSN", "{}"), 0);
}

// A wait still running when the unit goes ends with it.
TEST_F(SiteSessionsTest, AWaitEndsWithTheUnit) {
  VL40 a(kSiteA);
  Sessions(seconds(1)).PageOpened(kSiteA);
  ASSERT_NO_FATAL_FAILURE(Sign(a));
  sessions_->PageClosed(kSiteA);
  sessions_.reset();
  RunLoop();
  EXPECT_EQ(LogOffs(), 0);
  EXPECT_EQ(Call(a, "VL40_Write", kWrite), 0);
}

}  // namespace
