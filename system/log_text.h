// Text from a peer, made safe to write into a log line.
//
// The service's logs end up in the journal, which starts a new entry at every
// line feed and reads a leading `<N>` as the entry's priority. A page decides
// close reasons, header values, origins and paths, so any of them written as
// sent could forge an entry of its own. The printable form keeps one log
// line one line and shows every byte unambiguously.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// `text` with printable ASCII (0x20..0x7E) kept as it is, a backslash written
// as `\\` and every other byte (control characters, DEL, each byte of UTF-8)
// as `\xNN` with two lower-case hex digits; so the result holds no byte
// outside 0x20..0x7E and reads back to exactly the bytes given.
//
// At most `max_length` bytes of `text` are shown (the result is at most four
// times as long); any more are replaced by `...[N more bytes]` (or `[1 more byte]`), N being how
// many were left out.
std::string Printable(std::string_view text, std::size_t max_length);

}  // namespace host
