/*
 * Reads facts about a process from procfs: one path copies the start of a command line into a
 * fixed buffer and cuts the name out of it, the other scans a status file line by line for the
 * uid.
 */
#include "processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace host {
namespace {

constexpr std::size_t kCmdlineSize = 1024;
// The first word and its terminating NUL.
constexpr std::size_t kWordSize = 512;

}  // namespace

std::string ExecutableName(const char* cmdline, std::size_t size) {
  std::size_t length = 0;
  // The bounds are tested before the byte is read, so input without a space or NUL never runs past
  // `size`.
  while (length < size && length < kWordSize - 1 && cmdline[length] != ' ' &&
         cmdline[length] != '\0') {
    ++length;
  }
  const std::string word(cmdline, length);
  const std::size_t slash = word.rfind('/');
  // For "/usr/bin/foo" the last slash is at 8, so the name starts at 9: "foo".
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool ReadExecutableName(const char* path, std::string* name) {
  if (access(path, F_OK) != 0) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char cmdline[kCmdlineSize];
  std::memset(cmdline, 0, sizeof cmdline);
  // A short or failed read leaves the rest zero, which ends the word.
  const ssize_t got = read(fd, cmdline, sizeof cmdline);
  (void)got;
  close(fd);
  *name = ExecutableName(cmdline, sizeof cmdline);
  return true;
}

std::optional<uid_t> ProcessRealUid(const std::string& proc_entry) {
  std::ifstream status("/proc/" + proc_entry + "/status");
  std::string line;
  constexpr char kUidField[] = "Uid:";
  while (std::getline(status, line)) {
    // "Uid:" real, effective, saved and filesystem uid, separated by tabs.
    if (line.compare(0, sizeof kUidField - 1, kUidField) != 0) continue;
    // sizeof counts the terminating NUL, so the prefix is 4 characters long.
    const char* p = line.data() + sizeof kUidField - 1;
    const char* end = line.data() + line.size();
    while (p < end && (*p == '\t' || *p == ' ')) ++p;
    std::uint32_t real = 0;
    const auto parsed = std::from_chars(p, end, real);
    // from_chars skips no blanks itself and stops at the first non-digit: "1000\t1001" gives 1000.
    if (parsed.ec != std::errc() || parsed.ptr == p) return std::nullopt;
    return static_cast<uid_t>(real);
  }
  // Also reached when the file did not open, since getline then fails at once.
  return std::nullopt;
}

}  // namespace host
