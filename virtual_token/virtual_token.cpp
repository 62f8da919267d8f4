#include "virtual_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desen.h"

namespace vtoken {
namespace {

constexpr int kSessionKeySize = 16;
constexpr int kPinSize = 8;
constexpr const char *kStateMagic = "vl40-vtoken-state 1";

// Two-key triple DES as the host uses it: K1, K2, K1.
std::array<uint8_t, 24> TripleKey(const uint8_t *k1k2) {
  std::array<uint8_t, 24> key{};
  std::memcpy(key.data(), k1k2, 16);
  std::memcpy(key.data() + 16, k1k2, 8);
  return key;
}

// Random bytes for the token; a failing generator must never give a
// predictable session key, so it stops the process.
void RandomBytes(uint8_t *out, int n) {
  if (RAND_bytes(out, n) != 1) {
    std::fprintf(stderr, "vl40 virtual token: no random bytes available\n");
    std::abort();
  }
}

}  // namespace

std::array<uint8_t, 16> HmacMd5(const uint8_t *key, size_t key_length, const uint8_t *data,
                                size_t data_length) {
  std::array<uint8_t, 16> digest{};
  unsigned int digest_length = 0;
  static const uint8_t kNothing = 0;  // HMAC() wants a non-null pointer even for no data
  HMAC(EVP_md5(), key, static_cast<int>(key_length), data_length > 0 ? data : &kNothing,
       data_length, digest.data(), &digest_length);
  return digest;
}

VirtualToken::VirtualToken(const TokenConfig &config)
    : m_config(config),
      m_pid(config.pid),
      m_pins{{config.user_pin, config.so_pin}},
      m_tries_left{{config.tries, config.tries}} {}

std::string VirtualToken::key(int slot) const {
  if (slot < 1 || slot > kKeySlots) return std::string();
  const Key &k = m_keys[slot - 1];
  return std::string(reinterpret_cast<const char *>(k.bytes.data()), k.length);
}

VirtualToken::Report VirtualToken::Process(const Report &request) {
  Report req = request;
  Report resp{};
  const uint8_t command = req[0];
  // The session-key request and the log-off travel in clear whatever the
  // channel state: the host clears its channel flag before a log-off.
  const bool ciphered = m_channel_on && command != kCmdSessionKey && command != kCmdLogOff;
  // Taken before the command runs: a new session key applies from the next request.
  std::array<uint8_t, 24> channel_key = TripleKey(m_session_key.data());
  if (ciphered) m_channel.Decrypt(req.data() + 1, channel_key.data());
  const bool changed = Execute(req, &resp);
  if (ciphered) m_channel.Encrypt(resp.data() + 1, channel_key.data());
  OPENSSL_cleanse(req.data(), req.size());
  OPENSSL_cleanse(channel_key.data(), channel_key.size());
  if (changed && !m_config.state.empty() && !SaveState()) ++m_state_write_failures;
  return resp;
}

bool VirtualToken::Execute(const Report &req, Report *resp) {
  Report &out = *resp;
  const uint8_t *data = req.data() + kDataOffset;
  uint8_t *result = out.data() + kDataOffset;
  out[0] = kStatusOk;
  auto fail = [&out](uint8_t status) {
    out[0] = status;
    return false;
  };

  switch (req[0]) {
    case kCmdSessionKey: {
      if (!m_config.session_key) return fail(kStatusBadParameter);
      RandomBytes(m_session_key.data(), kSessionKeySize);
      std::array<uint8_t, 24> wrap = TripleKey(m_config.comm_key.data());
      for (int block = 0; block < kSessionKeySize; block += 8) {
        MY_ecb3_encrypt(m_session_key.data() + block, result + block, wrap.data(), 1);
      }
      OPENSSL_cleanse(wrap.data(), wrap.size());
      m_channel_on = true;
      return false;
    }
    case kCmdGetPid:
      std::memcpy(result, m_pid.data(), m_pid.size());
      return false;
    case kCmdGetSerial:
      std::memcpy(result, m_config.sn.data(), m_config.sn.size());
      return false;
    case kCmdGenRandom:
      RandomBytes(result, 16);
      return false;
    case kCmdVerifyPin: {
      if (req[1] != kUserPin && req[1] != kSoPin) return fail(kStatusBadParameter);
      const int kind = req[1];
      if (m_tries_left[kind] <= 0) return fail(kStatusLocked);
      if (CRYPTO_memcmp(data, m_pins[kind].data(), kPinSize) != 0) {
        --m_tries_left[kind];
        if (m_tries_left[kind] == 0) {
          out[0] = kStatusLocked;
        } else {
          out[0] = kStatusWrongPin;
          result[0] = static_cast<uint8_t>(m_tries_left[kind]);
        }
        return true;
      }
      const bool restored = m_tries_left[kind] != m_config.tries;
      m_tries_left[kind] = m_config.tries;
      m_verified[kind] = true;
      return restored;
    }
    case kCmdLogOff:
      m_verified[kUserPin] = false;
      m_verified[kSoPin] = false;
      return false;
    default:
      break;
  }

  // The remaining commands check access first, then their parameters.
  switch (req[0]) {
    case kCmdSetUserPin:
      if (!m_verified[kUserPin]) return fail(kStatusDenied);
      std::memcpy(m_pins[kUserPin].data(), data, kPinSize);
      return true;
    case kCmdStoreKey: {
      if (!m_verified[kSoPin]) return fail(kStatusDenied);
      const int slot = req[1];
      if (slot < 1 || slot > kKeySlots) return fail(kStatusBadParameter);
      Key &k = m_keys[slot - 1];
      k.kind = req[2];
      k.length = k.kind == 0 ? 32 : 16;
      k.bytes.fill(0);
      std::memcpy(k.bytes.data(), data, k.length);
      return true;
    }
    case kCmdHmacMd5: {
      if (!m_verified[kUserPin]) return fail(kStatusDenied);
      const int slot = req[1];
      if (slot < 1 || slot > kKeySlots) return fail(kStatusBadParameter);
      const Key &k = m_keys[slot - 1];
      if (k.length == 0) return fail(kStatusNoKey);
      const int length = req[2];
      if (length > kMaxData) return fail(kStatusBadParameter);
      const std::array<uint8_t, 16> digest = HmacMd5(k.bytes.data(), k.length, data, length);
      std::memcpy(result, digest.data(), digest.size());
      return false;
    }
    case kCmdReadStorage:
    case kCmdWriteStorage: {
      const bool write = req[0] == kCmdWriteStorage;
      if (write && !m_verified[kUserPin]) return fail(kStatusDenied);
      const int length = req[1];
      if (length > kMaxData) return fail(kStatusBadParameter);
      const int address = req[2] * 256 + req[3];
      if (address + length > kStorageSize) return fail(kStatusOutOfRange);
      if (write) {
        std::memcpy(m_storage.data() + address, data, length);
      } else {
        std::memcpy(result, m_storage.data() + address, length);
      }
      return write;
    }
    case kCmdSetPid: {
      if (!m_verified[kSoPin]) return fail(kStatusDenied);
      const int length = req[1];
      if (length > kMaxSeed) return fail(kStatusBadParameter);
      const std::array<uint8_t, 16> digest =
          HmacMd5(m_config.sn.data(), m_config.sn.size(), data, length);
      std::memcpy(m_pid.data(), digest.data(), m_pid.size());
      std::memcpy(result, m_pid.data(), m_pid.size());
      return true;
    }
    case kCmdSetUp:
      if (!m_verified[kSoPin]) return fail(kStatusDenied);
      m_setup = {req[1], req[2]};
      return true;
    default:
      return fail(kStatusUnknownCommand);
  }
}

// The file is plain text, one field a line, so a demo's token can be read and
// mended by hand. It is written to a temporary name and renamed over the old
// one, so a crash mid-write leaves the previous state, never half a state.
bool VirtualToken::SaveState() {
  std::ostringstream text;
  text << kStateMagic << "\n"
       << "pid " << ToHex(m_pid.data(), m_pid.size()) << "\n"
       << "user_pin " << ToHex(m_pins[kUserPin].data(), kPinSize) << "\n"
       << "so_pin " << ToHex(m_pins[kSoPin].data(), kPinSize) << "\n"
       << "user_tries " << m_tries_left[kUserPin] << "\n"
       << "so_tries " << m_tries_left[kSoPin] << "\n"
       << "setup " << ToHex(m_setup.data(), m_setup.size()) << "\n";
  for (int slot = 1; slot <= kKeySlots; ++slot) {
    const Key &k = m_keys[slot - 1];
    if (k.length == 0) continue;
    text << "key " << slot << " " << int{k.kind} << " " << ToHex(k.bytes.data(), k.length) << "\n";
  }
  text << "storage " << ToHex(m_storage.data(), m_storage.size()) << "\n";
  const std::string content = text.str();

  const std::string temp = m_config.state + ".tmp";
  bool ok = false;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == content.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), m_config.state.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  if (!ok) {
    std::fprintf(stderr, "vl40 virtual token: cannot write state file '%s': %s\n",
                 m_config.state.c_str(), std::strerror(errno));
  }
  return ok;
}

bool VirtualToken::LoadState(std::string *error) {
  if (m_config.state.empty()) return true;
  std::ifstream in(m_config.state);
  if (!in) {
    if (errno == ENOENT) return true;  // a new token starts from its configuration
    *error = "cannot read state file '" + m_config.state + "': " + std::strerror(errno);
    return false;
  }
  auto bad = [&](const std::string &what) {
    *error = "state file '" + m_config.state + "': " + what;
    return false;
  };
  std::string line;
  if (!std::getline(in, line) || line != kStateMagic) return bad("not a token state file");

  std::array<uint8_t, 4> pid = m_pid;
  std::array<std::array<uint8_t, 8>, 2> pins = m_pins;
  std::array<int, 2> tries = m_tries_left;
  std::array<uint8_t, 2> setup = m_setup;
  std::array<Key, kKeySlots> keys{};
  std::array<uint8_t, kStorageSize> storage{};
  bool have_storage = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name;
    std::string value;
    fields >> name;
    bool ok = true;
    if (name == "pid") {
      ok = static_cast<bool>(fields >> value) && ParseHex(value, pid.data(), pid.size());
    } else if (name == "user_pin" || name == "so_pin") {
      const int kind = name == "user_pin" ? kUserPin : kSoPin;
      ok = static_cast<bool>(fields >> value) && ParseHex(value, pins[kind].data(), kPinSize);
    } else if (name == "user_tries" || name == "so_tries") {
      const int kind = name == "user_tries" ? kUserPin : kSoPin;
      int n = -1;
      ok = static_cast<bool>(fields >> n) && n >= 0 && n <= kMaxTries;
      // A configuration that lowered the tries caps what the file remembers.
      if (ok) tries[kind] = n < m_config.tries ? n : m_config.tries;
    } else if (name == "setup") {
      ok = static_cast<bool>(fields >> value) && ParseHex(value, setup.data(), setup.size());
    } else if (name == "key") {
      int slot = 0;
      int kind = -1;
      ok = static_cast<bool>(fields >> slot >> kind >> value) && slot >= 1 && slot <= kKeySlots &&
           kind >= 0 && kind <= 255;
      if (ok) {
        Key &k = keys[slot - 1];
        k.kind = static_cast<uint8_t>(kind);
        k.length = kind == 0 ? 32 : 16;
        ok = ParseHex(value, k.bytes.data(), k.length);
      }
    } else if (name == "storage") {
      ok = static_cast<bool>(fields >> value) && ParseHex(value, storage.data(), storage.size());
      have_storage = ok;
    } else {
      return bad("unknown line '" + name + "'");
    }
    std::string rest;
    if (!ok || fields >> rest) return bad("malformed line '" + name + "'");
  }
  if (!have_storage) return bad("no storage line");
  m_pid = pid;
  m_pins = pins;
  m_tries_left = tries;
  m_setup = setup;
  m_keys = keys;
  m_storage = storage;
  return true;
}

}  // namespace vtoken
