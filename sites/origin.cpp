#include "origin.h"

#include <libpsl.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace host {
namespace {

// The longest DNS name (without its trailing dot), and the longest label:
// a resolver sends neither longer, so no page can come from such a name.
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The host of a normalised origin, a bracketed IPv6 address with its
// brackets; empty without "://".
std::string HostOf(const std::string& origin) {
  const auto sep = origin.find("://");
  if (sep == std::string::npos) return "";
  const std::string authority = origin.substr(sep + 3);
  if (authority.compare(0, 1, "[") == 0) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One part of an IPv4 address as browsers read it: decimal, hexadecimal
// after "0x" ("0x" alone is 0) or octal after a leading 0. `part` is
// lower-case. The value stops growing past 2^32, which no part may reach, so
// a part of any length cannot overflow it.
bool ParseIpv4Number(const std::string& part, std::uint64_t* value) {
  if (part.empty()) return false;
  std::size_t start = 0;
  std::uint64_t radix = 10;
  if (part.size() >= 2 && part[0] == '0' && part[1] == 'x') {
    start = 2;
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    start = 1;
    radix = 8;
  }
  constexpr std::uint64_t kBeyondAnyPart = std::uint64_t{1} << 32;
  std::uint64_t number = 0;
  for (std::size_t i = start; i < part.size(); ++i) {
    const char c = part[i];
    std::uint64_t digit = 0;
    if (IsDigit(c)) {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    if (digit >= radix) return false;
    number = number * radix + digit;
    if (number > kBeyondAnyPart) number = kBeyondAnyPart;
  }
  *value = number;
  return true;
}

// A browser reads a host whose last label (after one trailing dot) is all
// digits, or is a number as ParseIpv4Number reads one (0x7f), as an IPv4
// address and never as a domain name, even where it is no address at all.
bool EndsInNumber(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  const auto dot = name.rfind('.');
  const std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) return true;
  std::uint64_t value = 0;
  return ParseIpv4Number(last, &value);
}

// A host that ends in a number, read as browsers read it (one to four parts,
// the last of them filling the bytes the others leave) and written as they
// send it: four decimal numbers. `host` is lower-case.
bool ParseIpv4(const std::string& host, std::string* address, std::string* why) {
  std::vector<std::string> parts = Split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) {
    *why = "it has more than four parts";
    return false;
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string& part : parts) {
    std::uint64_t number = 0;
    if (!ParseIpv4Number(part, &number)) {
      *why = part.empty() ? "it has an empty part"
                          : "\"" + part + "\" is not a decimal, 0x-hex or 0-octal number";
      return false;
    }
    numbers.push_back(number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      *why = "\"" + parts[i] + "\" is above 255";
      return false;
    }
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) {
    *why = "its last part is above " + std::to_string(last_limit - 1);
    return false;
  }
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  *address = std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
             std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
  return true;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An IPv6 address (without its brackets, lower-case) as browsers read one:
// pieces of one to four hex digits, at most one "::", an IPv4 tail of four
// decimal numbers without leading zeros in place of the last two pieces; no
// zone. Refuses whatever they refuse.
bool ParseIpv6(const std::string& text, std::array<std::uint16_t, 8>* address) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  int compress = -1;
  std::size_t at = 0;
  const auto here = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  if (here(0) == ':') {
    if (here(1) != ':') return false;
    at = 2;
    compress = static_cast<int>(++piece);
  }
  while (at < text.size()) {
    if (piece == 8) return false;
    if (here(at) == ':') {
      if (compress >= 0) return false;
      ++at;
      compress = static_cast<int>(++piece);
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && HexValue(here(at)) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexValue(here(at)));
      ++at;
      ++length;
    }
    if (here(at) == '.') {
      if (length == 0 || piece > 6) return false;
      at -= length;
      int numbers_seen = 0;
      while (at < text.size()) {
        if (numbers_seen > 0) {
          if (here(at) != '.' || numbers_seen >= 4) return false;
          ++at;
        }
        if (!IsDigit(here(at))) return false;
        int number = -1;
        while (IsDigit(here(at))) {
          if (number == 0) return false;  // a leading zero
          number = (number < 0 ? 0 : number * 10) + (here(at) - '0');
          if (number > 255) return false;
          ++at;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (here(at) == ':') {
      ++at;
      if (at == text.size()) return false;
    } else if (at < text.size()) {
      return false;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress >= 0) {
    // The pieces after "::" move to the end; zeros fill the gap.
    std::size_t swaps = piece - static_cast<std::size_t>(compress);
    for (std::size_t last = 7; last != 0 && swaps > 0; --last, --swaps) {
      std::swap(pieces[last], pieces[static_cast<std::size_t>(compress) + swaps - 1]);
    }
  } else if (piece != 8) {
    return false;
  }
  *address = pieces;
  return true;
}

// As browsers write an IPv6 address: lower-case hex without leading zeros,
// the first longest run of two or more zero pieces as "::", and no IPv4
// tail, so each address has one spelling.
std::string SerialiseIpv6(const std::array<std::uint16_t, 8>& pieces) {
  std::size_t run_start = 8;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string piece;
    for (unsigned value = pieces[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kHex[value & 0xf]);
    }
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// Loaded on first use and kept for the life of the process: the file is read
// once, and every lookup after that is a walk of memory.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool NormalizeOrigin(const std::string& text, std::string* origin, std::string* error) {
  if (text == "null") {
    *error =
        "\"null\" is the origin of a page without one (a file, a sandbox): no list can admit it";
    return false;
  }
  if (text.size() > kMaxOriginLength) {
    *error = "an origin is at most " + std::to_string(kMaxOriginLength) + " characters";
    return false;
  }
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) {
      *error = "an origin is printable ASCII (a browser sends a name in its xn-- form)";
      return false;
    }
  }
  const std::string lower = Lower(text);
  const auto sep = lower.find("://");
  if (sep == std::string::npos) {
    *error = "an origin has the form scheme://host[:port]";
    return false;
  }
  const std::string scheme = lower.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    *error = "only http and https origins can be admitted, not " + scheme;
    return false;
  }
  const std::string rest = text.substr(sep + 3);
  if (rest.find_first_of("/?#") != std::string::npos) {
    *error = "an origin has no path, query or fragment: scheme://host[:port] only";
    return false;
  }
  if (rest.find('@') != std::string::npos) {
    *error = "an origin has no user name or password";
    return false;
  }
  std::string host;
  std::string port;
  const std::string authority = Lower(rest);
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos || close == 1) {
      *error = "an IPv6 address in an origin is written in brackets: [::1]";
      return false;
    }
    host = authority.substr(0, close + 1);
    std::array<std::uint16_t, 8> address{};
    if (!ParseIpv6(authority.substr(1, close - 1), &address)) {
      *error = "not an IPv6 address: " + host;
      return false;
    }
    host = SerialiseIpv6(address);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "an origin ends with its host and port";
        return false;
      }
      port = after.substr(1);
      if (port.empty()) {
        *error = "a port is a number from 1 to 65535";
        return false;
      }
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) {
        *error = "a port is a number from 1 to 65535";
        return false;
      }
    }
    if (host.empty()) {
      *error = "an origin names a host";
      return false;
    }
    for (char c : host) {
      if (!IsHostChar(c)) {
        *error = "not a host name: " + host;
        return false;
      }
    }
    const std::string written = host;
    if (EndsInNumber(host)) {
      // 127.1 and 0x7f000001 are 127.0.0.1 to a browser, which sends only
      // that spelling: a decision kept in another would never meet it.
      std::string why;
      if (!ParseIpv4(written, &host, &why)) {
        *error =
            written + " ends in a number, so a browser reads it as an IPv4 address, but " + why;
        return false;
      }
    } else {
      // The fully qualified spelling of a name is the same host to DNS and
      // to the server's certificate: a decision about either holds for both.
      if (host.back() == '.') host.pop_back();
      if (host.empty() || host.front() == '.' || host.back() == '.' ||
          host.find("..") != std::string::npos) {
        *error = "not a host name (a label is empty): " + written;
        return false;
      }
      if (host.size() > kMaxHostLength) {
        *error = "a host name is at most " + std::to_string(kMaxHostLength) + " characters";
        return false;
      }
      for (const std::string& label : Split(host, '.')) {
        if (label.size() > kMaxLabelLength) {
          *error = "a label of a host name is at most " + std::to_string(kMaxLabelLength) +
                   " characters, not " + std::to_string(label.size());
          return false;
        }
      }
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      *error = "a port is a number from 1 to 65535";
      return false;
    }
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) {
      *error = "a port is a number from 1 to 65535";
      return false;
    }
    const long default_port = scheme == "https" ? 443 : 80;
    port = number == default_port ? "" : std::to_string(number);
  }
  *origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  return true;
}

bool IsLoopbackOrigin(const std::string& origin) {
  const std::string host = HostOf(origin);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string RegistrableDomain(const std::string& origin) {
  std::string normal;
  std::string error;
  if (!NormalizeOrigin(origin, &normal, &error) || normal != origin) return "";
  const std::string host = HostOf(origin);
  // Normalised, a host that ends in a number is an IPv4 address.
  if (host.front() == '[' || EndsInNumber(host)) return host;
  const psl_ctx_t* list = SuffixList();
  const char* domain = list != nullptr ? psl_registrable_domain(list, host.c_str()) : nullptr;
  // psl returns a pointer into `host`: copied before `host` goes.
  return domain != nullptr ? std::string(domain) : host;
}

}  // namespace host
