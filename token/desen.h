// Channel cipher: two-key triple DES (ECB) over the 63 bytes that follow the
// command or status byte of a report, and unwrapping of session keys.
#pragma once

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
