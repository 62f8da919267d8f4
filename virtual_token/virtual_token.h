// The virtual_token/ room, on the ground floor beside token/: the stand-in
// token, test support (the firmware model here, its settings in
// token_config.h, the virtual libusb bus in virtual_bus.h). It includes
// token/ alone, for the channel cipher the firmware speaks. tests/, fuzz/
// and bench/ link it; the programs get it preloaded in place of libusb,
// never linked.
//
// The firmware model of a VL40 token: one 64-byte request report in, one
// 64-byte response report out. It knows nothing of USB; the virtual bus
// carries its reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "desen.h"
#include "token_config.h"

namespace vtoken {

constexpr int kReportSize = 64;
constexpr int kDataOffset = 4;  // request and response data start here
constexpr int kMaxData = 60;    // data bytes one report can carry
constexpr int kMaxSeed = 51;    // longest PID seed the token accepts
constexpr int kStorageSize = 6144;
constexpr int kKeySlots = 8;  // slots 1..8

// Command codes (request byte 0).
enum Command : uint8_t {
  kCmdGenRandom = 0x3A,
  kCmdReadStorage = 0x3C,
  kCmdWriteStorage = 0x3D,
  kCmdStoreKey = 0x3E,
  kCmdSetUserPin = 0x3F,
  kCmdHmacMd5 = 0x40,
  kCmdVerifyPin = 0x41,
  kCmdLogOff = 0x42,
  kCmdGetSerial = 0x43,
  kCmdSetUp = 0x44,
  kCmdSetPid = 0x45,
  kCmdGetPid = 0x46,
  kCmdSessionKey = 0xA0,
};

// Status bytes (response byte 0).
enum Status : uint8_t {
  kStatusOk = 0x8C,
  kStatusWrongPin = 0xF2,  // byte 4: tries left
  kStatusLocked = 0xF3,
  kStatusDenied = 0xF4,
  kStatusNoKey = 0xF5,
  kStatusUnknownCommand = 0xF7,
  kStatusBadParameter = 0xF8,
  kStatusOutOfRange = 0xF9,
};

enum PinKind { kUserPin = 0, kSoPin = 1 };

class VirtualToken {
 public:
  using Report = std::array<uint8_t, kReportSize>;

  explicit VirtualToken(const TokenConfig &config);

  // Reads the state file named by the configuration, if it exists; a missing
  // file leaves the configured values. False with *error on a file that cannot
  // be read or is malformed.
  bool LoadState(std::string *error);

  // Carries out one request as received on the wire (enciphered while the
  // channel is on) and returns the response as it goes back on the wire.
  Report Process(const Report &request);

  const TokenConfig &config() const { return m_config; }
  std::array<uint8_t, 4> pid() const { return m_pid; }
  std::array<uint8_t, 8> serial() const { return m_config.sn; }
  std::array<uint8_t, 8> pin(PinKind kind) const { return m_pins[kind]; }
  int tries_left(PinKind kind) const { return m_tries_left[kind]; }
  bool verified(PinKind kind) const { return m_verified[kind]; }
  bool channel_on() const { return m_channel_on; }
  std::array<uint8_t, 16> session_key() const { return m_session_key; }
  std::array<uint8_t, 2> setup() const { return m_setup; }
  const std::array<uint8_t, kStorageSize> &storage() const { return m_storage; }
  // Key of slot 1..8: its bytes (32 or 16), empty when none is stored.
  std::string key(int slot) const;
  // Number of state file writes that failed (each also reported on stderr).
  int state_write_failures() const { return m_state_write_failures; }

 private:
  // The plain command: request and response without the channel cipher.
  bool Execute(const Report &request, Report *response);  // true when state changed
  bool SaveState();

  struct Key {
    uint8_t kind = 0;
    uint8_t length = 0;  // 0: empty slot
    std::array<uint8_t, 32> bytes{};
  };

  TokenConfig m_config;
  std::array<uint8_t, 4> m_pid;
  std::array<std::array<uint8_t, 8>, 2> m_pins;
  std::array<int, 2> m_tries_left;
  std::array<bool, 2> m_verified{{false, false}};
  std::array<uint8_t, 2> m_setup{};
  std::array<Key, kKeySlots> m_keys{};
  std::array<uint8_t, kStorageSize> m_storage{};
  bool m_channel_on = false;
  // The channel's key schedules, kept while the session key stands: the
  // model runs inside the host's process under a preloaded bus, and its
  // cipher work would otherwise count against the host.
  TDesChannel m_channel;
  std::array<uint8_t, 16> m_session_key{};
  int m_state_write_failures = 0;
};

// RFC 2104 HMAC-MD5: the 16-byte digest of data under key.
std::array<uint8_t, 16> HmacMd5(const uint8_t *key, size_t key_length, const uint8_t *data,
                                size_t data_length);

}  // namespace vtoken
