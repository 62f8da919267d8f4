/*
 * Turns the process environment into one Settings value, starting from the defaults so that an
 * unset variable leaves its default in place. The site's part is read first, then the service's
 * own variables one by one, and the first bad value ends the load with its message in *error.
 * Fields read before that point stay filled in, so after false the result is only partly loaded.
 */
#include "settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "router_wire.h"
#include "setting_values.h"
#include "vl340hid.h"

namespace host {

bool LoadSettings(Settings* settings, std::string* error) {
  *settings = Settings();

  if (!LoadSiteSettings(settings, error)) return false;

  // A variable that is set but empty still gives a non-null pointer, so it is parsed as a key and
  // not taken as unset.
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
    // 4294967296 overflows 32 bits and is caught through parsed.ec; 86401 parses but exceeds
    // kMaxIdleLogoff.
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
    // The numeric form is tried first, and a digit string that ParseUid rejects is an error, never
    // looked up as a name.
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
    // Unlike a name set in the variable, a failed lookup here does not fail the load: router_uid
    // just stays empty.
    if (LookUpUser(kDefaultRouterUser, &uid, &ignored, "VL40D_ROUTER_USER"))
      settings->router_uid = uid;
  }
  return true;
}

}  // namespace host
