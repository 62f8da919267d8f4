// The firmware model on its own: one request report in, one response out.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "desen.h"
#include "test_reports.h"
#include "virtual_token.h"

using namespace vtoken;
using namespace vtoken_test;

namespace {

const std::vector<uint8_t> kUserPinBytes = Repeat(0x11, 8);
const std::vector<uint8_t> kSoPinBytes = Repeat(0x22, 8);
const std::vector<uint8_t> kWrongPin = Repeat(0x99, 8);

TokenConfig DefaultConfig() {
  TokenConfig cfg;
  cfg.sn = DefaultSerial(0);
  return cfg;
}

uint8_t Status(VirtualToken &t, const Report &req) { return t.Process(req)[0]; }

void Verify(VirtualToken &t, PinKind kind) {
  ASSERT_EQ(
      Status(t, Request(kCmdVerifyPin, kind, 0, 0, kind == kUserPin ? kUserPinBytes : kSoPinBytes)),
      kStatusOk);
}

TEST(FirmwarePin, WrongPinsCountDownThenLock) {
  for (PinKind kind : {kUserPin, kSoPin}) {
    SCOPED_TRACE(kind);
    TokenConfig cfg = DefaultConfig();
    cfg.tries = 3;
    VirtualToken t(cfg);
    const auto right = kind == kUserPin ? kUserPinBytes : kSoPinBytes;

    Report r = t.Process(Request(kCmdVerifyPin, kind, 0, 0, kWrongPin));
    EXPECT_EQ(r[0], kStatusWrongPin);
    EXPECT_EQ(r[4], 2);
    // A right PIN restores every try.
    EXPECT_EQ(Status(t, Request(kCmdVerifyPin, kind, 0, 0, right)), kStatusOk);
    EXPECT_TRUE(t.verified(kind));
    EXPECT_EQ(t.tries_left(kind), 3);

    const int expected_left[] = {2, 1};
    for (int left : expected_left) {
      r = t.Process(Request(kCmdVerifyPin, kind, 0, 0, kWrongPin));
      EXPECT_EQ(r[0], kStatusWrongPin);
      EXPECT_EQ(r[4], left);
    }
    EXPECT_EQ(Status(t, Request(kCmdVerifyPin, kind, 0, 0, kWrongPin)), kStatusLocked);
    // Locked: even the right PIN is refused and nothing is counted any more.
    EXPECT_EQ(Status(t, Request(kCmdVerifyPin, kind, 0, 0, right)), kStatusLocked);
    EXPECT_EQ(t.tries_left(kind), 0);
    // The other PIN is untouched.
    EXPECT_EQ(t.tries_left(kind == kUserPin ? kSoPin : kUserPin), 3);
  }
}

TEST(FirmwarePin, BadKindAndPinChange) {
  VirtualToken t(DefaultConfig());
  EXPECT_EQ(Status(t, Request(kCmdVerifyPin, 2, 0, 0, kUserPinBytes)), kStatusBadParameter);
  Verify(t, kUserPin);
  const auto next = FromHex("0102030405060708");
  ASSERT_EQ(Status(t, Request(kCmdSetUserPin, 0, 0, 0, next)), kStatusOk);
  EXPECT_EQ(Status(t, Request(kCmdLogOff, 1)), kStatusOk);
  EXPECT_EQ(Status(t, Request(kCmdVerifyPin, kUserPin, 0, 0, kUserPinBytes)), kStatusWrongPin);
  EXPECT_EQ(Status(t, Request(kCmdVerifyPin, kUserPin, 0, 0, next)), kStatusOk);
}

enum class Needs { kNothing, kUser, kSo };

struct AccessCase {
  const char *name;
  Report request;
  Needs needs;
};

TEST(FirmwareAccess, EachCommandChecksItsPin) {
  const AccessCase cases[] = {
      {"set user pin", Request(kCmdSetUserPin, 0, 0, 0, kUserPinBytes), Needs::kUser},
      {"store key", Request(kCmdStoreKey, 1, 1), Needs::kSo},
      {"hmac", Request(kCmdHmacMd5, 2, 0), Needs::kUser},  // slot 2 holds a key below
      {"write storage", Request(kCmdWriteStorage, 4, 0, 0, {1, 2, 3, 4}), Needs::kUser},
      {"set pid", Request(kCmdSetPid, 4, 0, 0, Bytes("seed")), Needs::kSo},
      {"set up", Request(kCmdSetUp, 0x35, 0x80), Needs::kSo},
      {"read storage", Request(kCmdReadStorage, 4), Needs::kNothing},
      {"get pid", Request(kCmdGetPid), Needs::kNothing},
      {"get serial", Request(kCmdGetSerial), Needs::kNothing},
      {"random", Request(kCmdGenRandom), Needs::kNothing},
  };
  for (const AccessCase &c : cases) {
    SCOPED_TRACE(c.name);
    VirtualToken t(DefaultConfig());
    Verify(t, kSoPin);
    ASSERT_EQ(Status(t, Request(kCmdStoreKey, 2, 1, 0, Repeat(0x0b, 16))), kStatusOk);
    ASSERT_EQ(Status(t, Request(kCmdLogOff, 1)), kStatusOk);

    const uint8_t open = c.needs == Needs::kNothing ? kStatusOk : kStatusDenied;
    EXPECT_EQ(Status(t, c.request), open) << "with no PIN verified";
    // The wrong PIN verified is no better than none.
    Verify(t, c.needs == Needs::kSo ? kUserPin : kSoPin);
    EXPECT_EQ(Status(t, c.request), open) << "with the other PIN verified";
    Verify(t, c.needs == Needs::kSo ? kSoPin : kUserPin);
    EXPECT_EQ(Status(t, c.request), kStatusOk) << "with the PIN it needs";
    // Log-off takes both back.
    ASSERT_EQ(Status(t, Request(kCmdLogOff, 0)), kStatusOk);
    EXPECT_FALSE(t.verified(kUserPin));
    EXPECT_FALSE(t.verified(kSoPin));
    EXPECT_EQ(Status(t, c.request), open) << "after log-off";
  }
}

TEST(FirmwareCommands, UnknownCommandAndIdentity) {
  VirtualToken t(DefaultConfig());
  EXPECT_EQ(Status(t, Request(0x00)), kStatusUnknownCommand);
  EXPECT_EQ(Status(t, Request(0x47)), kStatusUnknownCommand);
  Report r = t.Process(Request(kCmdGetPid));
  EXPECT_EQ(Hex(r.data() + 4, 4), "0123ABCD");
  r = t.Process(Request(kCmdGetSerial));
  EXPECT_EQ(Hex(r.data() + 4, 8), "5654303030303031");
  for (int i = 12; i < kReportSize; ++i) ASSERT_EQ(r[i], 0) << i;
  // Random blocks differ from call to call.
  const Report a = t.Process(Request(kCmdGenRandom));
  const Report b = t.Process(Request(kCmdGenRandom));
  EXPECT_NE(Hex(a.data() + 4, 16), Hex(b.data() + 4, 16));
}

struct StorageCase {
  const char *name;
  int length;
  int address;
  uint8_t status;
};

TEST(FirmwareStorage, BoundsForReadAndWrite) {
  const StorageCase cases[] = {
      {"first byte", 1, 0, kStatusOk},
      {"full report at the end", 60, kStorageSize - 60, kStatusOk},
      {"nothing at the very end", 0, kStorageSize, kStatusOk},
      {"one past the end", 1, kStorageSize, kStatusOutOfRange},
      {"straddles the end", 60, kStorageSize - 59, kStatusOutOfRange},
      {"highest address", 1, 0xFFFF, kStatusOutOfRange},
      {"longer than a report", 61, 0, kStatusBadParameter},
      {"length byte 255", 255, 0, kStatusBadParameter},
  };
  for (const StorageCase &c : cases) {
    SCOPED_TRACE(c.name);
    VirtualToken t(DefaultConfig());
    Verify(t, kUserPin);
    const uint8_t hi = static_cast<uint8_t>(c.address >> 8);
    const uint8_t lo = static_cast<uint8_t>(c.address & 0xFF);
    std::vector<uint8_t> data(c.length > kMaxData ? kMaxData : c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(Status(t, Request(kCmdWriteStorage, c.length, hi, lo, data)), c.status);
    const Report r = t.Process(Request(kCmdReadStorage, c.length, hi, lo));
    EXPECT_EQ(r[0], c.status);
    if (c.status == kStatusOk) {
      EXPECT_EQ(Hex(r.data() + 4, data.size()), Hex(data.data(), data.size()));
      for (int i = 4 + c.length; i < kReportSize; ++i) ASSERT_EQ(r[i], 0) << i;
    } else {
      EXPECT_EQ(Hex(t.storage().data(), t.storage().size()), std::string(2 * kStorageSize, '0'));
    }
  }
}

struct HmacCase {
  const char *name;
  uint8_t kind;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char *digest;
};

// RFC 2104 test values. The token keys by all the bytes it stored (16 or 32);
// HMAC pads short keys with zeros, so a padded "Jefe" gives the published digest.
TEST(FirmwareHmac, Rfc2104Values) {
  std::vector<uint8_t> jefe = Bytes("Jefe");
  jefe.resize(32);
  const HmacCase cases[] = {
      {"0b key", 1, Repeat(0x0b, 16), Bytes("Hi There"), "9294727A3638BB1C13F48EF8158BFC9D"},
      {"Jefe in a 32-byte slot", 0, jefe, Bytes("what do ya want for nothing?"),
       "750C783E6AB0B503EAA86E310A5DB738"},
      {"aa key, dd data", 1, Repeat(0xAA, 16), Repeat(0xDD, 50),
       "56BE34521D144C88DBB8C733F0E8B3F6"},
  };
  for (const HmacCase &c : cases) {
    SCOPED_TRACE(c.name);
    VirtualToken t(DefaultConfig());
    Verify(t, kSoPin);
    ASSERT_EQ(Status(t, Request(kCmdStoreKey, 8, c.kind, 0, c.key)), kStatusOk);
    Verify(t, kUserPin);
    const Report r =
        t.Process(Request(kCmdHmacMd5, 8, static_cast<uint8_t>(c.data.size()), 0, c.data));
    ASSERT_EQ(r[0], kStatusOk);
    EXPECT_EQ(Hex(r.data() + 4, 16), c.digest);
    for (int i = 20; i < kReportSize; ++i) ASSERT_EQ(r[i], 0) << i;
  }
}

TEST(FirmwareHmac, KeyKindsAndRefusals) {
  VirtualToken t(DefaultConfig());
  Verify(t, kSoPin);
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(Status(t, Request(kCmdStoreKey, 1, 0, 0, key)), kStatusOk);
  ASSERT_EQ(Status(t, Request(kCmdStoreKey, 2, 5, 0, key)), kStatusOk);
  EXPECT_EQ(t.key(1).size(), 32u);
  EXPECT_EQ(t.key(2), std::string(key.begin(), key.begin() + 16));
  EXPECT_EQ(Status(t, Request(kCmdStoreKey, 0, 0, 0, key)), kStatusBadParameter);
  EXPECT_EQ(Status(t, Request(kCmdStoreKey, 9, 0, 0, key)), kStatusBadParameter);

  Verify(t, kUserPin);
  EXPECT_EQ(Status(t, Request(kCmdHmacMd5, 0, 4)), kStatusBadParameter);
  EXPECT_EQ(Status(t, Request(kCmdHmacMd5, 9, 4)), kStatusBadParameter);
  EXPECT_EQ(Status(t, Request(kCmdHmacMd5, 3, 4)), kStatusNoKey);
  EXPECT_EQ(Status(t, Request(kCmdHmacMd5, 1, 61)), kStatusBadParameter);
  EXPECT_EQ(Status(t, Request(kCmdHmacMd5, 1, 60)), kStatusOk);
}

TEST(FirmwarePid, DerivedFromSerialAndSeed) {
  struct {
    const char *seed;
    const char *pid;  // first 4 bytes of HMAC-MD5 keyed by "VT000001"
  } const cases[] = {{"seed", "0346F7AC"}, {"", "08479322"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seed);
    VirtualToken t(DefaultConfig());
    Verify(t, kSoPin);
    const std::vector<uint8_t> seed = Bytes(c.seed);
    const Report r = t.Process(Request(kCmdSetPid, static_cast<uint8_t>(seed.size()), 0, 0, seed));
    ASSERT_EQ(r[0], kStatusOk);
    EXPECT_EQ(Hex(r.data() + 4, 4), c.pid);
    EXPECT_EQ(Hex(t.Process(Request(kCmdGetPid)).data() + 4, 4), c.pid);
  }
  VirtualToken t(DefaultConfig());
  Verify(t, kSoPin);
  EXPECT_EQ(Status(t, Request(kCmdSetPid, kMaxSeed + 1)), kStatusBadParameter);
  EXPECT_EQ(Hex(t.pid().data(), 4), "0123ABCD");
}

TEST(FirmwareSetUp, KeepsBytesOneAndTwo) {
  VirtualToken t(DefaultConfig());
  Verify(t, kSoPin);
  ASSERT_EQ(Status(t, Request(kCmdSetUp, 0x35, 0x80, 0x77)), kStatusOk);
  EXPECT_EQ(t.setup()[0], 0x35);
  EXPECT_EQ(t.setup()[1], 0x80);
}

// Unwraps with OpenSSL's own two-key triple DES, not with the host's routines.
std::vector<uint8_t> Unwrap(const uint8_t *wrapped, const CommKey &key) {
  std::vector<uint8_t> out(16 + 8);
  int n = 0;
  int tail = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, wrapped, 16);
  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + tail);
  return out;
}

std::array<uint8_t, 24> ChannelKey(const std::array<uint8_t, 16> &session) {
  std::array<uint8_t, 24> k{};
  std::memcpy(k.data(), session.data(), 16);
  std::memcpy(k.data() + 16, session.data(), 8);
  return k;
}

Report Encipher(Report r, std::array<uint8_t, 24> key) {
  TDesEncrypt(r.data() + 1, r.data() + 1, 63, key.data());
  return r;
}

Report Decipher(Report r, std::array<uint8_t, 24> key) {
  TDesDecrypt(r.data() + 1, r.data() + 1, 63, key.data());
  return r;
}

TEST(FirmwareChannel, SessionKeyWrappedAndUsedBothWays) {
  TokenConfig cfg = DefaultConfig();
  cfg.comm_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  VirtualToken t(cfg);
  EXPECT_FALSE(t.channel_on());

  Report r = t.Process(Request(kCmdSessionKey));
  ASSERT_EQ(r[0], kStatusOk);
  ASSERT_TRUE(t.channel_on());
  const auto session = t.session_key();
  EXPECT_EQ(Hex(Unwrap(r.data() + 4, cfg.comm_key).data(), 16), Hex(session.data(), 16));
  const auto key = ChannelKey(session);

  // Requests are deciphered, responses enciphered, byte 0 in clear.
  r = t.Process(Encipher(Request(kCmdGetPid), key));
  EXPECT_EQ(r[0], kStatusOk);
  EXPECT_EQ(Hex(Decipher(r, key).data() + 4, 4), "0123ABCD");
  const auto pin = Encipher(Request(kCmdVerifyPin, kUserPin, 0, 0, kUserPinBytes), key);
  EXPECT_EQ(Decipher(t.Process(pin), key)[0], kStatusOk);
  EXPECT_TRUE(t.verified(kUserPin));

  // Log-off travels in clear both ways and leaves the channel on.
  r = t.Process(Request(kCmdLogOff, 1));
  EXPECT_EQ(Hex(r.data(), 64), "8C" + std::string(126, '0'));
  EXPECT_FALSE(t.verified(kUserPin));
  EXPECT_TRUE(t.channel_on());

  // A request sent in clear is still deciphered and answered enciphered: the
  // token answers what it receives.
  r = t.Process(Request(kCmdGetSerial));
  EXPECT_NE(Hex(r.data() + 4, 8), "5654303030303031");
  EXPECT_EQ(Hex(Decipher(r, key).data() + 4, 8), "5654303030303031");

  // A new session key replaces the old one from the next request on.
  r = t.Process(Encipher(Request(kCmdSessionKey), key));  // byte 0 decides: read in clear
  ASSERT_EQ(r[0], kStatusOk);
  const auto next = ChannelKey(t.session_key());
  EXPECT_NE(Hex(next.data(), 16), Hex(key.data(), 16));
  EXPECT_EQ(Hex(Unwrap(r.data() + 4, cfg.comm_key).data(), 16), Hex(next.data(), 16));
  r = Decipher(t.Process(Encipher(Request(kCmdGetPid), next)), next);
  EXPECT_EQ(Hex(r.data() + 4, 4), "0123ABCD");
}

TEST(FirmwareChannel, RefusedSessionKeyKeepsClear) {
  TokenConfig cfg = DefaultConfig();
  cfg.session_key = false;
  VirtualToken t(cfg);
  const Report r = t.Process(Request(kCmdSessionKey));
  EXPECT_EQ(Hex(r.data(), 64), "F8" + std::string(126, '0'));
  EXPECT_FALSE(t.channel_on());
  EXPECT_EQ(Hex(t.Process(Request(kCmdGetPid)).data() + 4, 4), "0123ABCD");
}

}  // namespace
