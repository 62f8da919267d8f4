// Log lines as the journal reads them.
//
// Under systemd, a service's standard output and error are a stream to the
// journal, which keeps its own time, the unit's name and the process id with
// every line, and reads a leading `<N>` as the line's priority (sd-daemon's
// convention). A line written there carries that prefix and nothing of its
// own; written anywhere else (a terminal, a file, `make run`), a line keeps
// the form a person reads without the journal.
#pragma once

#include <ostream>
#include <string_view>

namespace host {

// The priorities of syslog, as the prefix writes them.
enum class Priority : int {
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kInfo = 6,
  kDebug = 7,
};

// Whether the descriptor `fd` is the stream the service manager connected to
// the journal: JOURNAL_STREAM ("DEVICE:INODE") names the device and inode of
// that stream, and a child that inherits the variable but writes elsewhere
// must not take it for its own. Decided once per descriptor (1 and 2 are
// remembered; any other is looked at each time).
bool IsJournalStream(int fd);

// "<N>" for `priority`.
std::string_view PriorityPrefix(Priority priority);

// Writes `line` and a line feed to `out`, whose descriptor is `fd` (1 or 2),
// and flushes: under the journal as `<N>line`; elsewhere as
// `plain_prefix` + `line`. The caller makes `line` printable.
void WriteLine(std::ostream& out, int fd, Priority priority, std::string_view plain_prefix,
               std::string_view line);

}  // namespace host
