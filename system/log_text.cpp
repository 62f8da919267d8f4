/*
 * Turns text into printable ASCII for a log line, escaping other bytes and noting how many were
 * cut.
 */
#include "log_text.h"

namespace host {

std::string Printable(std::string_view text, std::size_t max_length) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = text.substr(0, max_length);
  std::string out;
  out.reserve(shown.size());
  for (const char byte : shown) {
    const auto c = static_cast<unsigned char>(byte);
    // Doubled so that a literal "\x0a" in the text cannot pass for an escaped line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7E) {
      out.push_back(byte);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  // With max_length 4, "abcdef" gives "abcd...[2 more bytes]".
  if (text.size() > shown.size()) {
    const std::size_t cut = text.size() - shown.size();
    out += "...[" + std::to_string(cut) + (cut == 1 ? " more byte]" : " more bytes]");
  }
  return out;
}

}  // namespace host
