/*
 * Starts a log line with a "<N>" priority when its descriptor is the journal's stream and with the
 * caller's plain prefix otherwise, as IsJournalStream decides by comparing fstat's answer with
 * JOURNAL_STREAM.
 */
#include "journal_line.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

bool MatchesJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  char end = 0;
  // The %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x" converts
  // three and is refused.
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_dev) == device &&
         static_cast<std::uintmax_t>(st.st_ino) == inode;
}

}  // namespace

bool IsJournalStream(int fd) {
  // Both are settled on the first call, whichever fd it asks about, so redirecting 1 or 2
  // afterwards goes unnoticed.
  static const bool out = MatchesJournalStream(1);
  static const bool err = MatchesJournalStream(2);
  if (fd == 1) return out;
  if (fd == 2) return err;
  return MatchesJournalStream(fd);
}

std::string_view PriorityPrefix(Priority priority) {
  switch (priority) {
    case Priority::kCritical:
      return "<2>";
    case Priority::kError:
      return "<3>";
    case Priority::kWarning:
      return "<4>";
    case Priority::kInfo:
      return "<6>";
    case Priority::kDebug:
      return "<7>";
  }
  return "<6>";
}

void WriteLine(std::ostream& out, int fd, Priority priority, std::string_view plain_prefix,
               std::string_view line) {
  if (IsJournalStream(fd)) {
    out << PriorityPrefix(priority);
  } else {
    out << plain_prefix;
  }
  out << line << '\n';
  out.flush();
}

}  // namespace host
