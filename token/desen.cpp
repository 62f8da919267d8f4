#include "desen.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

namespace {

constexpr int kBlock = 8;
// A report minus its command or status byte: seven whole blocks and one that
// overlaps the seventh by a byte, so the span never grows.
constexpr int kSpan = 63;
constexpr int kTailOffset = kSpan - kBlock;  // 55
constexpr int kWholeBlocks = 7;              // bytes 0..55

// The three DES key schedules of one triple-DES key.
struct KeySchedules {
  void Build(const unsigned char *k1, const unsigned char *k2, const unsigned char *k3) {
    Schedule(k1, &ks1);
    Schedule(k2, &ks2);
    Schedule(k3, &ks3);
  }
  void Wipe() {
    OPENSSL_cleanse(&ks1, sizeof ks1);
    OPENSSL_cleanse(&ks2, sizeof ks2);
    OPENSSL_cleanse(&ks3, sizeof ks3);
  }

  // in and out may overlap completely.
  void Crypt(const unsigned char *in, unsigned char *out, bool encrypt) {
    // OpenSSL's block types are not const-correct: work on copies.
    DES_cblock src;
    DES_cblock dst;
    std::memcpy(src, in, kBlock);
    DES_ecb3_encrypt(&src, &dst, &ks1, &ks2, &ks3, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, dst, kBlock);
    OPENSSL_cleanse(src, sizeof src);
    OPENSSL_cleanse(dst, sizeof dst);
  }

  // Parity and weak keys are accepted as they are: the peer does the same.
  static void Schedule(const unsigned char *key, DES_key_schedule *ks) {
    DES_cblock block;
    std::memcpy(block, key, kBlock);
    DES_set_key_unchecked(&block, ks);
    OPENSSL_cleanse(block, sizeof block);
  }

  DES_key_schedule ks1;
  DES_key_schedule ks2;
  DES_key_schedule ks3;
};

// Schedules built for one call and wiped when they go out of scope, so no key
// material outlives the call on the stack.
class TripleKey {
 public:
  TripleKey(const unsigned char *k1, const unsigned char *k2, const unsigned char *k3) {
    m_keys.Build(k1, k2, k3);
  }
  ~TripleKey() { m_keys.Wipe(); }
  TripleKey(const TripleKey &) = delete;
  TripleKey &operator=(const TripleKey &) = delete;

  KeySchedules &keys() { return m_keys; }
  void Crypt(const unsigned char *in, unsigned char *out, bool encrypt) {
    m_keys.Crypt(in, out, encrypt);
  }

 private:
  KeySchedules m_keys;
};

void EncryptSpan(KeySchedules &keys, unsigned char *in, unsigned char *out) {
  for (int i = 0; i < kWholeBlocks; ++i) {
    keys.Crypt(in + i * kBlock, out + i * kBlock, true);
  }
  // The tail block starts with the last ciphertext byte of the seventh block;
  // the token's decipherment relies on exactly this overlap.
  in[kTailOffset] = out[kTailOffset];
  keys.Crypt(in + kTailOffset, out + kTailOffset, true);
}

void DecryptSpan(KeySchedules &keys, unsigned char *in, unsigned char *out) {
  unsigned char tail[kBlock];
  keys.Crypt(in + kTailOffset, tail, false);
  // Byte 0 of the deciphered tail is the seventh block's last ciphertext byte:
  // it must be back in place before the seventh block can be deciphered.
  in[kTailOffset] = tail[0];
  std::memcpy(out + kTailOffset + 1, tail + 1, kBlock - 1);
  OPENSSL_cleanse(tail, sizeof tail);
  for (int i = 0; i < kWholeBlocks; ++i) {
    keys.Crypt(in + i * kBlock, out + i * kBlock, false);
  }
}

}  // namespace

void MY_ecb3_encrypt(const unsigned char in[8], unsigned char out[8], const unsigned char key[24],
                     int encrypt) {
  TripleKey keys(key, key + kBlock, key + 2 * kBlock);
  keys.Crypt(in, out, encrypt != 0);
}

int TDesEncrypt(unsigned char *in, unsigned char *out, int /*length*/,
                const unsigned char key[24]) {
  TripleKey keys(key, key + kBlock, key + 2 * kBlock);
  EncryptSpan(keys.keys(), in, out);
  return 1;
}

int TDesDecrypt(unsigned char *in, unsigned char *out, int /*length*/,
                const unsigned char key[24]) {
  TripleKey keys(key, key + kBlock, key + 2 * kBlock);
  DecryptSpan(keys.keys(), in, out);
  return 1;
}

int TDesDecrypt2(const unsigned char *in, unsigned char *out, int length,
                 const unsigned char key[16]) {
  if (length <= 0) return 1;
  const int blocks = length / kBlock + (length % kBlock != 0 ? 1 : 0);
  TripleKey keys(key, key + kBlock, key);
  for (int i = 0; i < blocks; ++i) {
    keys.Crypt(in + i * kBlock, out + i * kBlock, false);
  }
  return 1;
}

struct TDesChannel::Schedules {
  unsigned char key[24];
  KeySchedules keys;
};

TDesChannel::TDesChannel() = default;

TDesChannel::~TDesChannel() { Clear(); }

void TDesChannel::Clear() {
  if (!m_held) return;
  OPENSSL_cleanse(m_held.get(), sizeof *m_held);
  m_held.reset();
}

TDesChannel::Schedules &TDesChannel::For(const unsigned char key[24]) {
  // Constant time: how long a comparison takes must not tell how much of a key matched.
  if (m_held && CRYPTO_memcmp(m_held->key, key, sizeof m_held->key) == 0) return *m_held;
  if (!m_held) m_held = std::make_unique<Schedules>();
  // Overwriting replaces the earlier key's schedules in full.
  std::memcpy(m_held->key, key, sizeof m_held->key);
  m_held->keys.Build(key, key + kBlock, key + 2 * kBlock);
  return *m_held;
}

void TDesChannel::Encrypt(unsigned char span[63], const unsigned char key[24]) {
  EncryptSpan(For(key).keys, span, span);
}

void TDesChannel::Decrypt(unsigned char span[63], const unsigned char key[24]) {
  DecryptSpan(For(key).keys, span, span);
}
