/*
 * Turns the text of a web origin into one spelling, so that two origins can be compared as plain
 * strings, and derives from it whether the host is loopback and which registrable domain it
 * belongs to. NormalizeOrigin refuses on the first rule the text breaks and says which. The other
 * two functions expect its output: IsLoopbackOrigin compares the host exactly, and
 * RegistrableDomain normalises again and gives an empty result if anything changes. The public
 * suffix list is the only state shared between calls.
 */
#include "origin.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstdlib>

namespace host {
namespace {

// The longest DNS name (without its trailing dot).
constexpr std::size_t kMaxHostLength = 253;

// Lower case only: the text must go through Lower first, or every capital would be refused.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Changes ASCII letters only, whatever the locale, and keeps the length, so an offset found in the
// result also fits the original text.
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
  // Without a ']' the find gives npos, and npos + 1 wraps to 0, so the host comes out empty.
  if (authority.compare(0, 1, "[") == 0) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// A browser reads a host whose last label is a number as an IPv4 address
// (and sends it as one), never as a domain name.
bool EndsInNumber(const std::string& host) {
  const auto dot = host.rfind('.');
  const std::string last = dot == std::string::npos ? host : host.substr(dot + 1);
  return !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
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
  // Tested first, since the missing "://" would otherwise refuse it with a less telling reason.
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
    for (std::size_t i = 1; i < close; ++i) {
      if (!IsIpv6Char(host[i])) {
        *error = "not an IPv6 address: " + host;
        return false;
      }
    }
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
    // The fully qualified spelling of a name is the same host to DNS and to
    // the server's certificate: a decision about either holds for both.
    const std::string written = host;
    // Drops one dot only: "a.example.." still ends in a dot and is refused below, and "." becomes
    // empty, which is tested before front() and back() are called.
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
  }
  if (!port.empty()) {
    // Five digits at most keep strtol far from overflow; a sign or a space is refused here too.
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
  // Past this point the origin is in normal form, so its host is not empty and front() below is
  // valid.
  if (!NormalizeOrigin(origin, &normal, &error) || normal != origin) return "";
  const std::string host = HostOf(origin);
  in_addr ipv4{};
  // Addresses have no registrable domain and stand for themselves. inet_pton takes only four-part
  // addresses; EndsInNumber catches short forms such as "127.1".
  if (host.front() == '[' || inet_pton(AF_INET, host.c_str(), &ipv4) == 1 || EndsInNumber(host)) {
    return host;
  }
  const psl_ctx_t* list = SuffixList();
  // The result is null when the host is itself a public suffix, such as "co.uk"; the host then
  // stands for itself, as it does without a list.
  const char* domain = list != nullptr ? psl_registrable_domain(list, host.c_str()) : nullptr;
  // psl returns a pointer into `host`: copied before `host` goes.
  return domain != nullptr ? std::string(domain) : host;
}

}  // namespace host
