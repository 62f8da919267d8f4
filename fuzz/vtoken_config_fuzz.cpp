// The virtual token's configuration (VL40_VTOKEN) and communication-key
// parsers. A successful parse must describe exactly the tokens the text
// separates, within the documented bounds; a refusal must leave no token and
// say which setting is wrong on one line.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "reply_check.h"
#include "token_config.h"

namespace {

using fuzzcheck::Require;

std::string Upper(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void CheckTokenConfig(const std::string &text) {
  std::vector<vtoken::TokenConfig> tokens(1);
  std::string error;
  const bool ok = vtoken::ParseTokenConfig(text.c_str(), &tokens, &error);
  if (!ok) {
    Require(tokens.empty(), "a refused configuration left tokens", text);
    Require(error.rfind(std::string(vtoken::kConfigVariable) + ": ", 0) == 0,
            "a refusal that does not name the setting", error);
    Require(error.find('\n') == std::string::npos, "a refusal longer than one line", error);
    return;
  }
  Require(error.empty(), "an accepted configuration with an error", error);
  size_t separators = 0;
  for (char c : text) separators += c == ';' ? 1 : 0;
  Require(tokens.size() == separators + 1, "token count is not the text's", text);
  Require(tokens.size() <= static_cast<size_t>(vtoken::kMaxTokens), "more tokens than a bus holds",
          text);
  std::set<std::string> states;
  for (const vtoken::TokenConfig &t : tokens) {
    Require(t.tries >= 1 && t.tries <= vtoken::kMaxTries, "tries out of range", text);
    Require(t.latency_us >= 0 && t.busy >= 0, "a negative delay", text);
    Require(t.unplug_after >= -1, "unplug_after below never", text);
    if (!t.state.empty()) {
      Require(states.insert(t.state).second, "two tokens share a state file", text);
    }
  }
}

void CheckCommKey(const std::string &text) {
  vtoken::CommKey key{};
  std::string error;
  const bool ok = vtoken::ParseCommKey(text.c_str(), &key, &error);
  if (text.empty()) {
    Require(ok && key == vtoken::kDefaultCommKey, "empty key text is not the default", text);
    return;
  }
  uint8_t bytes[16];
  const bool hex = vtoken::ParseHex(text, bytes, sizeof bytes);
  Require(ok == hex, "key accepted exactly when 32 hex digits", text);
  if (ok) {
    Require(vtoken::ToHex(key.data(), key.size()) == Upper(text), "key does not read back", text);
  } else {
    Require(!error.empty(), "a refused key without a reason", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A setting is a C string: it ends at the first NUL.
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  CheckTokenConfig(text);
  CheckCommKey(text);
  return 0;
}
