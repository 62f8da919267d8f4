// What the single-instance guard asks of the process table, and who holds
// the service's port when listening fails.
//
// One vl40d serves a machine, since its port is fixed; but every account runs
// its own processes, and any of them may be named vl40d. Only the service's
// own account can be "another instance" of it. Another account that holds
// the port is not something a restart can mend: main ends with
// kExitPortHeld, which the user unit does not restart on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace host {

// The port the endpoint listens on, on 127.0.0.1.
constexpr std::uint16_t kServicePort = 1237;

// The exit status when 127.0.0.1:kServicePort is held by a listener of any
// account (another account's service, or a copy of this one that the guard
// did not see): waiting does not free it.
constexpr int kExitPortHeld = 3;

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

// The account whose listening socket keeps 127.0.0.1:port from us: a
// listener on 127.0.0.1 itself, on 0.0.0.0, or on [::] (which takes IPv4 as
// well), as the kernel's socket diagnostics or /proc/net/tcp{,6} show it.
// Nothing when no process holds such a listener.
std::optional<uid_t> FindLoopbackListenerOwner(std::uint16_t port);

// "user 65534 (nobody)", or "user 4242" for a uid without an account name.
std::string DescribeUser(uid_t uid);

}  // namespace host
