// The service's settings as read from the environment. Fields of the input,
// separated by NUL bytes (which no environment value can hold), become
// VL40D_ALLOWED_ORIGINS, VL40D_ALLOWED_USERS and VL40D_COMM_KEY in that order;
// a field the input does not reach leaves its variable unset. A further field
// is an Origin header to admit or refuse under the settings read, as the
// service judges it without any site list.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reply_check.h"
#include "settings.h"
#include "site_list.h"

namespace {

using fuzzcheck::Require;

const char *const kVariables[] = {"VL40D_ALLOWED_ORIGINS", "VL40D_ALLOWED_USERS", "VL40D_COMM_KEY"};
constexpr size_t kVariableCount = sizeof kVariables / sizeof kVariables[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> fields;
  const std::string input(reinterpret_cast<const char *>(data), size);
  if (size > 0) {
    for (size_t start = 0; start <= input.size() && fields.size() <= kVariableCount;) {
      size_t end = input.find('\0', start);
      if (end == std::string::npos) end = input.size();
      fields.push_back(input.substr(start, end - start));
      start = end + 1;
    }
  }
  for (size_t i = 0; i < kVariableCount; ++i) {
    if (i < fields.size()) {
      setenv(kVariables[i], fields[i].c_str(), 1);
    } else {
      unsetenv(kVariables[i]);
    }
  }

  host::Settings settings;
  settings.allow_any_origin = true;  // must not survive the load
  std::string error;
  const bool ok = host::LoadSettings(&settings, &error);
  if (!ok) {
    bool named = false;
    for (const char *v : kVariables) named = named || error.rfind(std::string(v) + ": ", 0) == 0;
    Require(named, "a refusal that does not name its variable", error);
    return 0;
  }
  Require(error.empty(), "accepted settings with an error", error);
  Require(settings.has_comm_key == (fields.size() > 2), "key present exactly when set", input);
  Require(
      !settings.allow_any_origin || (!fields.empty() && fields[0].find('*') != std::string::npos),
      "any origin admitted without a '*'", input);
  // No list files: the setting alone decides, through the same judgement
  // the service makes of every handshake.
  const host::SiteList no_lists("", "");
  const auto admitted = [&](const std::string &origin) {
    return no_lists.Judge(settings, origin) == host::OriginVerdict::kAdmitted;
  };
  for (const std::string &origin : settings.allowed_origins) {
    std::string normal;
    Require(host::NormalizeOrigin(origin, &normal, &error) && normal == origin,
            "a listed origin is not stored normalised", origin);
    Require(admitted(origin), "a listed origin is refused", origin);
  }
  Require(admitted(""), "a program without Origin is refused", input);
  Require(admitted("http://localhost"), "loopback page refused", input);
  Require(host::IsUserAllowed(settings, geteuid()), "the service's own account refused", input);
  for (uid_t uid : settings.allowed_users) {
    Require(host::IsUserAllowed(settings, uid), "a listed user is refused", input);
  }
  if (fields.size() > kVariableCount) {
    // Any spelling of a listed origin (case, default port, trailing dot,
    // an address written otherwise) is admitted, and no origin outside the
    // list is without a '*'.
    const std::string &origin = fields[kVariableCount];
    std::string normal;
    const bool is_origin = host::NormalizeOrigin(origin, &normal, &error);
    std::string again;
    Require(!is_origin || (host::NormalizeOrigin(normal, &again, &error) && again == normal),
            "a normalised origin is not its own normal form", origin);
    const bool listed =
        is_origin && std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(),
                               normal) != settings.allowed_origins.end();
    if (listed || origin.empty()) Require(admitted(origin), "a listed origin is refused", origin);
    if (!settings.allow_any_origin && !listed && !origin.empty() &&
        !(is_origin && host::IsLoopbackOrigin(normal))) {
      Require(!admitted(origin), "an origin outside the list is admitted", origin);
    }
  }
  return 0;
}
