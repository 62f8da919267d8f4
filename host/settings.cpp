#include "settings.h"

#include <cstdlib>
#include <regex>

#include "vl340hid.h"

namespace host {
namespace {

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// scheme://host[:port] and nothing else: the form a browser sends.
bool IsOriginForm(const std::string& origin) {
  static const std::regex form(R"(^https?://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$)");
  return std::regex_match(origin, form);
}

}  // namespace

bool LoadSettings(Settings* settings, std::string* error) {
  *settings = Settings();

  if (const char* origins = std::getenv("VL40D_ALLOWED_ORIGINS")) {
    std::string list(origins);
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string entry = Trim(list.substr(start, comma - start));
      if (entry == "*") {
        settings->allow_any_origin = true;
      } else if (IsOriginForm(entry)) {
        settings->allowed_origins.push_back(entry);
      } else if (!(entry.empty() && list.find_first_not_of(" \t") == std::string::npos)) {
        *error = "VL40D_ALLOWED_ORIGINS: \"" + entry +
                 "\" is not an origin (scheme://host[:port]) or *";
        return false;
      }
      start = comma + 1;
    }
  }

  if (const char* key = std::getenv("VL40D_COMM_KEY")) {
    if (!VL_ParseCommPassword(key, settings->comm_key)) {
      *error = "VL40D_COMM_KEY: expected 32 hex digits";
      return false;
    }
    settings->has_comm_key = true;
  }
  return true;
}

bool IsOriginAllowed(const Settings& settings, const std::string& origin) {
  if (origin.empty()) return true;
  if (settings.allow_any_origin) return true;
  static const std::regex loopback(R"(^https?://(localhost|127\.0\.0\.1|\[::1\])(:[0-9]{1,5})?$)");
  if (std::regex_match(origin, loopback)) return true;
  for (const auto& allowed : settings.allowed_origins) {
    if (origin == allowed) return true;
  }
  return false;
}

}  // namespace host
