// Checks every fuzz target applies to a reply envelope, written apart from
// the code under test so that a fault in the writer cannot hide itself: a
// strict UTF-8 reader (what a browser's WebSocket accepts in a text message)
// and a strict JSON reader of the flat envelope object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcheck {

// Stops the run with the reason and the offending text, so the crash report
// says which invariant broke.
[[noreturn]] inline void Fail(const char *what, const std::string &text) {
  std::fprintf(stderr, "invariant broken: %s\n  text (%zu bytes): ", what, text.size());
  for (unsigned char c : text.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7F) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

inline void Require(bool ok, const char *what, const std::string &text) {
  if (!ok) Fail(what, text);
}

// Length of the well-formed sequence at s[i], or 0. Strict: no overlong
// forms, no code point above U+10FFFF; surrogates (ED A0..BF) only when
// allow_surrogates, as the service's internal form of a lone surrogate.
inline std::size_t SequenceAt(const std::string &s, std::size_t i, bool allow_surrogates) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED && !allow_surrogates) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return len;
}

inline bool IsStrictUtf8(const std::string &s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = SequenceAt(s, i, false);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// What a page reads back for a string the service holds, unit by unit: valid
// sequences (lone surrogates in their internal form included) unchanged, any
// other byte b as U+00b.
inline std::string ExpectedRoundTrip(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = SequenceAt(s, i, true);
    if (len > 0) {
      out.append(s, i, len);
      i += len;
    } else {
      const auto b = static_cast<unsigned char>(s[i]);
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      ++i;
    }
  }
  return out;
}

// The envelope as read back: which keys came, and their values. Each \uXXXX
// escape is decoded as one UTF-16 unit into its (generalized) UTF-8 form, so
// a lone surrogate compares equal to the service's internal form.
struct Envelope {
  bool ok = false;
  std::string msg_id;
  bool result = false;
  std::string response;
};

class EnvelopeReader {
 public:
  explicit EnvelopeReader(const std::string &text) : s_(text) {}

  Envelope Read() {
    Envelope e;
    bool seen_id = false, seen_result = false, seen_response = false;
    Space();
    if (!Eat('{')) return e;
    for (int member = 0;; ++member) {
      Space();
      if (member == 0 && Eat('}')) return e;  // no keys: not an envelope
      std::string key;
      if (!String(&key)) return e;
      Space();
      if (!Eat(':')) return e;
      Space();
      if (key == "MsgId" && !seen_id) {
        seen_id = true;
        if (!String(&e.msg_id)) return e;
      } else if (key == "Response" && !seen_response) {
        seen_response = true;
        if (!String(&e.response)) return e;
      } else if (key == "Result" && !seen_result) {
        seen_result = true;
        if (Literal("true")) {
          e.result = true;
        } else if (!Literal("false")) {
          return e;
        }
      } else {
        return e;  // an unknown or repeated key
      }
      Space();
      if (Eat(',')) continue;
      if (!Eat('}')) return e;
      break;
    }
    Space();
    e.ok = i_ == s_.size() && seen_id && seen_result && seen_response;
    return e;
  }

 private:
  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Literal(const char *word) {
    const std::string w(word);
    if (s_.compare(i_, w.size(), w) != 0) return false;
    i_ += w.size();
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static void PutUnit(unsigned u, std::string *out) {
    if (u < 0x80) {
      out->push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (u >> 6)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (u >> 12)));
      out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  bool String(std::string *out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // JSON: control characters must be escaped
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned u = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = Hex(s_[i_++]);
            if (d < 0) return false;
            u = u << 4 | static_cast<unsigned>(d);
          }
          PutUnit(u, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const std::string &s_;
  std::size_t i_ = 0;
};

// A reply envelope as the service must send it: strict UTF-8 without NUL,
// exactly the three keys, and the values it was asked to carry.
inline void CheckReply(const std::string &reply, const std::string &msg_id, bool result,
                       const std::string &response) {
  Require(IsStrictUtf8(reply), "reply is not strict UTF-8", reply);
  Require(reply.find('\0') == std::string::npos, "reply holds a NUL byte", reply);
  const Envelope e = EnvelopeReader(reply).Read();
  Require(e.ok, "reply is not a JSON object of exactly MsgId, Result, Response", reply);
  Require(e.result == result, "reply's Result differs from the outcome", reply);
  Require(e.msg_id == ExpectedRoundTrip(msg_id), "MsgId does not read back", reply);
  Require(e.response == ExpectedRoundTrip(response), "Response does not read back", reply);
}

}  // namespace fuzzcheck
