/*
 * Builds the site settings from three environment variables, stopping at the first bad value with
 * a message that names its variable. An unset variable leaves its default from SiteSettings.
 * Origins are normalised and account names turned into uids while loading, so later checks such as
 * IsUserAllowed need only compare for equality.
 */
#include "site_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "origin.h"
#include "setting_values.h"

namespace host {
namespace {

bool ParseAllowedUsers(const std::string& list, SiteSettings* settings, std::string* error) {
  for (const std::string& entry : SplitList(list)) {
    uid_t uid = 0;
    if (entry == "*") {
      settings->allow_any_user = true;
    } else if (ParseUid(entry, &uid)) {
      settings->allowed_users.push_back(uid);
    } else if (IsUserNameForm(entry) && !IsAllDigits(entry)) {
      // A number that ParseUid refuses fails the all-digits test and ends in the error below; it
      // is not looked up as an account name.
      if (!LookUpUser(entry, &uid, error, "VL40D_ALLOWED_USERS")) return false;
      settings->allowed_users.push_back(uid);
    } else {
      *error = "VL40D_ALLOWED_USERS: \"" + entry + "\" is not a user name, a numeric user id or *";
      return false;
    }
  }
  return true;
}

}  // namespace

bool LoadSiteSettings(SiteSettings* settings, std::string* error) {
  *settings = SiteSettings();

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
    // Set but empty is refused too; only an unset VL40D_ASK keeps the default of yes.
    if (value != "yes" && value != "no") {
      *error = "VL40D_ASK: expected yes or no, not \"" + value + "\"";
      return false;
    }
    settings->ask = value == "yes";
  }
  return true;
}

bool IsUserAllowed(const SiteSettings& settings, uid_t uid) {
  // Tested before the lists, so VL40D_ALLOWED_USERS can add accounts but not shut out the
  // service's own.
  if (uid == geteuid()) return true;
  if (settings.allow_any_user) return true;
  return std::find(settings.allowed_users.begin(), settings.allowed_users.end(), uid) !=
         settings.allowed_users.end();
}

}  // namespace host
