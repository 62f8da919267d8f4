#include "json_text.h"

#include <cstring>

namespace json_text {
namespace {

constexpr long kHighFirst = 0xD800, kHighLast = 0xDBFF;
constexpr long kLowFirst = 0xDC00, kLowLast = 0xDFFF;
// Backslash, 'u' and four hex digits.
constexpr std::ptrdiff_t kEscapeSize = 6;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a well-formed \uXXXX escape starting at p, or -1.
long EscapedUnit(const char* p, const char* end) {
  if (end - p < kEscapeSize || p[0] != '\\' || p[1] != 'u') return -1;
  long unit = 0;
  for (std::ptrdiff_t k = 2; k < kEscapeSize; ++k) {
    const int digit = HexValue(p[k]);
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

// The code unit of a high-surrogate escape starting at p, or -1.
long HighSurrogateEscape(const char* p, const char* end) {
  // Most escapes are not surrogates: the first digit already says so.
  if (end - p < kEscapeSize || p[1] != 'u' || (p[2] | 0x20) != 'd') return -1;
  const long unit = EscapedUnit(p, end);
  return unit >= kHighFirst && unit <= kHighLast ? unit : -1;
}

}  // namespace

bool LoneHighSurrogatesToBytes(const char* text, std::size_t size, std::string* out) {
  const char* const end = text + size;
  const char* copied = text;  // bytes before this are already in *out
  bool rewrote = false;
  const char* p = text;
  // No string tracking is needed: inside a string every backslash starts an
  // escape of two or more characters, and outside one a backslash is a
  // grammar error whatever follows it. Stepping over pairs keeps "\\ud800"
  // (an escaped backslash, then text) as it is.
  while ((p = static_cast<const char*>(std::memchr(p, '\\', end - p))) != nullptr) {
    if (end - p < 2) break;
    const long unit = HighSurrogateEscape(p, end);
    if (unit < 0) {
      p += 2;
      continue;
    }
    const long next = EscapedUnit(p + kEscapeSize, end);
    if (next >= kLowFirst && next <= kLowLast) {
      p += 2 * kEscapeSize;  // a pair: the parser makes one 4-byte character of it
      continue;
    }
    if (!rewrote) {
      out->clear();
      out->reserve(size);
      rewrote = true;
    }
    out->append(copied, p);
    out->push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    p += kEscapeSize;
    copied = p;
  }
  if (rewrote) out->append(copied, end);
  return rewrote;
}

}  // namespace json_text
