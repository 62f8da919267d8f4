// The channel cipher: DES known answers through the triple form, the 63-byte
// span with its overlapping tail block, and session-key unwrapping.
#include "desen.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Repeat3(const Bytes &k) {
  Bytes out;
  for (int i = 0; i < 3; ++i) out.insert(out.end(), k.begin(), k.end());
  return out;
}

// A non-trivial two-key channel key K1, K2, K1.
const std::array<unsigned char, 24> kChannelKey = {
    0x3F, 0x8A, 0x21, 0xC7, 0x5E, 0x90, 0xD4, 0x6B, 0x1C, 0xE3, 0x77, 0x08,
    0xA9, 0x52, 0xBD, 0x46, 0x3F, 0x8A, 0x21, 0xC7, 0x5E, 0x90, 0xD4, 0x6B};

std::array<unsigned char, 63> Plain() {
  std::array<unsigned char, 63> p;
  for (int i = 0; i < 63; ++i) p[i] = static_cast<unsigned char>(i * 37 + 11);
  return p;
}

std::array<unsigned char, 63> Encrypt(std::array<unsigned char, 63> span) {
  TDesEncrypt(span.data(), span.data(), 63, kChannelKey.data());
  return span;
}

struct KnownAnswer {
  const char *name;
  const char *key; // single DES key, used as K1 = K2 = K3
  const char *plain;
  const char *cipher;
};

class SingleDesKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(SingleDesKnownAnswer, EncryptsAndDecryptsThroughTripleForm) {
  const KnownAnswer &v = GetParam();
  const Bytes key = Repeat3(FromHex(v.key));
  const Bytes plain = FromHex(v.plain);
  const Bytes cipher = FromHex(v.cipher);

  unsigned char block[8];
  MY_ecb3_encrypt(plain.data(), block, key.data(), 1);
  EXPECT_EQ(Bytes(block, block + 8), cipher);

  // In place, the other way.
  MY_ecb3_encrypt(block, block, key.data(), 0);
  EXPECT_EQ(Bytes(block, block + 8), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Fips46, SingleDesKnownAnswer,
    ::testing::Values(
        KnownAnswer{"Fips46Worked", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        KnownAnswer{"ZeroCipher", "0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        KnownAnswer{"NbsVariablePlaintext", "0101010101010101", "8000000000000000",
                    "95F8A5E5DD31D900"},
        KnownAnswer{"NbsSampleKey", "7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"}),
    [](const ::testing::TestParamInfo<KnownAnswer> &info) { return info.param.name; });

TEST(MyEcb3Encrypt, AppliesThreeDistinctKeysInEncryptDecryptEncryptOrder) {
  // Three-key example of the TDEA standard.
  const Bytes key = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  unsigned char block[8];
  MY_ecb3_encrypt(FromHex("5468652071756663").data(), block, key.data(), 1);
  EXPECT_EQ(Bytes(block, block + 8), FromHex("A826FD8CE53B855F"));
  MY_ecb3_encrypt(block, block, key.data(), 0);
  EXPECT_EQ(Bytes(block, block + 8), FromHex("5468652071756663"));
}

TEST(TDesSpan, IsEcbOfFirst56BytesThenTailBlockOverlappingByOneByte) {
  // The token deciphers with its own code: the layout of the span is the
  // contract, not just the round trip.
  const auto plain = Plain();
  const auto cipher = Encrypt(plain);

  unsigned char ecb[56];
  for (int i = 0; i < 7; ++i) MY_ecb3_encrypt(&plain[i * 8], &ecb[i * 8], kChannelKey.data(), 1);
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 55), Bytes(ecb, ecb + 55));

  unsigned char tail_in[8];
  tail_in[0] = ecb[55];
  std::copy(plain.begin() + 56, plain.end(), tail_in + 1);
  unsigned char tail[8];
  MY_ecb3_encrypt(tail_in, tail, kChannelKey.data(), 1);
  EXPECT_EQ(Bytes(cipher.begin() + 55, cipher.end()), Bytes(tail, tail + 8));
}

TEST(TDesSpan, RoundTripsAll63BytesInPlace) {
  const auto plain = Plain();
  auto span = Encrypt(plain);
  EXPECT_NE(span, plain);
  EXPECT_EQ(TDesDecrypt(span.data(), span.data(), 63, kChannelKey.data()), 1);
  EXPECT_EQ(span, plain);
}

TEST(TDesSpan, LeavesBytesOutsideThe63Untouched) {
  std::array<unsigned char, 65> buffer;
  buffer.fill(0x5A);
  TDesEncrypt(buffer.data() + 1, buffer.data() + 1, 63, kChannelKey.data());
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[64], 0x5A);
  TDesDecrypt(buffer.data() + 1, buffer.data() + 1, 63, kChannelKey.data());
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[64], 0x5A);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(buffer[i], 0x5A) << i;
}

struct Segment {
  int first;
  int last;
};

struct Diffusion {
  const char *name;
  int first_changed; // plaintext bytes first..last are changed one at a time
  int last_changed;
  // Ciphertext segments that must each change; every other byte must not. An
  // empty list means the changed byte's own block.
  std::vector<Segment> affected;
};

class TDesSpanDiffusion : public ::testing::TestWithParam<Diffusion> {};

TEST_P(TDesSpanDiffusion, ChangeStaysInsideItsBlocks) {
  const Diffusion &d = GetParam();
  const auto base = Encrypt(Plain());
  for (int pos = d.first_changed; pos <= d.last_changed; ++pos) {
    auto plain = Plain();
    plain[pos] ^= 0x01;
    const auto changed = Encrypt(plain);
    std::vector<Segment> affected = d.affected;
    if (affected.empty()) affected.push_back({pos / 8 * 8, pos / 8 * 8 + 7});

    std::array<bool, 63> inside{};
    for (const Segment &seg : affected) {
      bool any = false;
      for (int i = seg.first; i <= seg.last; ++i) {
        inside[i] = true;
        any |= changed[i] != base[i];
      }
      EXPECT_TRUE(any) << "plaintext byte " << pos << " left cipher bytes " << seg.first << ".."
                       << seg.last << " unchanged";
    }
    for (int i = 0; i < 63; ++i) {
      if (!inside[i]) {
        EXPECT_EQ(changed[i], base[i]) << "plaintext byte " << pos << " changed cipher byte " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Overlap, TDesSpanDiffusion,
    ::testing::Values(Diffusion{"TailBytes56To62", 56, 62, {{55, 62}}},
                      Diffusion{"SeventhBlock48To55", 48, 55, {{48, 54}, {55, 62}}},
                      Diffusion{"WholeBlocks0To47", 0, 47, {}}),
    [](const ::testing::TestParamInfo<Diffusion> &info) { return info.param.name; });

// The held schedules must always be those of the key given with the call:
// one channel is driven through a sequence of keys, all passed through one
// buffer whose bytes change (as a device entry's channel key changes in
// place), and every span must come out as the stateless functions give it.
struct KeyStep {
  const char *key; // 24 bytes of hex
  bool clear_first;
};

struct KeySequence {
  const char *name;
  std::vector<KeyStep> steps;
};

class TDesChannelKeys : public ::testing::TestWithParam<KeySequence> {};

TEST_P(TDesChannelKeys, EveryCallUsesTheKeyItIsGiven) {
  TDesChannel channel;
  std::array<unsigned char, 24> key_buffer{};
  int step_no = 0;
  for (const KeyStep &step : GetParam().steps) {
    SCOPED_TRACE(step_no++);
    const Bytes key = FromHex(step.key);
    ASSERT_EQ(key.size(), key_buffer.size());
    std::copy(key.begin(), key.end(), key_buffer.begin());
    if (step.clear_first) channel.Clear();

    auto held = Plain();
    auto fresh = Plain();
    channel.Encrypt(held.data(), key_buffer.data());
    TDesEncrypt(fresh.data(), fresh.data(), 63, key.data());
    EXPECT_EQ(held, fresh) << "encipherment";

    // Decipher something that is not the encipherment just made, so a
    // decipher that reused the previous key cannot come out right by luck.
    auto held_back = fresh;
    held_back[3] ^= 0x40;
    auto fresh_back = held_back;
    channel.Decrypt(held_back.data(), key_buffer.data());
    TDesDecrypt(fresh_back.data(), fresh_back.data(), 63, key.data());
    EXPECT_EQ(held_back, fresh_back) << "decipherment";
  }
}

constexpr char kKeyA[] = "3F8A21C75E90D46B1CE37708A952BD463F8A21C75E90D46B";
constexpr char kKeyB[] = "0123456789ABCDEF23456789ABCDEF010123456789ABCDEF";
// Differs from A in one key bit (not a parity bit) of its last byte: K3, the
// last schedule built.
constexpr char kKeyANearly[] = "3F8A21C75E90D46B1CE37708A952BD463F8A21C75E90D469";

INSTANTIATE_TEST_SUITE_P(
    Sequences, TDesChannelKeys,
    ::testing::Values(
        KeySequence{"SameKeyAgain", {{kKeyA, false}, {kKeyA, false}, {kKeyA, false}}},
        KeySequence{"NewKeyReplacesHeldOne", {{kKeyA, false}, {kKeyB, false}, {kKeyA, false}}},
        KeySequence{"LastByteOfKeyChanges", {{kKeyA, false}, {kKeyANearly, false}}},
        KeySequence{"ClearedThenSameKey", {{kKeyA, false}, {kKeyA, true}, {kKeyB, true}}}),
    [](const ::testing::TestParamInfo<KeySequence> &info) { return info.param.name; });

// K1, K2 of a two-key key, as the session key is wrapped.
const Bytes kWrapKey = FromHex("3F8A21C75E90D46B1CE37708A952BD46");

Bytes DecryptBlocksK1K2K1(const Bytes &in, int blocks) {
  Bytes key(kWrapKey);
  key.insert(key.end(), kWrapKey.begin(), kWrapKey.begin() + 8);
  Bytes out(in.size());
  for (int i = 0; i < blocks; ++i) MY_ecb3_encrypt(&in[i * 8], &out[i * 8], key.data(), 0);
  return out;
}

struct Unwrap {
  const char *name;
  int length;
  int blocks_written;
};

class TDesDecrypt2Length : public ::testing::TestWithParam<Unwrap> {};

TEST_P(TDesDecrypt2Length, DeciphersWholeBlocksUnderK1K2K1) {
  const Unwrap &u = GetParam();
  Bytes in(32);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(0xC3 ^ (i * 29));
  Bytes out(32, 0xEE);
  EXPECT_EQ(TDesDecrypt2(in.data(), out.data(), u.length, kWrapKey.data()), 1);

  const Bytes expected = DecryptBlocksK1K2K1(in, u.blocks_written);
  for (int i = 0; i < 32; ++i) {
    if (i < u.blocks_written * 8) {
      EXPECT_EQ(out[i], expected[i]) << i;
    } else {
      EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written beyond the blocks";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, TDesDecrypt2Length,
                         ::testing::Values(Unwrap{"Sixteen", 16, 2}, Unwrap{"Seventeen", 17, 3},
                                           Unwrap{"Zero", 0, 0}, Unwrap{"Negative", -8, 0}),
                         [](const ::testing::TestParamInfo<Unwrap> &info) {
                           return info.param.name;
                         });

} // namespace
