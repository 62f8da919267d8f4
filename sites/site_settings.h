// What the environment tells the site decision: the page origins and the
// local accounts admitted besides the defaults, and whether a site no list
// decides is asked about on the desktop. vl40d reads them first of its
// settings (host/settings.h extends SiteSettings); vl40-token reads them
// alone, to judge sites as the service would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

struct SiteSettings {
  // VL40D_ALLOWED_ORIGINS: page origins admitted besides the loopback ones,
  // each as NormalizeOrigin writes it, so they compare with the site lists'
  // by plain equality.
  std::vector<std::string> allowed_origins;
  bool allow_any_origin = false;  // VL40D_ALLOWED_ORIGINS=*
  // VL40D_ALLOWED_USERS: local accounts admitted besides the service's own,
  // names already resolved to ids.
  std::vector<uid_t> allowed_users;
  bool allow_any_user = false;  // VL40D_ALLOWED_USERS=*
  // VL40D_ASK: whether a site no list decides is asked about on the desktop.
  bool ask = true;
};

// Reads VL40D_ALLOWED_ORIGINS, VL40D_ALLOWED_USERS and VL40D_ASK from the
// environment, in that order. Returns false with a message for the first
// malformed value, or a user name this machine does not know.
bool LoadSiteSettings(SiteSettings* settings, std::string* error);

// Whether the account owning the peer's socket may connect: the service's own
// (effective) account always, others only as the settings allow.
bool IsUserAllowed(const SiteSettings& settings, uid_t uid);

}  // namespace host
