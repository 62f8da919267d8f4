// Configuration of the virtual bus: which tokens it holds and how each one
// behaves, as given by the VL40_VTOKEN setting.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

// Setting names read by the bus.
constexpr const char *kConfigVariable = "VL40_VTOKEN";
// Shared with the service: the key under which a token wraps its session keys.
constexpr const char *kCommKeyVariable = "VL40D_COMM_KEY";

constexpr int kDefaultTries = 8;
constexpr int kMaxTries = 15;    // tries left travel in the low nibble of 0xF2's byte 4
constexpr int kMaxTokens = 127;  // device addresses one USB bus can give out

using CommKey = std::array<uint8_t, 16>;

// 3F8A21C75E90D46B1CE37708A952BD46: the key the service uses when nothing overrides it.
constexpr CommKey kDefaultCommKey = {0x3F, 0x8A, 0x21, 0xC7, 0x5E, 0x90, 0xD4, 0x6B,
                                     0x1C, 0xE3, 0x77, 0x08, 0xA9, 0x52, 0xBD, 0x46};

struct TokenConfig {
  std::array<uint8_t, 4> pid{{0x01, 0x23, 0xAB, 0xCD}};
  std::array<uint8_t, 8> sn{};  // filled per position when not given
  std::array<uint8_t, 8> user_pin{{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
  std::array<uint8_t, 8> so_pin{{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};
  int tries = kDefaultTries;
  bool session_key = true;
  long latency_us = 0;
  int busy = 0;
  long unplug_after = -1;  // negative: never
  // The token's device node is readable but not writable for this user (a
  // node without the udev rule): the open succeeds read-only, as libusb 0.1
  // falls back to, and every call on the handle fails with -EPERM.
  bool no_access = false;
  std::string state;       // empty: memory only
  CommKey comm_key = kDefaultCommKey;
};

// The default serial number of the token at 0-based position i: "VT" and the
// 1-based position as six decimal digits, as ASCII bytes.
std::array<uint8_t, 8> DefaultSerial(int position);

// Parses a VL40_VTOKEN text: tokens separated by ';', fields by ',', each field
// name=value or a bare flag. nullptr or "" gives one default token; an empty
// token between separators is a default token. On a malformed text returns
// false, leaves *tokens empty and puts one line (no newline) into *error.
bool ParseTokenConfig(const char *text, std::vector<TokenConfig> *tokens, std::string *error);

// Parses 32 hex digits (either case) into a communication key; nullptr or ""
// gives the default key.
bool ParseCommKey(const char *text, CommKey *key, std::string *error);

// Hex helpers shared with the state file: exactly 2*n digits, either case.
bool ParseHex(const std::string &text, uint8_t *out, size_t n);
std::string ToHex(const uint8_t *bytes, size_t n);

}  // namespace vtoken
