// The service's settings: environment variables read once at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "site_settings.h"

namespace host {

// VL40D_IDLE_LOGOFF when unset, and the most it takes (a day).
inline constexpr std::chrono::seconds kDefaultIdleLogoff{120};
inline constexpr std::chrono::seconds kMaxIdleLogoff{86400};

// The site settings (VL40D_ALLOWED_ORIGINS, VL40D_ALLOWED_USERS, VL40D_ASK)
// and the service's own.
struct Settings : SiteSettings {
  // VL40D_COMM_KEY: the 16-byte key shared with the token firmware.
  bool has_comm_key = false;
  unsigned char comm_key[16] = {};
  // VL40D_IDLE_LOGOFF: how long a site may have no open page before the
  // tokens whose session it holds are logged off, in whole seconds; 0 logs
  // them off as its last page closes.
  std::chrono::seconds idle_logoff = kDefaultIdleLogoff;
  // VL40D_ROUTER_SOCKET: where the system's router takes users' vl40d.
  std::string router_socket;
  // VL40D_ROUTER=required: only the router brings pages; the service waits
  // for it and never listens on the port itself (the package's user unit).
  // auto (the default): it listens itself when no trusted router answers.
  bool router_required = false;
  // VL40D_DEBUG=frames: the access log's line for every frame, under the
  // journal too (elsewhere it is always on).
  bool debug_frames = false;
  // VL40D_ROUTER_USER: the account a router may run as besides root; none
  // when the default account does not exist on this machine.
  std::optional<uid_t> router_uid;
};

// The account the system's router runs as when VL40D_ROUTER_USER is unset.
inline constexpr char kDefaultRouterUser[] = "_vl40d";

// Reads the settings from the environment, the site settings first
// (LoadSiteSettings). Returns false with a message for the first malformed
// value, or a user name this machine does not know.
bool LoadSettings(Settings* settings, std::string* error);

}  // namespace host
