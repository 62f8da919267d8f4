// Lone UTF-16 surrogates in JSON texts. A page's JSON.stringify writes a
// string holding an unpaired surrogate as the escape "\udc00" or "\ud800";
// the page must read back exactly the string it sent.
//
// Inside the service such a code point is held as its 3-byte generalized
// UTF-8 form: ED A0..AF 80..BF for U+D800..U+DBFF, ED B0..BF 80..BF for
// U+DC00..U+DFFF. The parser already produces that form for a lone low
// surrogate escape; the reply writer turns the form back into an escape.
#pragma once

#include <cstddef>
#include <string>

namespace json_text {

// The parser refuses a high-surrogate escape (\uD800..\uDBFF) that is not
// immediately followed by a low-surrogate escape (\uDC00..\uDFFF). When text
// holds one or more such lone high escapes, writes text to *out with each of
// them replaced by its 3 raw bytes (which the parser copies unchecked into
// the string) and returns true. Otherwise returns false and leaves *out
// untouched: the caller parses text itself, with no copy made. Every other
// byte is kept, so the grammar the parser enforces is unchanged. text need
// not be NUL-terminated; no NUL is ever introduced.
bool LoneHighSurrogatesToBytes(const char* text, std::size_t size, std::string* out);

}  // namespace json_text
