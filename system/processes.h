// What the single-instance guard (host/main_win_imp.cpp) and vl40-token ask
// of the process table: a process's executable name and the account that
// started it.
//
// One vl40d serves a machine, since its port is fixed; but every account runs
// its own processes, and any of them may be named vl40d. Only the service's
// own account can be "another instance" of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace host {

// The executable name of a command line as /proc/<pid>/cmdline gives it: the
// last path component of the first word, which ends at the first space or
// NUL (or at the end of `size` bytes, cut to 511 bytes). Empty when the word
// is empty or ends in '/'.
std::string ExecutableName(const char* cmdline, std::size_t size);

// Reads up to 1024 bytes of a cmdline file and takes its ExecutableName.
// False when the file does not exist or cannot be opened.
bool ReadExecutableName(const char* path, std::string* name);

// The real uid of the process behind a /proc entry ("4242"), from the "Uid:"
// line of its status file: the account that started it, which neither a
// set-user-ID program nor a process that made itself undumpable changes (the
// owner of the /proc/<pid> directory follows the effective uid and turns into
// root for undumpable processes). Nothing when the process is gone or the
// entry is not a process.
std::optional<uid_t> ProcessRealUid(const std::string& proc_entry);

}  // namespace host
