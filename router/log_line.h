// The router's log: one line on standard error per event, which the journal
// keeps under the unit's name.
#pragma once

#include <iostream>
#include <string_view>

namespace router {

inline void LogLine(std::string_view line) { std::cerr << "vl40d-router: " << line << std::endl; }

}  // namespace router
