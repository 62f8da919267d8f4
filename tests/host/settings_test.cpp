// Settings decide who may reach the token: a value read wrongly either locks
// the owner out or lets another account in, so every accepted form and every
// refusal is pinned here.
#include "settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Uids of accounts every Debian system has.
constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;

class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VL40D_ALLOWED_ORIGINS", "VL40D_ALLOWED_USERS", "VL40D_COMM_KEY",
                             "VL40D_ASK", "VL40D_IDLE_LOGOFF", "VL40D_ROUTER", "VL40D_DEBUG"}) {
      unsetenv(name);
    }
  }
};

struct UsersCase {
  const char* name;
  std::string value;
  bool loads;
  std::vector<uid_t> users;
  bool any;
  const char* error;  // part of the message when it does not load
};

void PrintTo(const UsersCase& c, std::ostream* os) { *os << c.name; }

class AllowedUsersTest : public SettingsEnv, public ::testing::WithParamInterface<UsersCase> {};

TEST_P(AllowedUsersTest, ParsesNamesIdsAndStar) {
  const UsersCase& c = GetParam();
  setenv("VL40D_ALLOWED_USERS", c.value.c_str(), 1);
  host::Settings settings;
  std::string error;
  ASSERT_EQ(host::LoadSettings(&settings, &error), c.loads) << error;
  if (c.loads) {
    EXPECT_EQ(settings.allowed_users, c.users);
    EXPECT_EQ(settings.allow_any_user, c.any);
  } else {
    EXPECT_NE(error.find("VL40D_ALLOWED_USERS"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

const std::vector<uid_t> kNoUsers;

INSTANTIATE_TEST_SUITE_P(
    Values, AllowedUsersTest,
    ::testing::Values(
        UsersCase{"name", "nobody", true, {kNobody}, false, ""},
        UsersCase{"names", "root,nobody", true, {kRoot, kNobody}, false, ""},
        UsersCase{"id", "1000", true, {1000}, false, ""},
        UsersCase{"id_not_in_passwd", "4000000000", true, {4000000000U}, false, ""},
        UsersCase{"ids_and_names_with_blanks",
                  " 1000 ,\tnobody , 0",
                  true,
                  {1000, kNobody, kRoot},
                  false,
                  ""},
        UsersCase{"star", "*", true, kNoUsers, true, ""},
        UsersCase{"star_among_ids", "1000, *", true, {1000}, true, ""},
        UsersCase{"empty", "", true, kNoUsers, false, ""},
        UsersCase{"blanks", " \t ", true, kNoUsers, false, ""},
        UsersCase{"unknown_name", "no-such-user-vl40", false, {}, false, "no user named"},
        UsersCase{"unknown_after_known",
                  "nobody,no-such-user-vl40",
                  false,
                  {},
                  false,
                  "no-such-user-vl40"},
        UsersCase{"empty_entry", "1000,,nobody", false, {}, false, "is not a user name"},
        UsersCase{"lone_comma", ",", false, {}, false, "is not a user name"},
        UsersCase{"negative", "-1", false, {}, false, "is not a user name"},
        UsersCase{"no_uid", "4294967295", false, {}, false, "is not a user name"},
        UsersCase{"id_overflows", "4294967296", false, {}, false, "is not a user name"},
        UsersCase{"space_inside", "no body", false, {}, false, "is not a user name"},
        UsersCase{"passwd_line", "nobody:x:65534", false, {}, false, "is not a user name"},
        UsersCase{"semicolons", "root;nobody", false, {}, false, "is not a user name"},
        UsersCase{"control_byte", "nob\x01ody", false, {}, false, "is not a user name"},
        UsersCase{"star_with_text", "*x", false, {}, false, "is not a user name"},
        // An environment value may be 128 KiB long.
        UsersCase{"huge_name", std::string(100000, 'a'), false, {}, false, "is not a user name"}),
    [](const ::testing::TestParamInfo<UsersCase>& info) { return info.param.name; });

// The origin list shares the list splitting with the user list, and the
// origin grammar with the site lists: an entry is stored as the lists store
// it, so a page the setting names is admitted however either spells it.
struct OriginsCase {
  const char* name;
  const char* value;
  bool loads;
  std::vector<std::string> origins;
  const char* error;  // part of the message when it does not load
};

void PrintTo(const OriginsCase& c, std::ostream* os) { *os << c.name; }

class AllowedOriginsTest : public SettingsEnv, public ::testing::WithParamInterface<OriginsCase> {};

TEST_P(AllowedOriginsTest, SplitsChecksAndNormalisesEachOrigin) {
  const OriginsCase& c = GetParam();
  setenv("VL40D_ALLOWED_ORIGINS", c.value, 1);
  host::Settings settings;
  std::string error;
  ASSERT_EQ(host::LoadSettings(&settings, &error), c.loads) << error;
  if (c.loads) {
    EXPECT_EQ(settings.allowed_origins, c.origins);
  } else {
    EXPECT_EQ(error.rfind("VL40D_ALLOWED_ORIGINS: \"", 0), 0u) << error;
    EXPECT_NE(error.find("is not an origin (scheme://host[:port]) or *"), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

const std::vector<std::string> kNoOrigins;

INSTANTIATE_TEST_SUITE_P(
    Values, AllowedOriginsTest,
    ::testing::Values(
        OriginsCase{"two",
                    "https://a.example, http://b.example:81",
                    true,
                    {"https://a.example", "http://b.example:81"},
                    ""},
        OriginsCase{"stored_normalised",
                    "HTTPS://A.Example:443,http://b.example:080",
                    true,
                    {"https://a.example", "http://b.example"},
                    ""},
        OriginsCase{"trailing_dot_dropped",
                    "https://a.example.,https://b.example.:8443",
                    true,
                    {"https://a.example", "https://b.example:8443"},
                    ""},
        OriginsCase{"star_among_origins", "https://a.example, *", true, {"https://a.example"}, ""},
        OriginsCase{"blanks", "  ", true, kNoOrigins, ""},
        OriginsCase{"empty_entry", "https://a.example,,https://b.example", false, {}, "\"\""},
        OriginsCase{"trailing_comma", "https://a.example,", false, {}, "\"\""},
        OriginsCase{"no_scheme", "app.example.com", false, {}, "scheme://host"},
        OriginsCase{"path", "https://a.example/path", false, {}, "no path"},
        OriginsCase{"null", "null", false, {}, "\"null\" is the origin of a page without one"},
        OriginsCase{"port_zero", "https://a.example:0", false, {}, "a port is a number"},
        OriginsCase{"port_too_big", "https://a.example:99999", false, {}, "a port is a number"},
        OriginsCase{"only_a_dot", "https://.", false, {}, "a label is empty"},
        OriginsCase{"two_trailing_dots", "https://a.example..", false, {}, "a label is empty"}),
    [](const ::testing::TestParamInfo<OriginsCase>& info) { return info.param.name; });

// A uid that is not this process's own, whichever account runs the tests.
uid_t ForeignUid(uid_t candidate) { return candidate == geteuid() ? candidate + 1 : candidate; }

// Only the two words: a typo must not silently turn the question off, nor on.
TEST_F(SettingsEnv, AskIsYesByDefaultAndTakesOnlyYesOrNo) {
  host::Settings settings;
  std::string error;
  ASSERT_TRUE(host::LoadSettings(&settings, &error)) << error;
  EXPECT_TRUE(settings.ask);
  const struct {
    const char* value;
    bool loads;
    bool ask;
  } cases[] = {{"yes", true, true}, {"no", true, false}, {"No", false, false},
               {"0", false, false}, {"", false, false},  {"yes ", false, false}};
  for (const auto& c : cases) {
    setenv("VL40D_ASK", c.value, 1);
    error.clear();
    EXPECT_EQ(host::LoadSettings(&settings, &error), c.loads) << "\"" << c.value << "\"";
    if (c.loads) {
      EXPECT_EQ(settings.ask, c.ask) << c.value;
    } else {
      EXPECT_NE(error.find("VL40D_ASK"), std::string::npos) << error;
    }
  }
}

// How long verified PINs outlive a site's pages: whole seconds up to a day,
// nothing else, so a typo cannot keep them for ever or end them at once.
TEST_F(SettingsEnv, IdleLogoffIsWholeSecondsUpToADay) {
  host::Settings settings;
  std::string error;
  ASSERT_TRUE(host::LoadSettings(&settings, &error)) << error;
  EXPECT_EQ(settings.idle_logoff, std::chrono::seconds(120)) << "unset";
  const struct {
    const char* value;
    bool loads;
    long seconds;
  } rows[] = {
      {"0", true, 0},
      {"1", true, 1},
      {"120", true, 120},
      {"86400", true, 86400},
      {"007", true, 7},
      {"86401", false, 0},
      {"4294967296", false, 0},  // past 32 bits
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1.5", false, 0},
      {"2m", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.value + "\"");
    setenv("VL40D_IDLE_LOGOFF", r.value, 1);
    error.clear();
    ASSERT_EQ(host::LoadSettings(&settings, &error), r.loads) << error;
    if (r.loads) {
      EXPECT_EQ(settings.idle_logoff, std::chrono::seconds(r.seconds));
    } else {
      EXPECT_EQ(error, std::string("VL40D_IDLE_LOGOFF: expected whole seconds from 0 to 86400, "
                                   "not \"") +
                           r.value + "\"");
    }
  }
}

// Whether vl40d may ever listen on the port itself, and what the journal
// receives: a misspelt word is refused, never read as the default.
TEST_F(SettingsEnv, RouterAndDebugTakeOnlyTheirWords) {
  host::Settings settings;
  std::string error;
  ASSERT_TRUE(host::LoadSettings(&settings, &error)) << error;
  EXPECT_FALSE(settings.router_required);
  EXPECT_FALSE(settings.debug_frames);
  const struct {
    const char* variable;
    const char* value;
    bool loads;
    bool set;  // router_required or debug_frames, as the variable says
  } cases[] = {
      {"VL40D_ROUTER", "required", true, true},   {"VL40D_ROUTER", "auto", true, false},
      {"VL40D_ROUTER", "Required", false, false}, {"VL40D_ROUTER", "", false, false},
      {"VL40D_ROUTER", "yes", false, false},      {"VL40D_DEBUG", "frames", true, true},
      {"VL40D_DEBUG", " frames ", true, true},    {"VL40D_DEBUG", "", true, false},
      {"VL40D_DEBUG", "frames,", false, false},   {"VL40D_DEBUG", "all", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
    unsetenv("VL40D_ROUTER");
    unsetenv("VL40D_DEBUG");
    setenv(c.variable, c.value, 1);
    error.clear();
    EXPECT_EQ(host::LoadSettings(&settings, &error), c.loads) << error;
    if (!c.loads) {
      EXPECT_EQ(error.find(c.variable), 0u) << error;
      continue;
    }
    const bool required = std::string(c.variable) == "VL40D_ROUTER";
    EXPECT_EQ(required ? settings.router_required : settings.debug_frames, c.set);
  }
  unsetenv("VL40D_ROUTER");
  unsetenv("VL40D_DEBUG");
}

TEST(IsUserAllowed, OwnAccountAlwaysOthersOnlyAsListed) {
  const uid_t listed = ForeignUid(1000);
  const uid_t unlisted = ForeignUid(listed + 1);

  host::Settings none;
  EXPECT_TRUE(host::IsUserAllowed(none, geteuid()));
  EXPECT_FALSE(host::IsUserAllowed(none, listed));
  EXPECT_FALSE(host::IsUserAllowed(none, ForeignUid(kRoot)));

  host::Settings some;
  some.allowed_users = {listed};
  EXPECT_TRUE(host::IsUserAllowed(some, geteuid()));
  EXPECT_TRUE(host::IsUserAllowed(some, listed));
  EXPECT_FALSE(host::IsUserAllowed(some, unlisted));

  host::Settings any;
  any.allow_any_user = true;
  EXPECT_TRUE(host::IsUserAllowed(any, unlisted));
}

// An environment value may be 128 KiB long. An origin far past any a browser
// sends is refused like any other malformed one, not by exhausting the stack.
TEST_F(SettingsEnv, OverlongOriginIsRefusedWithoutExhaustingTheStack) {
  // 253 characters in labels of at most 63.
  const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd');
  const struct {
    const char* name;
    std::string value;
    bool loads;
  } rows[] = {
      {"longest_dns_name", "https://" + longest_name + ":65535", true},
      {"dns_name_one_too_long", "https://a" + longest_name + ":65535", false},
      {"huge_name", "http://" + std::string(100000, 'a'), false},
      {"huge_ipv6", "http://[" + std::string(100000, ':') + "]", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    setenv("VL40D_ALLOWED_ORIGINS", r.value.c_str(), 1);
    host::Settings settings;
    std::string error;
    EXPECT_EQ(host::LoadSettings(&settings, &error), r.loads) << error;
    if (!r.loads) {
      EXPECT_NE(error.find("is not an origin"), std::string::npos) << error.size();
    }
  }
}

}  // namespace
