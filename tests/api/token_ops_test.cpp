// Token operations over the virtual bus: the order of checks (handle, then
// arguments, then device), the storage scheme and what reaches the wire.
#include <ctype.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "virtual_token.h"
#include "vl340api.h"
#include "vl_result.h"

namespace {

using apitest::BusTest;
using apitest::kClearToken;
using apitest::kPid;
using apitest::kSoPin;
using apitest::kUserPin;
using apitest::Requests;

// Drives the public vl_ calls against a virtual token and checks both the return code and the
// recorded bus traffic. The early tests run tables of named calls, so that one loop can demand the
// same refusal from each and then an empty transfer log. Later tests clear the log, make a call,
// and decode the requests with Requests or Pieces to check addresses, lengths and padding. The
// handle h comes from the fixture's Open, and it works only while this process is registered on
// it, which the closing tests take apart through close, fork and a new find.
struct Op {
  const char *name;
  std::function<int()> call;
};

// Every operation on a handle, given arguments that would also be refused:
// the handle check must come first.
std::vector<Op> OpsOnHandle(int handle) {
  // Static because the lambdas run after this function has returned: [=] does not copy statics, so
  // the pointers they pass stay valid.
  static unsigned char out[16];
  static char text[61];
  return {
      {"CloseToken", [=] { return vl_CloseToken(handle); }},
      {"Verify", [=] { return vl_Verify(handle, 7, nullptr); }},
      {"ChangeUserPIN", [=] { return vl_ChangeUserPIN(handle, nullptr, "x"); }},
      {"SetKeyEx", [=] { return vl_SetKeyEx(handle, 0, 0, nullptr); }},
      {"SetKey", [=] { return vl_SetKey(handle, 9, "k"); }},
      {"HMAC_MD5", [=] { return vl_HMAC_MD5(handle, 0, -1, nullptr, out); }},
      {"Read", [=] { return vl_Read(handle, 6144, 1, text); }},
      {"Write", [=] { return vl_Write(handle, 0, -1, nullptr); }},
      {"GenPID", [=] { return vl_GenPID(handle, 52, nullptr, text); }},
      {"SetupToken", [=] { return vl_SetupToken(handle, 16, 16, 2, 1); }},
      {"GetSN", [=] { return vl_GetSN(handle, nullptr); }},
      {"GenRandom", [=] { return vl_GenRandom(handle, nullptr); }},
  };
}

class TokenOps : public BusTest {};

TEST_F(TokenOps, HandleIsCheckedBeforeAnythingElse) {
  Open();
  // 1 lies within the table but was never opened; the other values lie outside it. Both cases must
  // give the same code.
  for (int handle : {-1, 32, INT_MIN, 1}) {
    for (const Op &op : OpsOnHandle(handle)) {
      EXPECT_EQ(op.call(), 2) << op.name << " handle " << handle;
    }
  }
  // The code alone would not show whether something was sent before the refusal; the empty log
  // does.
  EXPECT_TRUE(vtoken::Transfers().empty());

  ASSERT_EQ(vl_CloseToken(h), 0);
  // A successful close talks to the token itself, so its traffic is dropped before the refused
  // calls are judged.
  vtoken::ClearTransfers();
  for (const Op &op : OpsOnHandle(h)) EXPECT_EQ(op.call(), 2) << op.name << " after close";
  EXPECT_TRUE(vtoken::Transfers().empty());
}

TEST_F(TokenOps, ArgumentsAreRefusedBeforeAnyDeviceCall) {
  Open();
  static unsigned char out[16];
  static char buf[6144];
  // m52 backs a length of 52 with enough text, so that the length itself is what gets refused. m51
  // does the opposite for the HMAC row, where the length is one more than the text holds.
  const std::string m51(51, 'm'), m52(52, 'm'), k32(32, 'k'), k33(33, 'k');
  // Passed as the handle output of the refused opens; the check for 7 at the end shows that none
  // of them wrote to it.
  int dummy = 7;
  // Several rows aim at range checks that only add offset and length. 6100 + 45 is 6145, one past
  // the end; 100 - 61 is 39, which looks valid although the length is negative; 65535 + INT_MAX
  // does not fit in an int. The 17-digit current PIN is refused here, whereas vl_Verify takes
  // longer text and uses its first 16 digits.
  const Op rows[] = {
      {"find null pid",
       [] {
         unsigned n;
         return vl_FindToken(nullptr, &n);
       }},
      {"find null count", [] { return vl_FindToken(kPid, nullptr); }},
      {"find 7 digits",
       [] {
         unsigned n;
         return vl_FindToken("0123ABC", &n);
       }},
      {"find 9 digits",
       [] {
         unsigned n;
         return vl_FindToken("0123ABCD0", &n);
       }},
      {"find non-hex",
       [] {
         unsigned n;
         return vl_FindToken("0123ABCG", &n);
       }},
      {"find space",
       [] {
         unsigned n;
         return vl_FindToken("0123 BCD", &n);
       }},
      {"open null handle", [] { return vl_OpenToken(nullptr, kPid, 1); }},
      {"open null pid", [&] { return vl_OpenToken(&dummy, nullptr, 1); }},
      {"open 9 digits", [&] { return vl_OpenToken(&dummy, "0123ABCD0", 1); }},
      {"open position 0", [&] { return vl_OpenToken(&dummy, kPid, 0); }},
      {"open position -1", [&] { return vl_OpenToken(&dummy, kPid, -1); }},
      {"open non-hex", [&] { return vl_OpenToken(&dummy, "0123ABCz", 1); }},
      {"verify null", [&] { return vl_Verify(h, 0, nullptr); }},
      {"verify kind 2", [&] { return vl_Verify(h, 2, kUserPin); }},
      {"verify kind -1", [&] { return vl_Verify(h, -1, kUserPin); }},
      {"verify 15 digits", [&] { return vl_Verify(h, 0, "111111111111111"); }},
      {"verify 16th not hex", [&] { return vl_Verify(h, 0, "111111111111111g"); }},
      {"change null current", [&] { return vl_ChangeUserPIN(h, nullptr, kUserPin); }},
      {"change null new", [&] { return vl_ChangeUserPIN(h, kUserPin, nullptr); }},
      {"change 17 current", [&] { return vl_ChangeUserPIN(h, "11111111111111111", kUserPin); }},
      {"change 15 new", [&] { return vl_ChangeUserPIN(h, kUserPin, "111111111111111"); }},
      {"change new non-hex", [&] { return vl_ChangeUserPIN(h, kUserPin, "111111111111111X"); }},
      {"setkey null", [&] { return vl_SetKey(h, 1, nullptr); }},
      {"setkey 33 chars", [&] { return vl_SetKey(h, 1, k33.c_str()); }},
      {"setkey slot 0", [&] { return vl_SetKey(h, 0, "k"); }},
      {"setkey slot 9", [&] { return vl_SetKey(h, 9, "k"); }},
      {"setkeyex kind 1 33 chars", [&] { return vl_SetKeyEx(h, 1, 1, k33.c_str()); }},
      {"hmac slot 0", [&] { return vl_HMAC_MD5(h, 0, 1, "a", out); }},
      {"hmac slot 9", [&] { return vl_HMAC_MD5(h, 9, 1, "a", out); }},
      {"hmac null message", [&] { return vl_HMAC_MD5(h, 1, 0, nullptr, out); }},
      {"hmac 52 chars", [&] { return vl_HMAC_MD5(h, 1, 52, m52.c_str(), out); }},
      {"hmac length -1", [&] { return vl_HMAC_MD5(h, 1, -1, "abc", out); }},
      {"hmac length > text", [&] { return vl_HMAC_MD5(h, 1, 4, "abc", out); }},
      {"hmac length 52 of 51", [&] { return vl_HMAC_MD5(h, 1, 52, m51.c_str(), out); }},
      {"hmac null digest", [&] { return vl_HMAC_MD5(h, 1, 1, "a", nullptr); }},
      {"read past 6144", [&] { return vl_Read(h, 6100, 45, buf); }},
      {"read offset 6144", [&] { return vl_Read(h, 6144, 1, buf); }},
      {"read huge offset", [&] { return vl_Read(h, 65535, 1, buf); }},
      {"read INT_MAX", [&] { return vl_Read(h, 65535, INT_MAX, buf); }},
      {"read length -1", [&] { return vl_Read(h, 0, -1, buf); }},
      {"read length -61", [&] { return vl_Read(h, 100, -61, buf); }},
      {"read null buffer", [&] { return vl_Read(h, 0, 1, nullptr); }},
      {"write past 6144", [&] { return vl_Write(h, 6100, 45, m52.c_str()); }},
      {"write length -1", [&] { return vl_Write(h, 0, -1, "a"); }},
      {"write null data", [&] { return vl_Write(h, 0, 1, nullptr); }},
      {"write data short", [&] { return vl_Write(h, 0, 4, "abc"); }},
      {"genpid seed 52", [&] { return vl_GenPID(h, 52, m52.c_str(), buf); }},
      {"genpid null seed", [&] { return vl_GenPID(h, 0, nullptr, buf); }},
      {"genpid seed short", [&] { return vl_GenPID(h, 4, "abc", buf); }},
      {"genpid null out", [&] { return vl_GenPID(h, 1, "a", nullptr); }},
      {"setup reserved 1", [&] { return vl_SetupToken(h, 0, 0, 0, 1); }},
      {"setup high 16", [&] { return vl_SetupToken(h, 16, 0, 0, 0); }},
      {"setup low 16", [&] { return vl_SetupToken(h, 0, 16, 0, 0); }},
      {"setup flag 2", [&] { return vl_SetupToken(h, 0, 0, 2, 0); }},
      {"getsn null", [&] { return vl_GetSN(h, nullptr); }},
      {"random null", [&] { return vl_GenRandom(h, nullptr); }},
  };
  for (const Op &op : rows) EXPECT_EQ(op.call(), 3) << op.name;
  EXPECT_TRUE(vtoken::Transfers().empty());
  EXPECT_EQ(dummy, 7);
  // A refused find changed nothing: the handle is still registered and open.
  unsigned char sn[8];
  EXPECT_EQ(vl_GetSN(h, sn), 0);
}

// One storage request as read from the wire. The comparison lets a whole transfer be checked as a
// vector, so order and count are tested along with the values.
struct Piece {
  int address;
  int length;
  bool operator==(const Piece &o) const { return address == o.address && length == o.length; }
};

// Address and length of every storage request of one command.
std::vector<Piece> Pieces(int code) {
  std::vector<Piece> out;
  // Byte 1 holds the length, and bytes 2 and 3 the address with the high byte first: 0x17 and 0xE8
  // give 0x17E8, which is 6120.
  for (const auto &r : Requests(code)) out.push_back({r[2] << 8 | r[3], r[1]});
  return out;
}

TEST_F(TokenOps, StorageTransfersGoInPiecesOf60InOffsetOrder) {
  Open(kClearToken);
  ASSERT_EQ(vl_Verify(h, 0, kUserPin), 0);
  std::string data(6144, '\0');
  // 60 is not a multiple of 26, so neighbouring pieces start on different letters (A, then I, then
  // Q), and swapping or repeating one changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  // The order of the rows matters: the 130-byte read follows the 130-byte write and is the last
  // row to fill buf, which is compared after the loop. The first row ends exactly at 6144, and a
  // length of 0 succeeds without any request.
  struct Row {
    bool write;
    unsigned short offset;
    int length;
    std::vector<Piece> want;
  } rows[] = {
      {false, 6100, 44, {{6100, 44}}},
      {false, 0, 0, {}},
      {true, 0, 0, {}},
      {false, 0, 60, {{0, 60}}},
      {true, 0, 130, {{0, 60}, {60, 60}, {120, 10}}},
      {false, 0, 130, {{0, 60}, {60, 60}, {120, 10}}},
      {true, 6143, 1, {{6143, 1}}},
  };
  std::vector<char> buf(6144);
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << (r.write ? "write " : "read ") << r.offset << "+" << r.length);
    vtoken::ClearTransfers();
    const int rc = r.write ? vl_Write(h, r.offset, r.length, data.c_str())
                           : vl_Read(h, r.offset, r.length, buf.data());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Pieces(r.write ? 0x3D : 0x3C), r.want);
  }
  // The 130 bytes written came back in the read above.
  EXPECT_EQ(std::string(buf.data(), 130), data.substr(0, 130));

  vtoken::ClearTransfers();
  ASSERT_EQ(vl_Write(h, 0, 6144, data.c_str()), 0);
  std::vector<Piece> sent = Pieces(0x3D);
  // 6144 is 102 * 60 + 24, so there are 103 requests and the last one starts at 102 * 60 = 6120.
  ASSERT_EQ(sent.size(), 103u);
  EXPECT_EQ(sent.back(), (Piece{6120, 24}));
  // Clears what the earlier reads left, so that only the full read can produce the match.
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_EQ(vl_Read(h, 0, 6144, buf.data()), 0);
  EXPECT_EQ(std::string(buf.data(), 6144), data);
}

// A failing piece ends the transfer with its code; earlier pieces stay written.
TEST_F(TokenOps, FailingPieceStopsTheRestAndKeepsEarlierPieces) {
  char state[64];
  // The process id in the name keeps test runs that overlap from sharing a state file.
  snprintf(state, sizeof state, "/tmp/vl40d-api-test-%d.state", static_cast<int>(getpid()));
  // A file left by an earlier run would give the token old contents, and the zero bytes expected
  // at the end would not hold.
  remove(state);
  const std::string base = std::string(kClearToken) + ",state=" + state;

  // Count the exchanges up to the write, then let the token vanish after the
  // first piece.
  Fresh(base.c_str());
  // This find, open and verify must cost as many exchanges as the Open and Verify of the faulty
  // run below, or the token would vanish at a different point.
  unsigned count = 0;
  ASSERT_EQ(vl_FindToken(kPid, &count), 0);
  ASSERT_EQ(vl_OpenToken(&h, kPid, 1), 0);
  ASSERT_EQ(vl_Verify(h, 0, kUserPin), 0);
  int exchanges = 0;
  // An exchange also has a set-report transfer, so only request 0x01 is counted, which adds one
  // per exchange.
  for (const vtoken::Transfer &t : vtoken::Transfers()) exchanges += t.request == 0x01;
  // Makes the faulty run start from the same blank token as the counting run.
  remove(state);
  // One more than the setup needs: if 9 exchanges were counted, 10 lets the first piece through
  // and the second one fails.
  const std::string faulty = base + ",unplug_after=" + std::to_string(exchanges + 1);
  Open(faulty.c_str());
  ASSERT_EQ(vl_Verify(h, 0, kUserPin), 0);
  vtoken::ClearTransfers();

  const std::string data(130, 'w');
  const int rc = vl_Write(h, 0, 130, data.c_str());
  EXPECT_LT(rc, 0) << "the transfer error of the second piece";
  std::vector<int> sends;
  for (const vtoken::Transfer &t : vtoken::Transfers()) {
    // Keeps the result of each send: 64 is a complete report, and the failed send must carry the
    // very code that vl_Write returned.
    if (t.request == apitest::kSetReport) sends.push_back(t.result);
  }
  EXPECT_EQ(sends, (std::vector<int>{64, rc})) << "the second piece failed, no third was tried";
  // Two sends were attempted, but only the one that reached the token is listed as a request.
  EXPECT_EQ(Pieces(0x3D), (std::vector<Piece>{{0, 60}}));

  Open(base.c_str());  // the same token again, from its saved state
  ASSERT_EQ(vl_Verify(h, 0, kUserPin), 0);
  // Zeroed, but the 70 zero bytes expected after the first piece come from the token: the read
  // covers all 130, and pieces two (60) and three (10) were never stored.
  char back[131] = {};
  ASSERT_EQ(vl_Read(h, 0, 130, back), 0);
  EXPECT_EQ(std::string(back, 60), std::string(60, 'w'));
  EXPECT_EQ(std::string(back + 60, 70), std::string(70, '\0'));
  remove(state);
}

// An operation is one request: a storage transfer of many pieces ends within
// the request's time. The piece that can no longer start fails with the
// timeout code and ends the transfer; earlier pieces stay done, and the next
// operation has its full time again.
TEST_F(TokenOps, LongTransferEndsWithinTheRequestTime) {
  // About 10 ms an exchange: the 103 pieces of a full write take a second.
  Open("no_session_key,latency_us=5000");
  ASSERT_EQ(vl_Verify(h, 0, kUserPin), 0);
  vtoken::ClearTransfers();
  // At about 10 ms an exchange this leaves room for roughly 20 of the 103 pieces, enough to send
  // some and too little to send all.
  constexpr int kRequestMs = 200;
  const int kept = g_RequestTimeoutMs;
  g_RequestTimeoutMs = kRequestMs;
  const std::string data(VL_STORAGE_SIZE, 'w');
  const auto start = std::chrono::steady_clock::now();
  const int rc = vl_Write(h, 0, VL_STORAGE_SIZE, data.c_str());
  const auto took = std::chrono::steady_clock::now() - start;
  // The timeout is a global shared with the other tests. It is restored before the first
  // assertion, since a failing ASSERT returns from the test at once.
  g_RequestTimeoutMs = kept;

  EXPECT_EQ(rc, VL_ERR_TIMEOUT);
  EXPECT_LT(took, std::chrono::milliseconds(kRequestMs + 2000));
  // The pieces that reached the token went in offset order and were stored;
  // nothing after them was sent or written.
  const std::vector<Piece> sent = Pieces(0x3D);
  // With no piece sent, the loop and the comparisons below would pass without having checked
  // anything.
  ASSERT_FALSE(sent.empty());
  ASSERT_LT(sent.size(), 103u);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i], (Piece{static_cast<int>(60 * i), 60}));
  // Looks into the virtual token directly, so the result does not depend on vl_Read.
  const auto &storage = vtoken::Token(0)->storage();
  const size_t written = 60 * sent.size();
  EXPECT_EQ(std::string(storage.begin(), storage.begin() + written), std::string(written, 'w'));
  EXPECT_EQ(std::string(storage.begin() + written, storage.end()),
            std::string(storage.size() - written, '\0'));

  // The extra zero byte ends the text, which lets the string below be built without a length.
  char back[61] = {};
  EXPECT_EQ(vl_Read(h, 0, 60, back), 0);
  EXPECT_EQ(std::string(back), std::string(60, 'w'));
}

TEST_F(TokenOps, VerifySendsOnlyTheFirst16Digits) {
  Open(kClearToken);
  // ZZ is not hex and would be refused within the first 16 characters; past them it is neither
  // checked nor sent.
  EXPECT_EQ(vl_Verify(h, 0, "1111111111111111ZZ"), 0);
  EXPECT_EQ(vl_Verify(h, 1, "2222222222222222"), 0);
  const auto sent = Requests(0x41);
  ASSERT_EQ(sent.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(sent[k][1], k);
    // Two digits make one byte, so sixteen 1s become eight bytes of 0x11 at offsets 4 to 11.
    const uint8_t digit = k == 0 ? 0x11 : 0x22;
    EXPECT_EQ(std::vector<uint8_t>(sent[k].begin() + 4, sent[k].begin() + 12),
              std::vector<uint8_t>(8, digit));
    // The byte right after the PIN would hold the first trace of the extra text if it were passed
    // on.
    EXPECT_EQ(sent[k][12], 0);
  }
}

TEST_F(TokenOps, ChangeUserPinSendsNewPinOnlyAfterCurrentVerifies) {
  Open();
  // The token's own answer to a wrong PIN: 0xF2 with 7 tries left.
  EXPECT_EQ(vl_ChangeUserPIN(h, "9999999999999999", "3333333333333333"), 247);
  // 0x3F is the request that carries the new PIN, so the failed check of the current one must keep
  // it off the wire.
  EXPECT_TRUE(Requests(0x3F).empty());
  EXPECT_EQ(vl_ChangeUserPIN(h, kUserPin, "3333333333333333"), 0);
  EXPECT_EQ(Requests(0x3F).size(), 1u);
  EXPECT_EQ(vl_Verify(h, 0, "3333333333333333"), 0);
  // Only a nonzero code is required, because the exact value depends on the tries left.
  EXPECT_NE(vl_Verify(h, 0, kUserPin), 0);
}

TEST_F(TokenOps, SetKeyExHandsTheDeviceAZeroFilledField) {
  Open(kClearToken);
  ASSERT_EQ(vl_Verify(h, 1, kSoPin), 0);
  const std::string k32 = "0123456789abcdefghijklmnopqrstuv";
  struct Row {
    int kind;
    int slot;
    std::string key;
    // How many characters of the key may go out. The kind decides it: 32 for kind 0, and 16 for
    // kinds 1 and 3 in these rows.
    size_t field;
  } rows[] = {
      {0, 1, "abc", 32}, {1, 8, "abc", 16}, {0, 2, k32, 32}, {3, 3, k32, 16}, {0, 4, "", 32}};
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " key " << r.key);
    vtoken::ClearTransfers();
    ASSERT_EQ(vl_SetKeyEx(h, r.kind, r.slot, r.key.c_str()), 0);
    const auto sent = Requests(0x3E);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], r.slot);
    EXPECT_EQ(sent[0][2], r.kind);
    // The expected payload starts as 60 zeros and receives the key up to the field size. With kind
    // 3, the 32-character key leaves only 0123456789abcdef, and the remaining 44 bytes must be
    // zero.
    std::vector<uint8_t> want(60, 0);
    for (size_t i = 0; i < r.key.size() && i < r.field; ++i) want[i] = r.key[i];
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 4, sent[0].end()), want);
  }
}

TEST_F(TokenOps, OneRegistrationPerProcessAndCloseEndsIt) {
  Open();
  int again = -1;
  ASSERT_EQ(vl_OpenToken(&again, kPid, 1), 0);
  EXPECT_EQ(again, h);
  const unsigned id = static_cast<unsigned>(getpid());
  // One removal has to be enough: had the second open added its own entry, the check on the next
  // line would still find this process.
  EXPECT_EQ(RemoveThread(h, id), 0);
  EXPECT_EQ(CheckThread(h, id), -1);
  // Puts the registration back, since vl_CloseToken would otherwise answer 2 without reaching the
  // token.
  ASSERT_EQ(AddThread(h, id), 0);

  vtoken::ClearTransfers();
  EXPECT_EQ(vl_CloseToken(h), 0);
  EXPECT_EQ(Requests(0x42).size(), 1u) << "the token is logged off and closed";
  EXPECT_EQ(vtoken::OpenHandles(), 0);
  EXPECT_EQ(vl_CloseToken(h), 2);
  EXPECT_EQ(vl_CloseToken(5), 2) << "never opened";
}

// The layer keeps the process identifier between calls; a forked child must
// still be told apart from the parent that registered the handle.
TEST_F(TokenOps, ForkedChildIsNotTheParentThatOpened) {
  Open();
  unsigned char sn[8];
  // Has to run before the fork: it makes the layer hold the parent's identifier, which the child
  // then inherits.
  ASSERT_EQ(vl_GetSN(h, sn), 0) << "the parent's registration stands";

  // Child outcomes as exit-status bits, since its own assertions would not
  // reach this test's report.
  constexpr int kChildPassedForParent = 1;
  constexpr int kChildRefusedOwnRegistration = 2;
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    // The child inherits the table with the parent's entry in it, but its own id is not there, so
    // 2 is the right answer.
    if (vl_GetSN(h, sn) != 2) status |= kChildPassedForParent;
    // Changes only the child's copy of the table; the parent's last check below relies on its own
    // entry being intact.
    RemoveThread(h, static_cast<unsigned>(parent));
    AddThread(h, static_cast<unsigned>(getpid()));
    if (vl_GetSN(h, sn) != 0) status |= kChildRefusedOwnRegistration;
    // Leaves without running exit handlers or flushing buffers copied from the parent, and keeps
    // the child from going on into the remaining tests.
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit bits mean something only after a normal exit; a child killed by a signal has to stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(WEXITSTATUS(status) & kChildPassedForParent)
      << "the child used a handle only its parent opened";
  EXPECT_FALSE(WEXITSTATUS(status) & kChildRefusedOwnRegistration)
      << "the child was refused the handle registered under its own identifier";
  EXPECT_EQ(vl_GetSN(h, sn), 0) << "the parent is still itself";
}

TEST_F(TokenOps, CloseLeavesTokenOpenWhileOthersAreRegistered) {
  Open();
  // Stands in for a second process. The table holds plain ids, so no such process has to exist.
  ASSERT_EQ(AddThread(h, 4242), 0);
  EXPECT_EQ(vl_CloseToken(h), 0);
  // Request 0x42 is the log-off. It must wait for the last registration to go, or the other holder
  // would lose its session.
  EXPECT_TRUE(Requests(0x42).empty());
  EXPECT_EQ(vl_CloseToken(h), 2) << "this process is no longer registered";
}

TEST_F(TokenOps, FindVoidsEveryHandleOpenedBefore) {
  Open();
  unsigned count = 0;
  ASSERT_EQ(vl_FindToken(kPid, &count), 0);
  unsigned char sn[8];
  // h still has its old number, but the find emptied the registry, so the number alone no longer
  // grants access.
  EXPECT_EQ(vl_GetSN(h, sn), 2);
  EXPECT_EQ(vl_CloseToken(h), 2);
  ASSERT_EQ(vl_OpenToken(&h, kPid, 1), 0);
  EXPECT_EQ(vl_GetSN(h, sn), 0);
}

TEST_F(TokenOps, RefusedFindOnUnknownPidStillClearsRegistry) {
  Open();
  // Starts at a value other than 0, so that the 0 below must have been written by the call.
  unsigned count = 5;
  EXPECT_EQ(vl_FindToken("FFFFFFFF", &count), 0);
  EXPECT_EQ(count, 0u);
  unsigned char sn[8];
  EXPECT_EQ(vl_GetSN(h, sn), 2);
  int other = 9;
  // This token could be opened a moment ago, yet position 1 is now empty because the last find
  // matched nothing.
  EXPECT_EQ(vl_OpenToken(&other, kPid, 1), 5) << "no token at that position";
  EXPECT_EQ(other, 9);
}

TEST_F(TokenOps, OutputsWrittenOnlyOnSuccess) {
  Open();
  unsigned char sn[8];
  // The expected bytes are plain ASCII and spell VT000001.
  ASSERT_EQ(vl_GetSN(h, sn), 0);
  EXPECT_EQ(std::vector<uint8_t>(sn, sn + 8),
            (std::vector<uint8_t>{0x56, 0x54, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31}));
  // GenPID needs the SO PIN: the token refuses and the text stays untouched.
  char pid[9] = "........";
  EXPECT_EQ(vl_GenPID(h, 4, "seed", pid), 1);
  EXPECT_STREQ(pid, "........");
  ASSERT_EQ(vl_Verify(h, 1, kSoPin), 0);
  // An empty seed is accepted when the pointer is valid; a null seed with length 0 is refused with
  // 3 in the argument table.
  ASSERT_EQ(vl_GenPID(h, 0, "", pid), 0);
  // isxdigit accepts both cases, so islower is needed to insist on capital letters.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(isxdigit(pid[i]) && !islower(pid[i])) << pid;
  EXPECT_EQ(pid[8], '\0');
}

}  // namespace
