// What a web page's origin is, in the one form every part of the service
// compares: the site lists, VL40D_ALLOWED_ORIGINS, the desktop question and
// the log all pass a page's Origin header through NormalizeOrigin first, so
// two spellings of one site can never be judged apart.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// The longest text NormalizeOrigin reads: "https://", a DNS name of 253
// characters and its trailing dot, ":65535". A bracketed IPv6 address is
// shorter; an IPv4 address padded with zeros past it is refused like any
// longer text.
constexpr std::size_t kMaxOriginLength = 8 + 254 + 6;

// An origin as browsers serialise it: scheme and host lower-case, the
// scheme's default port dropped, one trailing dot of a DNS host name dropped
// (https://a.example. is the same host as https://a.example). A host that
// ends in a number (its last label all digits, or 0x-hex) is an IPv4
// address, read as browsers read one and written as four decimal numbers
// (127.1, 0x7f000001 and 0177.0.0.1 are 127.0.0.1); a bracketed IPv6
// address is written in lower-case hex, its first longest run of zero
// pieces as "::", without an IPv4 tail ([::FFFF:127.0.0.1] is
// [::ffff:7f00:1]). Only http and https origins without path, query,
// fragment or user info pass, with a host that is a DNS name of non-empty
// labels of at most 63 characters (at most 253 in all), an IPv4 address or
// an IPv6 address; anything else (including "null", "https://.", a host
// ending in two dots and example.123) returns false with a sentence saying
// why, and leaves `origin` as it was.
bool NormalizeOrigin(const std::string& text, std::string* origin, std::string* error);

// http://localhost, 127.0.0.1 or [::1], any port; `origin` normalised.
bool IsLoopbackOrigin(const std::string& origin);

// The registrable domain (the public suffix and one label more) of a
// normalised origin's host, by the Public Suffix List as libpsl has it: the
// system's list, or the one built into the library where that is missing.
// Never the scheme or the port. The host itself where it has none: an IPv4
// address, a bracketed IPv6 address (returned with its brackets, as the
// origin writes it: "[::1]"), a name that is itself a public suffix
// (localhost, github.io). Empty when `origin` is not of the normalised form.
// The list is read once per process, on the first call.
std::string RegistrableDomain(const std::string& origin);

}  // namespace host
