/*
 * Exercises the site lists on real files: parsing, reloading, judging an origin and writing a
 * decision back. The fixture makes a scratch folder per test and names an administrator's and a
 * user's list in it, but creates neither. Tests write a list, refresh a SiteList and then ask it
 * for a verdict. Many cases are table rows, and one table of folder scenes drives both the write
 * test and the read test, holding the two to the same rules on owners and modes. The last tests
 * cover list paths, the throttle on refusals and the text of a refusal.
 */
#include "site_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"

namespace {

// A scratch folder with both lists, removed at the end.
class SiteListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files the tests make are then as a person's usually are (0644, not
    // group-writable), whatever mask the test run inherits.
    umask_ = umask(022);
    char pattern[] = "/tmp/vl40-sites-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    admin_ = dir_ + "/admin-sites";
    // The folders user and vl40d are left uncreated: some tests need them missing to see them
    // made, and the others make them first.
    user_ = dir_ + "/user/vl40d/sites";
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The mask belongs to the whole process, so leaving 022 in force would change the modes of
    // files made by later tests.
    umask(umask_);
  }

  // Rewrites the file in place, so an existing file keeps its inode and mode, unlike with Replace.
  // The folder must exist; the stream is closed when the statement ends.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces a file as an editor does: a new file renamed over the old one,
  // the same size and, on a coarse clock, the same modification second.
  static void Replace(const std::string& path, const std::string& text) {
    // The new text gets an inode of its own, and rename swaps it in as one step, so a reader sees
    // the old list or the new one.
    Write(path + ".new", text);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }

  // The names in a folder, sorted, without . and ..
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order, so the names are sorted before a test compares them.
    std::sort(names.begin(), names.end());
    return names;
  }

  mode_t umask_ = 022;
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
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].origin, "https://good.example");
  EXPECT_TRUE(decisions[0].allow);
  EXPECT_EQ(decisions[0].line, 4);
  EXPECT_EQ(decisions[1].origin, "http://d.example:8080");
  EXPECT_FALSE(decisions[1].allow);
  EXPECT_EQ(decisions[1].line, 10);
  ASSERT_EQ(skipped.size(), 5u);
  const char* prefixes[] = {"FILE:5: ", "FILE:6: ", "FILE:7: ", "FILE:8: ", "FILE:9: "};
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    // rfind with position 0 matches only at the very start, so this checks for a prefix; the
    // reason after it is left open.
    EXPECT_EQ(skipped[i].rfind(prefixes[i], 0), 0u) << skipped[i];
  }
}

struct JudgeCase {
  const char* name;
  // An empty text makes an empty file, not a missing one.
  const char* admin;
  const char* user;
  const char* setting;  // VL40D_ALLOWED_ORIGINS entries, "*" for any
  const char* origin;
  host::OriginVerdict verdict;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

// Already in normal form, so the write tests can expect it in a list exactly as it stands here.
const char kSite[] = "https://site.example";

// The rows fix the order of precedence: an administrator's deny, then a user's deny, then an allow
// from any source or the loopback rule, then undecided. A deny wins wherever it stands, even after
// an allow in the same file. Scheme and port are part of the identity, so an allow for the plain
// https site leaves port 8443 undecided. The * setting comes after the denies but admits even
// null, which an allow line cannot do.
const JudgeCase kJudgements[] = {
    {"no_origin_header", "", "", "", "", host::OriginVerdict::kAdmitted},
    {"loopback", "", "", "", "http://localhost:8000", host::OriginVerdict::kAdmitted},
    {"loopback_ipv6", "", "", "", "http://[::1]:8000", host::OriginVerdict::kAdmitted},
    {"a_deny_covers_loopback", "deny http://127.0.0.1:8000\n", "", "", "http://127.0.0.1:8000",
     host::OriginVerdict::kDeniedByAdministrator},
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

class JudgeTest : public SiteListFiles, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgeTest, Decides) {
  const JudgeCase& c = GetParam();
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(admin_, c.admin);
  Write(user_, c.user);
  host::Settings settings;
  if (std::string(c.setting) == "*") {
    settings.allow_any_origin = true;
  } else if (c.setting[0] != '\0') {
    settings.allowed_origins.push_back(c.setting);
  }
  host::SiteList sites(admin_, user_);
  sites.Refresh(nullptr);
  EXPECT_EQ(sites.Judge(settings, c.origin), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Table, JudgeTest, ::testing::ValuesIn(kJudgements),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteListFiles, RefreshSeesEveryChangeAndOnlyChanges) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  host::SiteList sites(admin_, user_);
  const host::Settings settings;
  EXPECT_FALSE(sites.Refresh(nullptr));  // neither file exists: nothing decided
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kUndecided);

  Write(user_, "allow https://site.example\n");
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kAdmitted);
  EXPECT_FALSE(sites.Refresh(nullptr));

  // Same size, renamed over it at once: only the inode tells.
  Replace(user_, "deny  https://site.example\n");
  // deny has two blanks after it to match the length of allow with one: both texts are 27 bytes,
  // so the size cannot give the change away.
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kDeniedByUser);

  // A comment added changes the file, not the decisions.
  Replace(user_, "# mine\ndeny  https://site.example\n");
  EXPECT_FALSE(sites.Refresh(nullptr));

  Write(admin_, "deny https://site.example\n");
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kDeniedByAdministrator);

  ASSERT_EQ(unlink(admin_.c_str()), 0);
  ASSERT_EQ(unlink(user_.c_str()), 0);
  // Deleting both files is a change too: the decisions read earlier are dropped, not kept from the
  // last successful read.
  EXPECT_TRUE(sites.Refresh(nullptr));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kUndecided);
}

TEST_F(SiteListFiles, AListOpenedToOthersLosesItsAllowsUntilClosedAgain) {
  ASSERT_EQ(std::system(("mkdir -p -m 700 '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(user_, "allow https://site.example\n");
  host::SiteList sites(admin_, user_);
  std::vector<std::string> log;
  const auto collect = [&](const std::string& line) { log.push_back(line); };
  const host::Settings settings;
  sites.Refresh(collect);
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kAdmitted);

  // Only the mode changes here, neither text nor inode, and Refresh still has to notice.
  ASSERT_EQ(chmod(user_.c_str(), 0666), 0);
  EXPECT_TRUE(sites.Refresh(collect));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kUndecided);
  // The mode is still too open, but nothing is new, so no second line joins the log.
  EXPECT_FALSE(sites.Refresh(collect));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("is writable by every account (mode 0666)"), std::string::npos) << log[0];
  ASSERT_EQ(sites.decisions().size(), 1u);
  // The allow is still listed, carrying a mark, although Judge passes it over.
  EXPECT_TRUE(sites.decisions()[0].ignored);

  // Closing the file again brings the allow back without any edit to the text, and adds one log
  // line to say so.
  ASSERT_EQ(chmod(user_.c_str(), 0600), 0);
  EXPECT_TRUE(sites.Refresh(collect));
  EXPECT_EQ(sites.Judge(settings, kSite), host::OriginVerdict::kAdmitted);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("taking the allows of " + user_ + " again"), std::string::npos) << log[1];
}

TEST_F(SiteListFiles, RefreshLogsEachSkippedLineOncePerChange) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(admin_, "allow https://a.example\nnonsense\n");
  host::SiteList sites(admin_, user_);
  std::vector<std::string> log;
  const auto collect = [&](const std::string& line) { log.push_back(line); };
  EXPECT_TRUE(sites.Refresh(collect));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind(admin_ + ":2: ", 0), 0u) << log[0];
  // Without a change the bad line is not reported again, so frequent refreshes do not fill the log
  // with it.
  EXPECT_FALSE(sites.Refresh(collect));
  EXPECT_EQ(log.size(), 1u);
}

// The service reads the lists on its one event loop: a list that is not a
// regular file (a FIFO never written, a folder) is reported, never waited on.
TEST_F(SiteListFiles, ANonRegularListIsReportedNotWaitedOn) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  // Opening a FIFO for reading in the ordinary blocking way waits for a writer, and none comes
  // here, so such a read would hang this test.
  ASSERT_EQ(mkfifo(user_.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(admin_.c_str(), 0700), 0);
  host::SiteList sites(admin_, user_);
  std::vector<std::string> log;
  sites.Refresh([&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(admin_ + " is not a list"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(user_ + " is not a list"), std::string::npos) << log[1];
  EXPECT_TRUE(sites.decisions().empty());
}

TEST_F(SiteListFiles, UserDecisionKeepsOtherLinesAndOneDecisionPerOrigin) {
  // The folders do not exist yet: they are created 0700.
  bool changed = false;
  std::string error;
  // The third argument takes three values: true allows, false denies and std::nullopt forgets the
  // site.
  ASSERT_TRUE(host::SetUserDecision(user_, kSite, true, &changed, &error)) << error;
  EXPECT_TRUE(changed);
  EXPECT_EQ(Read(user_), "allow https://site.example\n");
  struct stat st {};
  ASSERT_EQ(stat(user_.c_str(), &st), 0);
  // The mask 07777 strips the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir_ + "/user/vl40d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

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

  // Repeating a decision that already stands on a single line succeeds and reports no change.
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
  ASSERT_EQ(stat(user_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // No temporary file is left beside the list; its lock stays, private.
  EXPECT_EQ(Entries(dir_ + "/user/vl40d"), (std::vector<std::string>{"sites", "sites.lock"}));
  ASSERT_EQ(stat((user_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SiteListFiles, ForgettingWithoutAListWritesNothing) {
  // Starts as true, so the false expected below must come from the call.
  bool changed = true;
  std::string error;
  ASSERT_TRUE(host::SetUserDecision(user_, kSite, std::nullopt, &changed, &error)) << error;
  EXPECT_FALSE(changed);
  struct stat st {};
  // Not even the outer folder was made, so a request to forget leaves no trace on disk.
  EXPECT_NE(stat((dir_ + "/user").c_str(), &st), 0);
}

// Where a write lands, and where it is refused. Each scene is built under a
// private scratch folder; the list is written through `path`.
struct WriteCase {
  const char* name;
  // Builds the scene in `dir` (which exists, 0700) with shell commands run
  // there; `path` is relative to it.
  const char* scene;
  const char* path;
  bool root_only;       // needs chown to another account
  const char* refused;  // part of the error; nullptr: written
  const char* target;   // relative: the file that must hold the decision
  const char* before;   // relative file and its text before, unchanged on refusal
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// mkdir -m sets the mode whatever the mask, while files made by printf start as 0644. A relative
// link is resolved from its own folder, so ../dots/sites inside cfg means dots/sites. The owner
// and mode rules reach the final file and its folder behind a link, and the sticky bit in 1777
// does not excuse a folder open to others. A null before marks a scene without a list file.
const WriteCase kWrites[] = {
    {"plain_file", "mkdir -m 700 cfg && printf '# mine\n' > cfg/sites", "cfg/sites", false, nullptr,
     "cfg/sites", "cfg/sites"},
    {"relative_link_written_at_target",
     "mkdir -m 700 cfg dots && printf '# mine\n' > dots/sites "
     "&& ln -s ../dots/sites cfg/sites",
     "cfg/sites", false, nullptr, "dots/sites", "dots/sites"},
    {"absolute_link_chain",
     "mkdir -m 700 cfg dots && printf '# mine\n' > dots/sites && "
     "ln -s \"$PWD/dots/sites\" dots/link && ln -s ../dots/link cfg/sites",
     "cfg/sites", false, nullptr, "dots/sites", "dots/sites"},
    {"dangling_link_creates_its_target", "mkdir -m 700 cfg dots && ln -s ../dots/sites cfg/sites",
     "cfg/sites", false, nullptr, "dots/sites", nullptr},
    {"dangling_link_into_no_folder", "mkdir -m 700 cfg && ln -s ../gone/sites cfg/sites",
     "cfg/sites", false, "in no folder", nullptr, nullptr},
    {"link_loop", "mkdir -m 700 cfg && ln -s b cfg/a && ln -s a cfg/b", "cfg/a", false,
     "too many levels of symbolic links", nullptr, nullptr},
    {"folder_writable_by_others",
     "mkdir -m 700 cfg && printf '# mine\n' > cfg/sites && "
     "chmod 777 cfg",
     "cfg/sites", false, "is writable by every account (mode 0777)", nullptr, "cfg/sites"},
    {"folder_writable_by_its_group", "mkdir -m 770 cfg && printf '# mine\n' > cfg/sites",
     "cfg/sites", false, "cfg is writable by its group (mode 0770)", nullptr, "cfg/sites"},
    {"new_list_in_a_folder_writable_by_others", "mkdir -m 1777 cfg", "cfg/sites", false,
     "is writable by every account", nullptr, nullptr},
    {"file_writable_by_its_group",
     "mkdir -m 700 cfg && printf '# mine\n' > cfg/sites && "
     "chmod 660 cfg/sites",
     "cfg/sites", false, "cfg/sites is writable by its group", nullptr, "cfg/sites"},
    {"target_folder_writable_by_others",
     "mkdir -m 700 cfg && mkdir -m 777 dots && "
     "printf '# mine\n' > dots/sites && ln -s ../dots/sites cfg/sites",
     "cfg/sites", false, "dots is writable by every account", nullptr, "dots/sites"},
    {"file_of_another_account",
     "mkdir -m 700 cfg && printf '# mine\n' > cfg/sites && "
     "chown 65534 cfg/sites",
     "cfg/sites", true, "belongs to another account (uid 65534)", nullptr, "cfg/sites"},
    {"folder_of_another_account",
     "mkdir -m 700 cfg && printf '# mine\n' > cfg/sites && "
     "chown 65534 cfg",
     "cfg/sites", true, "cfg belongs to another account (uid 65534)", nullptr, "cfg/sites"},
    {"link_target_of_another_account",
     "mkdir -m 700 cfg dots && printf '# mine\n' > dots/sites "
     "&& chown 65534 dots/sites && ln -s ../dots/sites cfg/sites",
     "cfg/sites", true, "belongs to another account (uid 65534)", nullptr, "dots/sites"},
};

class WriteTest : public SiteListFiles, public ::testing::WithParamInterface<WriteCase> {};

// Builds a scene, writes an allow through its path, then checks the result, the link and the
// leftovers. The last two checks cover refusals as well as writes.
TEST_P(WriteTest, WritesAtTheFinalTargetOnlyWhereNoOtherAccountCould) {
  const WriteCase& c = GetParam();
  if (c.root_only && geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.scene).c_str()), 0) << c.scene;
  const std::string path = dir_ + "/" + c.path;
  // lstat looks at the link itself, where stat would follow it; a path that does not exist yet
  // counts as no link.
  struct stat link_before {};
  const bool was_link = lstat(path.c_str(), &link_before) == 0 && S_ISLNK(link_before.st_mode);
  // Empty for a scene without a list, so the expected text below is then the new line alone.
  const std::string before = c.before ? Read(dir_ + "/" + c.before) : "";

  bool changed = false;
  std::string error;
  const bool ok = host::SetUserDecision(path, kSite, true, &changed, &error);
  if (c.refused != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    // The error has to name the path the caller gave, even when the reason lies at a link's
    // target.
    EXPECT_NE(error.find(path), std::string::npos) << error;
    if (c.before) {
      EXPECT_EQ(Read(dir_ + "/" + c.before), before);
    }
  } else {
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(changed);
    EXPECT_EQ(Read(dir_ + "/" + c.target), before + "allow https://site.example\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ + "/" + c.target).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // An existing list started as 0644 in these scenes, so 0600 shows that the write narrows the
    // mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The lock and the temporary file were in the target's folder.
    ASSERT_EQ(stat((dir_ + "/" + c.target + ".lock").c_str(), &st), 0);
  }
  // A link stays a link, to where it pointed; no file is put in its place.
  struct stat link_after {};
  ASSERT_EQ(lstat(path.c_str(), &link_after) == 0 && S_ISLNK(link_after.st_mode), was_link);
  // No temporary file is left anywhere in the scene.
  const std::string leftovers =
      "find '" + dir_ + "' -name 'sites.*' ! -name sites.lock | grep -q .";
  // grep -q . succeeds when find printed anything, so a non-zero status means that no temporary
  // file was found.
  EXPECT_NE(std::system(leftovers.c_str()), 0);
}

// The service reads a list by the same test vl40-token writes it by: an
// allow in a list another account could have written admits nothing, while
// a deny there still counts (a deny can only protect).
class ReadTest : public WriteTest {};

// The scenes that hold a list to read.
std::vector<WriteCase> ScenesWithAList() {
  std::vector<WriteCase> scenes;
  for (const WriteCase& c : kWrites) {
    // Scenes without a before have no file to append to: two dangling links, the loop and the new
    // list.
    if (c.before != nullptr) scenes.push_back(c);
  }
  return scenes;
}

TEST_P(ReadTest, TakesAllowsOnlyWhereWritingWould) {
  const WriteCase& c = GetParam();
  if (c.root_only && geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.scene).c_str()), 0) << c.scene;
  // Appends to the real file, not through the link; >> keeps owner and mode, so the scene's
  // condition still holds when the list is read.
  const std::string append = "cd '" + dir_ + "' && printf 'allow " + kSite +
                             "\ndeny https://other.example\n' >> " + c.before;
  ASSERT_EQ(std::system(append.c_str()), 0);
  host::SiteList sites("", dir_ + "/" + c.path);
  std::vector<std::string> log;
  sites.Refresh([&](const std::string& line) { log.push_back(line); });
  const host::Settings settings;
  // The table's refused column serves twice: what stops a write also makes the reader ignore
  // allows.
  const bool trusted = c.refused == nullptr;
  EXPECT_EQ(sites.Judge(settings, kSite),
            trusted ? host::OriginVerdict::kAdmitted : host::OriginVerdict::kUndecided);
  // Expected in both kinds of scene, since ignoring a list covers its allows only.
  EXPECT_EQ(sites.Judge(settings, "https://other.example"), host::OriginVerdict::kDeniedByUser);
  if (trusted) {
    EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
  } else {
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_NE(log[0].find("ignoring the allows of " + dir_ + "/" + c.path), std::string::npos);
    EXPECT_NE(log[0].find(c.refused), std::string::npos) << log[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteTest, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });
// ReadTest inherits only the fixture; its suite holds the tests declared under its own name, so
// the write test does not run again here.
INSTANTIATE_TEST_SUITE_P(Table, ReadTest, ::testing::ValuesIn(ScenesWithAList()),
                         [](const auto& info) { return std::string(info.param.name); });

// Another writer holds the lock while it replaces the list: a write waits for
// it and keeps its line, instead of renaming an older list over it.
TEST_F(SiteListFiles, AWriteWaitsForTheLockAndKeepsTheHoldersLine) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(user_, "allow https://a.example\n");
  const int lock = open((user_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // A flock belongs to the open file, not to the process, so the writer thread's own open of the
  // same file is blocked by this one.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  bool ok = false;
  std::string error;
  std::thread writer([&] {
    bool changed = false;
    ok = host::SetUserDecision(user_, kSite, false, &changed, &error);
  });
  // Gives the writer time to reach the lock. If it is slower than that, the expected text is the
  // same, since it then finds the new list.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Replace(user_, "allow https://a.example\nallow https://b.example\n");
  ASSERT_EQ(flock(lock, LOCK_UN), 0);
  // ok and error are written by the thread without synchronisation, so they may be read only after
  // the join.
  writer.join();
  close(lock);
  ASSERT_TRUE(ok) << error;
  // The line for b.example appeared while the writer waited; finding it here shows that the text
  // written back was read after the lock was gained, not before.
  EXPECT_EQ(Read(user_),
            "allow https://a.example\nallow https://b.example\ndeny " + std::string(kSite) + "\n");
}

// vl40d writes on its one event loop: a lock never let go fails the write in
// bounded time instead of stalling every page.
TEST_F(SiteListFiles, ALockHeldTooLongFailsTheWrite) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
  Write(user_, "allow https://a.example\n");
  const int lock = open((user_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  bool changed = false;
  std::string error;
  EXPECT_FALSE(host::SetUserDecision(user_, kSite, true, &changed, &error));
  const auto waited = std::chrono::steady_clock::now() - start;
  close(lock);
  EXPECT_NE(error.find("another program holds the lock " + user_ + ".lock"), std::string::npos)
      << error;
  // The lower bound shows that the writer did wait and did not give up at the first try; the two
  // seconds above it leave room for a slow machine.
  EXPECT_GE(waited, host::kListLockWait);
  EXPECT_LT(waited, host::kListLockWait + std::chrono::seconds(2));
  EXPECT_EQ(Read(user_), "allow https://a.example\n");
}

// The desktop answer against the list as it stands when it is written.
struct AnswerCase {
  const char* name;
  const char* list;  // nullptr: no list yet
  bool allow;
  host::AnswerOutcome outcome;
  const char* after;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// An allow gives way to a deny already in the list, in another spelling too and even when an allow
// stands before it, and the file is left alone. A deny, by contrast, replaces an allow on its own
// line. An answer that matches the list is reported as unchanged.
const AnswerCase kAnswers[] = {
    {"allow_without_a_list", nullptr, true, host::AnswerOutcome::kWritten,
     "allow https://site.example\n"},
    {"allow_beside_other_sites", "# mine\ndeny https://other.example\n", true,
     host::AnswerOutcome::kWritten,
     "# mine\ndeny https://other.example\nallow https://site.example\n"},
    {"allow_meets_a_deny", "# mine\ndeny https://site.example\n", true,
     host::AnswerOutcome::kDeniedInList, "# mine\ndeny https://site.example\n"},
    {"allow_meets_a_deny_spelled_otherwise", "deny HTTPS://Site.Example.:443\n", true,
     host::AnswerOutcome::kDeniedInList, "deny HTTPS://Site.Example.:443\n"},
    {"allow_meets_a_deny_after_an_allow", "allow https://site.example\ndeny https://site.example\n",
     true, host::AnswerOutcome::kDeniedInList,
     "allow https://site.example\ndeny https://site.example\n"},
    {"allow_already_allowed", "allow https://site.example\n", true, host::AnswerOutcome::kUnchanged,
     "allow https://site.example\n"},
    {"deny_replaces_an_allow", "allow https://site.example\n# mine\n", false,
     host::AnswerOutcome::kWritten, "deny https://site.example\n# mine\n"},
    {"deny_already_denied", "deny https://site.example\n", false, host::AnswerOutcome::kUnchanged,
     "deny https://site.example\n"},
    {"deny_without_a_list", nullptr, false, host::AnswerOutcome::kWritten,
     "deny https://site.example\n"},
};

class AnswerTest : public SiteListFiles, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, ADenyInTheListWins) {
  const AnswerCase& c = GetParam();
  // With no list the folder is missing too, so RecordAnswer has to create both.
  if (c.list != nullptr) {
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/user/vl40d'").c_str()), 0);
    Write(user_, c.list);
  }
  host::AnswerOutcome outcome = host::AnswerOutcome::kWritten;
  std::string error;
  // Meeting a deny still counts as success; the outcome, not the return value, tells the cases
  // apart.
  ASSERT_TRUE(host::RecordAnswer(user_, kSite, c.allow, &outcome, &error)) << error;
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(Read(user_), c.after);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// A list in a folder others may write is not written, but a deny it holds
// still decides the answer; without one, the caller hears why.
TEST_F(SiteListFiles, AnAnswerNotWrittenStillMeetsADeny) {
  // A plain mkdir is cut to 0755 by the mask, so chmod opens the folder afterwards.
  ASSERT_EQ(
      std::system(
          ("mkdir -p '" + dir_ + "/user/vl40d' && chmod 777 '" + dir_ + "/user/vl40d'").c_str()),
      0);
  Write(user_, "deny https://site.example\n");
  host::AnswerOutcome outcome = host::AnswerOutcome::kWritten;
  std::string error;
  // Succeeds although the folder's mode rules out a write: the deny in the list answers the
  // question, and nothing needs writing.
  ASSERT_TRUE(host::RecordAnswer(user_, kSite, true, &outcome, &error)) << error;
  EXPECT_EQ(outcome, host::AnswerOutcome::kDeniedInList);

  // No line covers this site, so the allow would have to be written, and the folder's mode makes
  // that fail.
  EXPECT_FALSE(host::RecordAnswer(user_, "https://other.example", true, &outcome, &error));
  EXPECT_NE(error.find("is writable by every account"), std::string::npos) << error;
  EXPECT_EQ(Read(user_), "deny https://site.example\n");
}

TEST(SiteListPaths, UserListFollowsTheBaseDirectoryRules) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copies are taken because setenv may invalidate the pointers getenv returned.
  const std::string saved_config = old_config ? old_config : "";
  const std::string saved_home = old_home ? old_home : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(host::UserSiteListPath(), "/cfg/vl40d/sites");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(host::UserSiteListPath(), "/home/me/.config/vl40d/sites");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(host::UserSiteListPath(), "/home/me/.config/vl40d/sites");
  // The variable is unset at this point, so a run that started without it needs no step here.
  if (old_config) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  // The leading part is left open; the 12 characters compared are the length of /vl40d/sites.
  EXPECT_EQ(host::AdministratorSiteListPath().substr(host::AdministratorSiteListPath().size() - 12),
            "/vl40d/sites");
}

}  // namespace

namespace {

TEST(RefusalThrottle, OneLinePerOriginAndMinuteWithBoundedMemory) {
  host::RefusalThrottle throttle;
  // Time is passed in by the caller, so minutes go by without sleeping.
  const auto t0 = host::RefusalThrottle::Clock::time_point() + std::chrono::hours(1);
  EXPECT_TRUE(throttle.ShouldLog(kSite, t0));
  EXPECT_FALSE(throttle.ShouldLog(kSite, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(throttle.ShouldLog("https://other.example", t0 + std::chrono::seconds(59)));
  // At exactly 60 seconds the minute is over, while 59 was still inside it.
  EXPECT_TRUE(throttle.ShouldLog(kSite, t0 + std::chrono::seconds(60)));

  // A flood of made-up origins fills the memory; past it nothing more is
  // told until a minute frees room.
  for (std::size_t i = 0; i < host::RefusalThrottle::kMaxOrigins; ++i) {
    // Even with nothing remembered beforehand, kMaxOrigins new names are enough to fill the
    // memory; what each call returns does not matter here.
    throttle.ShouldLog("https://" + std::to_string(i) + ".example", t0 + std::chrono::seconds(61));
  }
  EXPECT_FALSE(throttle.ShouldLog("https://late.example", t0 + std::chrono::seconds(62)));
  // At 122 seconds the entries made at 61 are 61 seconds old, so they have expired and there is
  // room.
  EXPECT_TRUE(throttle.ShouldLog("https://late.example", t0 + std::chrono::seconds(122)));
}

TEST(RefusalLogLine, SaysHowToAdmitInPrintableAscii) {
  host::SiteList sites("/admin/sites", "/user/sites");
  // The origin is quoted as it was sent, but the suggested command carries the normal form,
  // without the capital letters and the port.
  EXPECT_EQ(
      host::RefusalLogLine(host::OriginVerdict::kUndecided, "https://Site.Example:443", sites),
      "refused a page from origin https://Site.Example:443: no list allows it; to admit "
      "it: vl40-token allow https://site.example");
  EXPECT_EQ(
      host::RefusalLogLine(host::OriginVerdict::kDeniedByUser, "https://site.example.", sites),
      "refused a page from origin https://site.example.: denied in /user/sites; to admit "
      "it: vl40-token allow https://site.example");
  // No command is offered here, as a user's allow does not overrule an administrator's deny.
  EXPECT_EQ(host::RefusalLogLine(host::OriginVerdict::kDeniedByAdministrator, kSite, sites),
            "refused a page from origin https://site.example: denied by the administrator in "
            "/admin/sites");
  // Two unprintable bytes and a tail of 500 characters test the replacing and the cutting of the
  // quoted origin together.
  const std::string odd = host::RefusalLogLine(
      host::OriginVerdict::kNotAnOrigin, "https://a.example/\n\x01" + std::string(500, 'x'), sites);
  EXPECT_LT(odd.size(), 400u);
  for (unsigned char c : odd) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << odd;
  // Each of the two bytes became one question mark, and the x after them shows that the cut comes
  // later, within the tail.
  EXPECT_NE(odd.find("https://a.example/??x"), std::string::npos) << odd;
}

}  // namespace
