#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>

#include "origin.h"
#include "router_wire.h"
#include "vl340hid.h"

namespace host {
namespace {

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// A comma-separated list, each entry trimmed. A value of nothing but blanks
// is an empty list; otherwise an empty entry stays in, for the caller to
// refuse (a stray comma is more likely a typo than a wish).
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries;
  if (list.find_first_not_of(" \t") == std::string::npos) return entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    entries.push_back(Trim(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return entries;
}

// (uid_t)-1 means "no id" to the system calls that take one.
constexpr std::uint32_t kNoUid = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxUserNameLength = 256;
constexpr std::size_t kPasswdBufferStart = 16 * 1024;
constexpr std::size_t kPasswdBufferMax = 1024 * 1024;

bool IsAllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseUid(const std::string& text, uid_t* uid) {
  if (!IsAllDigits(text)) return false;
  std::uint32_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == kNoUid) {
    return false;
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

// The characters account tools accept in a name (a trailing $ marks a
// machine account); all digits is read as an id before this is asked.
bool IsUserNameForm(const std::string& name) {
  static const std::regex form(R"(^[A-Za-z0-9_.][A-Za-z0-9_.-]*\$?$)");
  return name.size() <= kMaxUserNameLength && std::regex_match(name, form);
}

// Resolves a user name through the system's account database.
bool LookUpUser(const std::string& name, uid_t* uid, std::string* error,
                const char* variable = "VL40D_ALLOWED_USERS") {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kPasswdBufferStart;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < kPasswdBufferMax) {
      size *= 2;
      continue;
    }
    if (found != nullptr) {
      *uid = entry.pw_uid;
      return true;
    }
    if (rc == 0 || rc == ENOENT || rc == ESRCH) {
      *error = std::string(variable) + ": no user named \"" + name + "\"";
    } else {
      *error =
          std::string(variable) + ": cannot look up user \"" + name + "\": " + std::strerror(rc);
    }
    return false;
  }
}

bool ParseAllowedUsers(const std::string& list, Settings* settings, std::string* error) {
  for (const std::string& entry : SplitList(list)) {
    uid_t uid = 0;
    if (entry == "*") {
      settings->allow_any_user = true;
    } else if (ParseUid(entry, &uid)) {
      settings->allowed_users.push_back(uid);
    } else if (IsUserNameForm(entry) && !IsAllDigits(entry)) {
      if (!LookUpUser(entry, &uid, error)) return false;
      settings->allowed_users.push_back(uid);
    } else {
      *error = "VL40D_ALLOWED_USERS: \"" + entry + "\" is not a user name, a numeric user id or *";
      return false;
    }
  }
  return true;
}

}  // namespace

bool LoadSettings(Settings* settings, std::string* error) {
  *settings = Settings();

  if (const char* origins = std::getenv("VL40D_ALLOWED_ORIGINS")) {
    for (const std::string& entry : SplitList(origins)) {
      std::string origin;
      std::string why;
      if (entry == "*") {
        settings->allow_any_origin = true;
      } else if (NormalizeOrigin(entry, &origin, &why)) {
        settings->allowed_origins.push_back(origin);
      } else {
        *error = "VL40D_ALLOWED_ORIGINS: \"" + entry +
                 "\" is not an origin (scheme://host[:port]) or *: " + why;
        return false;
      }
    }
  }

  if (const char* users = std::getenv("VL40D_ALLOWED_USERS")) {
    if (!ParseAllowedUsers(users, settings, error)) return false;
  }

  if (const char* ask = std::getenv("VL40D_ASK")) {
    const std::string value = ask;
    if (value != "yes" && value != "no") {
      *error = "VL40D_ASK: expected yes or no, not \"" + value + "\"";
      return false;
    }
    settings->ask = value == "yes";
  }

  if (const char* key = std::getenv("VL40D_COMM_KEY")) {
    if (!VL_ParseCommPassword(key, settings->comm_key)) {
      *error = "VL40D_COMM_KEY: expected 32 hex digits";
      return false;
    }
    settings->has_comm_key = true;
  }

  if (const char* idle = std::getenv("VL40D_IDLE_LOGOFF")) {
    const std::string value = idle;
    std::uint32_t seconds = 0;
    const char* end = value.data() + value.size();
    const auto parsed = std::from_chars(value.data(), end, seconds, 10);
    // Digits only: a sign, a blank or a unit is more likely a mistake than a
    // wish, and a mistake here decides how long verified PINs stay usable.
    if (!IsAllDigits(value) || parsed.ec != std::errc() || parsed.ptr != end ||
        seconds > static_cast<std::uint32_t>(kMaxIdleLogoff.count())) {
      *error = "VL40D_IDLE_LOGOFF: expected whole seconds from 0 to " +
               std::to_string(kMaxIdleLogoff.count()) + ", not \"" + value + "\"";
      return false;
    }
    settings->idle_logoff = std::chrono::seconds(seconds);
  }

  settings->router_socket = router::SocketPath();
  if (const char* router = std::getenv("VL40D_ROUTER")) {
    const std::string value = router;
    if (value != "auto" && value != "required") {
      *error = "VL40D_ROUTER: expected auto or required, not \"" + value + "\"";
      return false;
    }
    settings->router_required = value == "required";
  }
  if (const char* debug = std::getenv("VL40D_DEBUG")) {
    for (const std::string& entry : SplitList(debug)) {
      if (entry != "frames") {
        *error = "VL40D_DEBUG: expected a comma-separated list of frames, not \"" + entry + "\"";
        return false;
      }
      settings->debug_frames = true;
    }
  }
  if (const char* user = std::getenv("VL40D_ROUTER_USER")) {
    const std::string name = user;
    uid_t uid = 0;
    if (ParseUid(name, &uid)) {
      settings->router_uid = uid;
    } else if (IsUserNameForm(name) && !IsAllDigits(name)) {
      if (!LookUpUser(name, &uid, error, "VL40D_ROUTER_USER")) return false;
      settings->router_uid = uid;
    } else {
      *error = "VL40D_ROUTER_USER: \"" + name + "\" is not a user name or a numeric user id";
      return false;
    }
  } else {
    // Where the package is not installed its account does not exist: only a
    // router of root's is trusted then.
    uid_t uid = 0;
    std::string ignored;
    if (LookUpUser(kDefaultRouterUser, &uid, &ignored)) settings->router_uid = uid;
  }
  return true;
}

bool IsUserAllowed(const Settings& settings, uid_t uid) {
  if (uid == geteuid()) return true;
  if (settings.allow_any_user) return true;
  return std::find(settings.allowed_users.begin(), settings.allowed_users.end(), uid) !=
         settings.allowed_users.end();
}

}  // namespace host
