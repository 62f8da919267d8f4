// Parsing of the VL40_VTOKEN and VL40D_COMM_KEY settings.
#include "token_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "test_reports.h"
#include "virtual_bus.h"
#include "virtual_token.h"

using namespace vtoken;
using vtoken_test::Hex;

namespace {

struct GoodCase {
  const char *name;
  const char *text;
  size_t count;
  std::function<void(const std::vector<TokenConfig> &)> check;
};

TEST(TokenConfig, AcceptedTexts) {
  const GoodCase cases[] = {
      {"unset", nullptr, 1,
       [](const std::vector<TokenConfig> &t) {
         EXPECT_EQ(Hex(t[0].pid.data(), 4), "0123ABCD");
         EXPECT_EQ(Hex(t[0].sn.data(), 8), "5654303030303031");
         EXPECT_EQ(Hex(t[0].user_pin.data(), 8), "1111111111111111");
         EXPECT_EQ(Hex(t[0].so_pin.data(), 8), "2222222222222222");
         EXPECT_EQ(t[0].tries, 8);
         EXPECT_TRUE(t[0].session_key);
         EXPECT_EQ(t[0].latency_us, 0);
         EXPECT_EQ(t[0].busy, 0);
         EXPECT_LT(t[0].unplug_after, 0);
         EXPECT_EQ(t[0].state, "");
         EXPECT_FALSE(t[0].no_access);
       }},
      {"empty", "", 1, [](const std::vector<TokenConfig> &t) { EXPECT_TRUE(t[0].session_key); }},
      {"three default tokens", ";;", 3,
       [](const std::vector<TokenConfig> &t) {
         EXPECT_EQ(Hex(t[1].sn.data(), 8), "5654303030303032");
         EXPECT_EQ(Hex(t[2].sn.data(), 8), "5654303030303033");
         EXPECT_EQ(Hex(t[2].pid.data(), 4), "0123ABCD");
       }},
      {"every field",
       "pid=a1b2c3d4,sn=0011223344556677,user_pin=0102030405060708,"
       "so_pin=F1F2F3F4F5F6F7F8,tries=15,no_session_key,latency_us=250,busy=2,"
       "unplug_after=0,state=/tmp/x.state,no_access",
       1,
       [](const std::vector<TokenConfig> &t) {
         EXPECT_EQ(Hex(t[0].pid.data(), 4), "A1B2C3D4");
         EXPECT_EQ(Hex(t[0].sn.data(), 8), "0011223344556677");
         EXPECT_EQ(Hex(t[0].user_pin.data(), 8), "0102030405060708");
         EXPECT_EQ(Hex(t[0].so_pin.data(), 8), "F1F2F3F4F5F6F7F8");
         EXPECT_EQ(t[0].tries, 15);
         EXPECT_FALSE(t[0].session_key);
         EXPECT_EQ(t[0].latency_us, 250);
         EXPECT_EQ(t[0].busy, 2);
         EXPECT_EQ(t[0].unplug_after, 0);
         EXPECT_EQ(t[0].state, "/tmp/x.state");
         EXPECT_TRUE(t[0].no_access);
       }},
      {"fields stay with their token", "tries=1;pid=00000002,sn=0000000000000009", 2,
       [](const std::vector<TokenConfig> &t) {
         EXPECT_EQ(t[0].tries, 1);
         EXPECT_EQ(Hex(t[0].pid.data(), 4), "0123ABCD");
         EXPECT_EQ(t[1].tries, 8);
         EXPECT_EQ(Hex(t[1].pid.data(), 4), "00000002");
         EXPECT_EQ(Hex(t[1].sn.data(), 8), "0000000000000009");
       }},
      {"a node without access is that token's alone", ";no_access;", 3,
       [](const std::vector<TokenConfig> &t) {
         EXPECT_FALSE(t[0].no_access);
         EXPECT_TRUE(t[1].no_access);
         EXPECT_FALSE(t[2].no_access);
       }},
  };
  for (const GoodCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TokenConfig> tokens;
    std::string error;
    ASSERT_TRUE(ParseTokenConfig(c.text, &tokens, &error)) << error;
    ASSERT_EQ(tokens.size(), c.count);
    c.check(tokens);
  }
}

TEST(TokenConfig, RejectedTexts) {
  const std::string too_many(kMaxTokens, ';');  // one token more than a bus holds
  const struct {
    std::string text;
    const char *says;
  } cases[] = {
      {"bogus", "token 1: unknown field 'bogus'"},
      {";bogus=1", "token 2: unknown field 'bogus'"},
      {" pid=01234567", "unknown field ' pid'"},
      {"PID=01234567", "unknown field 'PID'"},
      {"pid=123", "pid needs 8 hex digits"},
      {"pid=0123ABCG", "pid needs 8 hex digits"},
      {"pid", "pid needs 8 hex digits"},
      {"sn=5654", "sn needs 16 hex digits"},
      {"user_pin=11111111111111111", "user_pin needs 16"},
      {"so_pin=", "so_pin needs 16"},
      {"tries=0", "tries needs a whole number from 1 to 15"},
      {"tries=16", "tries needs"},
      {"tries=-1", "tries needs"},
      {"tries=3x", "tries needs"},
      {"busy=", "busy needs"},
      {"latency_us=+5", "latency_us needs"},
      {"unplug_after=99999999999999999999", "unplug_after needs"},
      {"no_session_key=1", "no_session_key takes no value"},
      {"no_access=0", "no_access takes no value"},
      {"no_access,no_access", "field 'no_access' given twice"},
      {"state=", "state needs a file path"},
      {"pid=01234567,pid=01234567", "field 'pid' given twice"},
      {"tries=2,,busy=1", "empty field"},
      {"tries=2,", "empty field"},
      {"state=/tmp/a;state=/tmp/a", "token 2: state file '/tmp/a' is used by another token"},
      {too_many, "more than 127 tokens"},
      // The error is one log line: control bytes it quotes are shown escaped.
      {"bad\nfield", "unknown field 'bad\\x0Afield'"},
      {"pid=0123\r\n4567", "got '0123\\x0D\\x0A4567'"},
      {"state=/tmp/a\n;state=/tmp/a\n", "state file '/tmp/a\\x0A' is used"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<TokenConfig> tokens(1);
    std::string error;
    EXPECT_FALSE(ParseTokenConfig(c.text.c_str(), &tokens, &error));
    EXPECT_TRUE(tokens.empty());
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(TokenConfig, MalformedSettingLeavesAnEmptyBusAndSaysSoOnce) {
  for (const char *text : {"pid=xyz", "tries=99;"}) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Reset(text));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TokenCount(), 0);
    EXPECT_EQ(Token(0), nullptr);
    EXPECT_NE(said.find("VL40_VTOKEN: token 1:"), std::string::npos) << said;
    EXPECT_NE(said.find("no token"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

TEST(TokenConfig, CommKeySetting) {
  setenv(kCommKeyVariable, "000102030405060708090a0b0c0d0e0f", 1);
  ASSERT_TRUE(Reset(""));
  EXPECT_EQ(Hex(Token(0)->config().comm_key.data(), 16), "000102030405060708090A0B0C0D0E0F");

  for (const char *bad : {"00", "000102030405060708090a0b0c0d0e0g"}) {
    setenv(kCommKeyVariable, bad, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Reset(""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(kCommKeyVariable), std::string::npos);
    EXPECT_EQ(TokenCount(), 0);
  }
  unsetenv(kCommKeyVariable);
  ASSERT_TRUE(Reset(nullptr));
  EXPECT_EQ(Hex(Token(0)->config().comm_key.data(), 16), "3F8A21C75E90D46B1CE37708A952BD46");
}

}  // namespace
