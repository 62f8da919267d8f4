// The router's log: one line on standard error per event. Under the journal
// each line carries its priority and nothing else (the journal keeps the
// unit's name and the time); elsewhere it starts with the program's name.
#pragma once

#include <iostream>
#include <string_view>

#include "journal_line.h"

namespace router {

using host::Priority;

inline void LogLine(Priority priority, std::string_view line) {
  host::WriteLine(std::cerr, 2, priority, "vl40d-router: ", line);
}

}  // namespace router
