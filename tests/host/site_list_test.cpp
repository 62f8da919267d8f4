/*
 * Checks the site lists that decide which web origins a page may come from: parsing the text,
 * judging an origin, noticing changed files, rewriting the user's list, and wording and rationing
 * the log lines about refusals. Tests that touch files share a fixture that gives them two paths
 * in a scratch folder; they write list text there, have a SiteList take it in with Refresh, then
 * ask Judge for a verdict. The precedence between lists, setting and loopback is held in one
 * table, run row by row through the same steps. The throttle and log-line tests need no files, and
 * time is passed in as a value instead of waited for.
 */
#include "site_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A scratch folder with both lists, removed at the end.
class SiteListFiles : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array and not a pointer
  // to a literal. Only dir_ itself is created: the admin path lies directly in it, while the user
  // path lies two folders deeper, and a test that writes there must make those folders first.
  void SetUp() override {
    char pattern[] = "/tmp/vl40-sites-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    admin_ = dir_ + "/admin-sites";
    user_ = dir_ + "/user/vl40d/sites";
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Rewrites an existing file in place, so it keeps its inode and its mode. The folder must
  // already be there, because an ofstream creates files but not folders.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing list shows up as a failed
  // comparison in the caller.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces a file as an editor does: a new file renamed over the old one,
  // the same size and, on a coarse clock, the same modification second.
  static void Replace(const std::string& path, const std::string& text) {
    // The new file is made while the old one still exists, which guarantees that the two have
    // different inodes. Being in the same folder, the rename stays within one file system.
    Write(path + ".new", text);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }

  std::string dir_;
  std::string admin_;
  std::string user_;
};

TEST_F(SiteListFiles, SkipsMalformedLinesNamingFileAndLine) {
  const std::string text =
      "# a comment\n"
      "\n"
      "   # an indented comment\n"
      "allow https://Good.Example:443\n"
      "permit https://a.example\n"
      "allow\n"
      "deny null\n"
      "allow https://b.example/path\n"
      "deny https://c.example extra\n"
      "deny\thttp://d.example:8080  \n";
  std::vector<std::string> skipped;
  const auto decisions =
      host::ParseSiteList(text, host::SiteSource::kUser, "FILE",
                          [&](const std::string& line) { skipped.push_back(line); });
  // Fatal on a wrong count, because the checks below index both entries.
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].origin, "https://good.example");
  EXPECT_TRUE(decisions[0].allow);
  EXPECT_EQ(decisions[0].line, 4);
  EXPECT_EQ(decisions[1].origin, "http://d.example:8080");
  EXPECT_FALSE(decisions[1].allow);
  EXPECT_EQ(decisions[1].line, 10);
  // Also keeps the loop below within the five prefixes.
  ASSERT_EQ(skipped.size(), 5u);
  const char* prefixes[] = {"FILE:5: ", "FILE:6: ", "FILE:7: ", "FILE:8: ", "FILE:9: "};
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    // rfind with position 0 can match only at the very start, so this is a starts-with test; the
    // wording after the prefix is left open.
    EXPECT_EQ(skipped[i].rfind(prefixes[i], 0), 0u) << skipped[i];
  }
}

// One row of the table. The admin and user fields hold the text of the lists, not paths, and an
// empty setting means that no origin is configured. The name becomes part of the test's name, so
// it must be unique and made of letters, digits and underscores.
struct JudgeCase {
  const char* name;
  const char* admin;
  const char* user;
  const char* setting;  // VL40D_ALLOWED_ORIGINS entries, "*" for any
  const char* origin;
  host::OriginVerdict verdict;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JudgeCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

// Already in normalised form, so it can be compared directly with what the lists and
// SetUserDecision produce.
const char kSite[] = "https://site.example";

const JudgeCase kJudgements[] = {
    {"no_origin_header", "", "", "", "", host::OriginVerdict::kAdmitted},
    {"loopback", "", "", "", "http://localhost:8000", host::OriginVerdict::kAdmitted},
    {"loopback_ipv6", "", "", "", "http://[::1]:8000", host::OriginVerdict::kAdmitted},
    {"loopback_beats_a_deny", "deny http://127.0.0.1:8000\n", "", "", "http://127.0.0.1:8000",
     host::OriginVerdict::kAdmitted},
    {"loopback_lookalike", "", "", "", "http://localhost.site.example",
     host::OriginVerdict::kUndecided},
    {"undecided", "", "", "", kSite, host::OriginVerdict::kUndecided},
    {"user_allow", "", "allow https://site.example\n", "", kSite, host::OriginVerdict::kAdmitted},
    {"admin_allow", "allow https://site.example\n", "", "", kSite, host::OriginVerdict::kAdmitted},
    {"setting_allow", "", "", "https://site.example", kSite, host::OriginVerdict::kAdmitted},
    {"header_compared_normalised", "", "allow https://site.example\n", "",
     "https://SITE.example:443", host::OriginVerdict::kAdmitted},
    {"admin_deny_beats_user_allow", "deny https://site.example\n", "allow https://site.example\n",
     "", kSite, host::OriginVerdict::kDeniedByAdministrator},
    {"admin_deny_beats_admin_allow", "allow https://site.example\ndeny https://site.example\n", "",
     "", kSite, host::OriginVerdict::kDeniedByAdministrator},
    {"user_deny_beats_admin_allow", "allow https://site.example\n", "deny https://site.example\n",
     "", kSite, host::OriginVerdict::kDeniedByUser},
    {"user_deny_beats_setting", "", "deny https://site.example\n", "https://site.example", kSite,
     host::OriginVerdict::kDeniedByUser},
    {"any_admits_undecided", "", "", "*", kSite, host::OriginVerdict::kAdmitted},
    {"any_yields_to_a_deny", "", "deny https://site.example\n", "*", kSite,
     host::OriginVerdict::kDeniedByUser},
    {"other_port_is_another_origin", "", "allow https://site.example\n", "",
     "https://site.example:8443", host::OriginVerdict::kUndecided},
    {"http_is_another_origin", "", "allow https://site.example\n", "", "http://site.example",
     host::OriginVerdict::kUndecided},
    {"explicit_http_allow", "", "allow http://site.example\n", "", "http://site.example",
     host::OriginVerdict::kAdmitted},
    {"null_never_admitted", "", "allow null\n", "", "null", host::OriginVerdict::kNotAnOrigin},
    {"path_never_admitted", "", "allow https://site.example\n", "", "https://site.example/x",
     host::OriginVerdict::kNotAnOrigin},
    {"any_still_admits_null_as_before", "", "", "*", "null", host::OriginVerdict::kAdmitted},
    // The fully qualified spelling is the same site, whichever side writes it.
    {"trailing_dot_header_meets_a_deny", "", "deny https://site.example\n", "",
     "https://site.example.", host::OriginVerdict::kDeniedByUser},
    {"trailing_dot_header_meets_an_admin_deny", "deny https://site.example:8443\n", "", "*",
     "https://site.example.:8443", host::OriginVerdict::kDeniedByAdministrator},
    {"trailing_dot_line_meets_the_header", "", "deny https://site.example.\n", "", kSite,
     host::OriginVerdict::kDeniedByUser},
    {"trailing_dot_header_meets_the_setting", "", "", "https://site.example",
     "https://site.example.", host::OriginVerdict::kAdmitted},
    {"trailing_dot_loopback", "", "", "", "http://localhost.:8000", host::OriginVerdict::kAdmitted},
    {"two_trailing_dots_never_admitted", "", "allow https://site.example\n", "",
     "https://site.example..", host::OriginVerdict::kNotAnOrigin},
};

// Joins the scratch folder with the row. WithParamInterface does not derive from Test, so there is
// a single Test base.
class JudgeTest : public SiteListFiles, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgeTest, Decides) {
  const JudgeCase& c = GetParam();
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(admin_, c.admin);
  Write(user_, c.user);
  host::Settings settings;
  // Compared as a std::string, since == on two char pointers would compare addresses. The star
  // sets the flag and is not pushed as an origin.
  if (std::string(c.setting) == "*") {
    settings.allow_any_origin = true;
  } else if (c.setting[0] != '\0') {
    settings.allowed_origins.push_back(c.setting);
  }
  host::SiteList sites(admin_, user_);
  // Must come before Judge, as it brings the files' content into the verdict. The null callback
  // means skipped lines, such as "allow null", are reported to nobody.
  sites.Refresh(nullptr);
  EXPECT_EQ(sites.Judge(settings, c.origin), c.verdict);
}

// Uses the row's name in place of an index, giving names such as Table/JudgeTest.Decides/loopback.
INSTANTIATE_TEST_SUITE_P(Table, JudgeTest, ::testing::ValuesIn(kJudgements),
                         [](const auto& info) { return std::string(info.param.name); });

// One SiteList lives through the whole test, so each Refresh is measured against the state the
// previous one left, and the steps cannot be reordered. True means that the decisions changed, not
// merely a file.
TEST_F(SiteListFiles, RefreshSeesEveryChangeAndOnlyChanges) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  host::SiteList sites(admin_, user_);
  const host::Settings settings;
  EXPECT_FALSE(sites.Refresh(nullptr));  // neither file exists: nothing decided
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kUndecided);

  // 27 bytes long. The deny line that replaces it has two spaces after the verb to reach the same
  // 27.
  Write(user_, "allow https://site.example\n");
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kAdmitted);
  EXPECT_FALSE(sites.Refresh(nullptr));

  // Same size, renamed over it at once: only the inode tells.
  Replace(user_, "deny  https://site.example\n");
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kDeniedByUser);

  // A comment added changes the file, not the decisions.
  Replace(user_, "# mine\ndeny  https://site.example\n");
  EXPECT_FALSE(sites.Refresh(nullptr));

  // The user's deny is still in place: with both lists denying, the administrator's is the one
  // named.
  Write(admin_, "deny https://site.example\n");
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kDeniedByAdministrator);

  // A list that disappears takes its decisions with it; the last content read is not kept.
  ASSERT_EQ(unlink(admin_.c_str()), 0);
  ASSERT_EQ(unlink(user_.c_str()), 0);
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kUndecided);
}

// The user list is never created here, and its absence must add no log line of its own.
TEST_F(SiteListFiles, RefreshLogsEachSkippedLineOncePerChange) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(admin_, "allow https://a.example\nnonsense\n");
  host::SiteList sites(admin_, user_);
  std::vector<std::string> log;
  const auto collect = [&](const std::string& line) { log.push_back(line); };
  EXPECT_TRUE(sites.Refresh(collect));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind(admin_ + ":2: ", 0), 0u) << log[0];
  // With the files untouched, the bad line is not reported again, so frequent calls do not fill
  // the log.
  EXPECT_FALSE(sites.Refresh(collect));
  EXPECT_EQ(log.size(), 1u);
}

// The service reads the lists on its one event loop: a list that is not a
// regular file (a FIFO never written, a folder) is reported, never waited on.
TEST_F(SiteListFiles, ANonRegularListIsReportedNotWaitedOn) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits until a writer comes, so a regression here
  // would hang the test, not fail it.
  ASSERT_EQ(mkfifo(user_.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(admin_.c_str(), 0700), 0);
  host::SiteList sites(admin_, user_);
  std::vector<std::string> log;
  sites.Refresh([&](const std::string& line) { log.push_back(line); });
  // One report per list, the administrator's first.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(admin_ + " is not a list"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(user_ + " is not a list"), std::string::npos) << log[1];
  EXPECT_TRUE(sites.decisions().empty());
}

TEST_F(SiteListFiles, UserDecisionKeepsOtherLinesAndOneDecisionPerOrigin) {
  // The folders do not exist yet: they are created 0700.
  bool changed = false;
  std::string error;
  // The third argument has three states: true writes an allow, false a deny, and nullopt removes
  // the origin's decision.
  ASSERT_TRUE(host::SetUserDecision(user_, kSite, true, &changed, &error)) << error;
  EXPECT_TRUE(changed);
  EXPECT_EQ(Read(user_), "allow https://site.example\n");
  struct stat st {};
  ASSERT_EQ(stat(user_.c_str(), &st), 0);
  // The mask strips the file type from st_mode and keeps the permission bits along with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir_ + "/user/vl40d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Two lines speak of the same site: the third, in another spelling, and the fifth. The new
  // decision takes the place of the earlier one and the later one goes, while the comment, the
  // other site and the unparsable line keep their order.
  Write(user_,
        "# my sites\n"
        "allow https://other.example\n"
        "deny  HTTPS://Site.Example:443\n"
        "not a decision\n"
        "allow https://site.example\n");
  ASSERT_TRUE(host::SetUserDecision(user_, kSite, true, &changed, &error)) << error;
  EXPECT_TRUE(changed);
  EXPECT_EQ(Read(user_),
            "# my sites\n"
            "allow https://other.example\n"
            "allow https://site.example\n"
            "not a decision\n");

  // Repeating the decision already stored succeeds but reports no change.
  ASSERT_TRUE(host::SetUserDecision(user_, kSite, true, &changed, &error)) << error;
  EXPECT_FALSE(changed);

  ASSERT_TRUE(host::SetUserDecision(user_, kSite, false, &changed, &error)) << error;
  EXPECT_EQ(Read(user_),
            "# my sites\n"
            "allow https://other.example\n"
            "deny https://site.example\n"
            "not a decision\n");

  ASSERT_TRUE(host::SetUserDecision(user_, kSite, std::nullopt, &changed, &error)) << error;
  EXPECT_TRUE(changed);
  EXPECT_EQ(Read(user_),
            "# my sites\n"
            "allow https://other.example\n"
            "not a decision\n");
  // The mode has to survive the rewrites as well as the first creation.
  ASSERT_EQ(stat(user_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // No temporary file is left beside the list.
  const std::string leftovers = "ls -A '" + dir_ + "/user/vl40d' | grep -qv '^sites$'";
  // grep -v succeeds if some name other than "sites" is listed, and the shell returns the status
  // of the pipe's last command, so a nonzero result means the list is alone. ls -A shows hidden
  // names too.
  EXPECT_NE(std::system(leftovers.c_str()), 0);
}

TEST_F(SiteListFiles, ForgettingWithoutAListWritesNothing) {
  // Starts as true so that the check below proves the call stored false.
  bool changed = true;
  std::string error;
  ASSERT_TRUE(host::SetUserDecision(user_, kSite, std::nullopt, &changed, &error)) << error;
  EXPECT_FALSE(changed);
  struct stat st {};
  // Not even the parent folder may appear when there is nothing to forget.
  EXPECT_NE(stat((dir_ + "/user").c_str(), &st), 0);
}

TEST(SiteListPaths, UserListFollowsTheBaseDirectoryRules) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the text getenv pointed to. Afterwards the old pointers
  // serve only to tell whether a variable was set.
  const std::string saved_config = old_config ? old_config : "";
  const std::string saved_home = old_home ? old_home : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(host::UserSiteListPath(), "/cfg/vl40d/sites");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(host::UserSiteListPath(), "/home/me/.config/vl40d/sites");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(host::UserSiteListPath(), "/home/me/.config/vl40d/sites");
  if (old_config) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  // Compares just the last 12 characters, the length of "/vl40d/sites", and leaves the folder
  // before it open.
  EXPECT_EQ(host::AdministratorSiteListPath().substr(host::AdministratorSiteListPath().size() - 12),
            "/vl40d/sites");
}

}  // namespace

namespace {

TEST(RefusalThrottle, OneLinePerOriginAndMinuteWithBoundedMemory) {
  host::RefusalThrottle throttle;
  // A fixed instant, to which the offsets below are added, so the minute is tested without
  // sleeping.
  const auto t0 = host::RefusalThrottle::Clock::time_point() + std::chrono::hours(1);
  EXPECT_TRUE(throttle.ShouldLog(kSite, t0));
  EXPECT_FALSE(throttle.ShouldLog(kSite, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(throttle.ShouldLog("https://other.example", t0 + std::chrono::seconds(59)));
  // The limit is inclusive: 59 s is too soon, 60 s is enough. The refused call at 59 s did not
  // restart the minute, or this one would be refused too.
  EXPECT_TRUE(throttle.ShouldLog(kSite, t0 + std::chrono::seconds(60)));

  // A flood of made-up origins fills the memory; past it nothing more is
  // told until a minute frees room.
  for (std::size_t i = 0; i < host::RefusalThrottle::kMaxOrigins; ++i) {
    // The two origins logged at 59 s and 60 s are still under a minute old, so the last of these
    // calls may already find no room; their results are not checked.
    throttle.ShouldLog("https://" + std::to_string(i) + ".example", t0 + std::chrono::seconds(61));
  }
  EXPECT_FALSE(throttle.ShouldLog("https://late.example", t0 + std::chrono::seconds(62)));
  // At 122 s the flood's entries from 61 s are 61 s old, so their room can be used again.
  EXPECT_TRUE(throttle.ShouldLog("https://late.example", t0 + std::chrono::seconds(122)));
}

TEST(RefusalLogLine, SaysHowToAdmitInPrintableAscii) {
  // The paths need not exist: they are wanted only as text for the messages.
  host::SiteList sites("/admin/sites", "/user/sites");
  // The origin is quoted as the page sent it, but the suggested command carries the normalised
  // form, without capitals, default port or trailing dot.
  EXPECT_EQ(
      host::RefusalLogLine(host::OriginVerdict::kUndecided, "https://Site.Example:443", sites),
      "refused a page from origin https://Site.Example:443: no list allows it; to admit "
      "it: vl40-token allow https://site.example");
  EXPECT_EQ(
      host::RefusalLogLine(host::OriginVerdict::kDeniedByUser, "https://site.example.", sites),
      "refused a page from origin https://site.example.: denied in /user/sites; to admit "
      "it: vl40-token allow https://site.example");
  // No command is suggested here, since a user's allow cannot override the administrator's deny.
  EXPECT_EQ(host::RefusalLogLine(host::OriginVerdict::kDeniedByAdministrator, kSite, sites),
            "refused a page from origin https://site.example: denied by the administrator in "
            "/admin/sites");
  // The origin is 520 characters long, 18 of address, 2 control characters and 500 x's, so it must
  // be shortened to meet the limit below. Each control character turns into one question mark,
  // which keeps a sent newline from splitting the log line.
  const std::string odd = host::RefusalLogLine(
      host::OriginVerdict::kNotAnOrigin, "https://a.example/\n\x01" + std::string(500, 'x'), sites);
  EXPECT_LT(odd.size(), 400u);
  for (unsigned char c : odd) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << odd;
  EXPECT_NE(odd.find("https://a.example/??x"), std::string::npos) << odd;
}

}  // namespace
