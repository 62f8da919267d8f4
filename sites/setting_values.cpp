/*
 * Turns the text of a setting into list entries, user ids or account names. The parsers work on
 * the text alone, while LookUpUser asks the system's account database and words its own error for
 * the caller to show.
 */
#include "setting_values.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>

namespace host {
namespace {

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// (uid_t)-1 means "no id" to the system calls that take one.
constexpr std::uint32_t kNoUid = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxUserNameLength = 256;
constexpr std::size_t kPasswdBufferStart = 16 * 1024;
constexpr std::size_t kPasswdBufferMax = 1024 * 1024;

}  // namespace

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries;
  if (list.find_first_not_of(" \t") == std::string::npos) return entries;
  std::size_t start = 0;
  // The bound includes the end of the text so that a trailing comma yields its empty entry: "a,"
  // gives "a" at start 0, then "" at start 2.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    entries.push_back(Trim(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return entries;
}

bool IsAllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseUid(const std::string& text, uid_t* uid) {
  if (!IsAllDigits(text)) return false;
  std::uint32_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // 4294967296 overflows and sets ec; 4294967295 fits but is kNoUid, so 4294967294 is the largest
  // id accepted.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == kNoUid) {
    return false;
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

bool IsUserNameForm(const std::string& name) {
  static const std::regex form(R"(^[A-Za-z0-9_.][A-Za-z0-9_.-]*\$?$)");
  // The length is checked first, so the regular expression never runs on an overlong name.
  return name.size() <= kMaxUserNameLength && std::regex_match(name, form);
}

bool LookUpUser(const std::string& name, uid_t* uid, std::string* error, const char* variable) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kPasswdBufferStart;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the lookup is repeated with twice the space: from 16
    // KiB, six doublings reach the 1 MiB cap. An ERANGE at the cap falls through and is reported
    // as a failed lookup.
    if (rc == ERANGE && size < kPasswdBufferMax) {
      size *= 2;
      continue;
    }
    if (found != nullptr) {
      *uid = entry.pw_uid;
      return true;
    }
    // A return of 0 without an entry means the name does not exist; ENOENT and ESRCH are treated
    // as the same answer.
    if (rc == 0 || rc == ENOENT || rc == ESRCH) {
      *error = std::string(variable) + ": no user named \"" + name + "\"";
    } else {
      *error =
          std::string(variable) + ": cannot look up user \"" + name + "\": " + std::strerror(rc);
    }
    return false;
  }
}

}  // namespace host
