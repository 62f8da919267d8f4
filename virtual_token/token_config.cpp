#include "token_config.h"

#include <climits>
#include <cstdio>
#include <set>

namespace vtoken {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The error is one log line, and it quotes the setting: a control byte the
// setting carries is shown as \xNN instead of breaking the line.
std::string OneLine(const std::string &text) {
  std::string line;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      line.push_back(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      line += escape;
    }
  }
  return line;
}

// Decimal digits only, so that "-1", "+3", " 3" or "3x" are refused rather
// than silently read as something else.
bool ParseNumber(const std::string &text, long min, long max, long *out) {
  if (text.empty() || text.size() > 18) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

// Reads one field into cfg; returns an empty string or what is wrong with it.
std::string ApplyField(const std::string &field, TokenConfig *cfg) {
  const size_t eq = field.find('=');
  const std::string name = field.substr(0, eq);
  const bool has_value = eq != std::string::npos;
  const std::string value = has_value ? field.substr(eq + 1) : std::string();

  struct Flag {
    const char *name;
    bool *target;
    bool value;
  };
  const Flag flags[] = {
      {"no_session_key", &cfg->session_key, false},
      {"no_access", &cfg->no_access, true},
  };
  for (const Flag &f : flags) {
    if (name != f.name) continue;
    if (has_value) return name + " takes no value";
    *f.target = f.value;
    return "";
  }
  struct HexField {
    const char *name;
    uint8_t *bytes;
    size_t size;
  };
  const HexField hex_fields[] = {
      {"pid", cfg->pid.data(), cfg->pid.size()},
      {"sn", cfg->sn.data(), cfg->sn.size()},
      {"user_pin", cfg->user_pin.data(), cfg->user_pin.size()},
      {"so_pin", cfg->so_pin.data(), cfg->so_pin.size()},
  };
  for (const HexField &h : hex_fields) {
    if (name != h.name) continue;
    if (!ParseHex(value, h.bytes, h.size)) {
      return name + " needs " + std::to_string(2 * h.size) + " hex digits, got '" + value + "'";
    }
    return "";
  }
  struct NumberField {
    const char *name;
    long min;
    long max;
  };
  const NumberField number_fields[] = {
      {"tries", 1, kMaxTries},
      {"latency_us", 0, 10000000},
      {"busy", 0, 1000},
      {"unplug_after", 0, LONG_MAX / 2},
  };
  for (const NumberField &n : number_fields) {
    if (name != n.name) continue;
    long number = 0;
    if (!ParseNumber(value, n.min, n.max, &number)) {
      return name + " needs a whole number from " + std::to_string(n.min) + " to " +
             std::to_string(n.max) + ", got '" + value + "'";
    }
    if (name == "tries") cfg->tries = static_cast<int>(number);
    if (name == "latency_us") cfg->latency_us = number;
    if (name == "busy") cfg->busy = static_cast<int>(number);
    if (name == "unplug_after") cfg->unplug_after = number;
    return "";
  }
  if (name == "state") {
    if (value.empty()) return "state needs a file path";
    cfg->state = value;
    return "";
  }
  return "unknown field '" + name + "'";
}

}  // namespace

std::array<uint8_t, 8> DefaultSerial(int position) {
  char text[16];
  std::snprintf(text, sizeof text, "VT%06d", (position + 1) % 1000000);
  std::array<uint8_t, 8> sn{};
  for (size_t i = 0; i < sn.size(); ++i) sn[i] = static_cast<uint8_t>(text[i]);
  return sn;
}

bool ParseHex(const std::string &text, uint8_t *out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string ToHex(const uint8_t *bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool ParseCommKey(const char *text, CommKey *key, std::string *error) {
  if (text == nullptr || *text == '\0') {
    *key = kDefaultCommKey;
    return true;
  }
  CommKey parsed{};
  if (!ParseHex(text, parsed.data(), parsed.size())) {
    *error = std::string(kCommKeyVariable) + " needs 32 hex digits";
    return false;
  }
  *key = parsed;
  return true;
}

bool ParseTokenConfig(const char *text, std::vector<TokenConfig> *tokens, std::string *error) {
  tokens->clear();
  const std::string all = text == nullptr ? std::string() : std::string(text);
  const std::vector<std::string> token_texts = Split(all, ';');
  if (token_texts.size() > static_cast<size_t>(kMaxTokens)) {
    *error = std::string(kConfigVariable) + ": more than " + std::to_string(kMaxTokens) + " tokens";
    return false;
  }
  std::vector<TokenConfig> parsed;
  std::set<std::string> state_files;
  for (size_t t = 0; t < token_texts.size(); ++t) {
    TokenConfig cfg;
    cfg.sn = DefaultSerial(static_cast<int>(t));
    std::set<std::string> seen;
    if (!token_texts[t].empty()) {
      for (const std::string &field : Split(token_texts[t], ',')) {
        const std::string name = field.substr(0, field.find('='));
        std::string problem;
        if (field.empty()) {
          problem = "empty field";
        } else if (!seen.insert(name).second) {
          problem = "field '" + name + "' given twice";
        } else {
          problem = ApplyField(field, &cfg);
        }
        if (!problem.empty()) {
          *error = OneLine(std::string(kConfigVariable) + ": token " + std::to_string(t + 1) +
                           ": " + problem);
          return false;
        }
      }
    }
    // Two tokens writing one file would each overwrite the other's state.
    if (!cfg.state.empty() && !state_files.insert(cfg.state).second) {
      *error = OneLine(std::string(kConfigVariable) + ": token " + std::to_string(t + 1) +
                       ": state file '" + cfg.state + "' is used by another token");
      return false;
    }
    parsed.push_back(cfg);
  }
  *tokens = std::move(parsed);
  return true;
}

}  // namespace vtoken
