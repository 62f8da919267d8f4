// Channel cipher: two-key triple DES (ECB) over the 63 bytes that follow the
// command or status byte of a report, and unwrapping of session keys.
#pragma once

#include <memory>

// E(K3, D(K2, E(K1, in))) when encrypt is non-zero, else the inverse.
// in and out may be the same block. key: K1 | K2 | K3, 24 bytes.
void MY_ecb3_encrypt(const unsigned char in[8], unsigned char out[8], const unsigned char key[24],
                     int encrypt);
// Always 63 bytes; length is ignored. Returns 1. Used in place.
int TDesEncrypt(unsigned char *in, unsigned char *out, int length, const unsigned char key[24]);
// Always 63 bytes; length is ignored; also writes in[55]. Returns 1. Used in place.
int TDesDecrypt(unsigned char *in, unsigned char *out, int length, const unsigned char key[24]);
// Deciphers ceil(length/8) blocks under K1, K2, K1 (key: 16 bytes); nothing
// for length <= 0. Returns 1.
int TDesDecrypt2(const unsigned char *in, unsigned char *out, int length,
                 const unsigned char key[16]);

// The key schedules of one channel key, kept between exchanges: building a
// key's schedules costs more than enciphering the 63 bytes, and one session
// key serves many exchanges. The schedules are built again whenever another
// key is given, so a holder never goes on with a stale key. The key material
// (a copy of the key and its schedules) is wiped when it is replaced, by
// Clear, and on destruction.
class TDesChannel {
 public:
  TDesChannel();
  ~TDesChannel();
  TDesChannel(const TDesChannel &) = delete;
  TDesChannel &operator=(const TDesChannel &) = delete;

  // The same bytes as TDesEncrypt / TDesDecrypt of span under key (24 bytes,
  // compared with the held key on every call), in place on span[0..62].
  void Encrypt(unsigned char span[63], const unsigned char key[24]);
  void Decrypt(unsigned char span[63], const unsigned char key[24]);
  // Wipes and forgets the key; the next call builds the schedules afresh.
  void Clear();

 private:
  struct Schedules;
  Schedules &For(const unsigned char key[24]);

  // Allocated on first use, so an entry that never speaks enciphered costs a
  // pointer.
  std::unique_ptr<Schedules> m_held;
};
