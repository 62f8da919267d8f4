// Process entry: settings, the single-instance guard, then the server for the
// rest of the life of the process.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "accounts.h"
#include "journal_line.h"
#include "native_plugin.h"
#include "peer_credentials.h"
#include "processes.h"
#include "service_port.h"
#include "settings.h"
#include "vl340hid.h"
#include "vs_web_socket_server.h"

namespace {

constexpr std::size_t kPathSize = 1024;
// What a stop leaves for logging the tokens off: the stop's own wait for the
// pages, and this, stay within the few seconds a service manager gives.
constexpr int kLogOffTimeMs = 1500;

// The guard's lines, on standard output: what the system defines them to
// be, at debug priority under the journal.
void PrintLine(const std::string& line, host::Priority priority = host::Priority::kDebug) {
  host::WriteLine(std::cout, STDOUT_FILENO, priority, "", line);
}

// A line on standard error before (or after) the endpoint's own log.
void ErrorLine(const std::string& line) {
  host::WriteLine(std::cerr, STDERR_FILENO, host::Priority::kError, "vl40d: ", line);
}

}  // namespace

bool isSingleProcess() {
  const long self = static_cast<long>(getpid());
  PrintLine("pid = " + std::to_string(self));

  char path[kPathSize];
  std::memset(path, 0, sizeof path);
  std::snprintf(path, sizeof path, "/proc/%ld/cmdline", self);
  std::string own_name;
  // An empty own name would equal the empty names of kernel threads: treat it
  // as a name that cannot be obtained.
  if (!host::ReadExecutableName(path, &own_name) || own_name.empty()) return false;
  PrintLine("self_final_name = " + own_name);

  // Only the own account's processes can be another instance: any account may
  // run something called vl40d, and would otherwise keep this one from ever
  // serving its user.
  const uid_t own_account = getuid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strcmp(name, "thread-self") == 0 || std::strcmp(name, "self") == 0) {
      continue;
    }
    if (std::atol(name) == self) continue;
    std::memset(path, 0, sizeof path);
    std::snprintf(path, sizeof path, "/proc/%s/cmdline", name);
    std::string other_name;
    if (!host::ReadExecutableName(path, &other_name)) continue;
    if (other_name != own_name) continue;
    // A process that ended meanwhile has no account left to compare.
    if (host::ProcessRealUid(name) != own_account) continue;
    PrintLine(std::string("full_name = ") + path);
    PrintLine("other_final_name: " + other_name);
    found = true;
    break;
  }
  closedir(proc);
  return found;
}

int main(int, char**) {
  host::Settings settings;
  std::string error;
  if (!host::LoadSettings(&settings, &error)) {
    ErrorLine(error);
    return 2;
  }
  if (settings.has_comm_key) VL_SetCommPassword(settings.comm_key);
  // A token lock that another process holds too long fails every token
  // request: the administrator reads why in the error log.
  VL_SetLog([](void*, const char* line) { plugin::WriteErrorLog(line); }, nullptr);

  if (isSingleProcess()) {
    PrintLine("process is running in another place", host::Priority::kInfo);
    return 0;
  }

  VSWebSocketServer server(settings);
  const VSWebSocketServer::Ended ended = server.Run();
  if (ended == VSWebSocketServer::Ended::kRefusedByRouter) {
    // Another copy of this account's vl40d serves its pages through the
    // router; starting again would change nothing.
    return host::kExitPortHeld;
  }
  if (ended == VSWebSocketServer::Ended::kStopped) {
    // Stopped: every token still open is logged off, so the verified state
    // of a PIN does not outlive the service. Bounded, like any request, by a
    // time of its own: a token that stopped answering must not hold up a
    // stop that the service manager times.
    g_RequestTimeoutMs = kLogOffTimeMs;
    VL_BeginRequest();
    CloseAllDevice();
    VL_EndRequest();
    std::cout.flush();
    std::cerr.flush();
    return 0;
  }

  // A listener in our place stays there however often we start again: say
  // whose it is and end with the status the user unit does not restart on.
  if (const auto holder = host::FindLoopbackListenerOwner(host::kServicePort)) {
    const bool router_account =
        *holder == 0 || (settings.router_uid && *holder == *settings.router_uid);
    const char* whose =
        *holder == getuid()
            ? ", this account: another vl40d (or another program) of this account already "
              "listens there"
        : router_account
            ? ", an account the system's router runs as: the router holds the port but did not "
              "take this account's registration (see above); VL40D_ROUTER=required waits for it"
            : ", another account: only one account's vl40d can serve this machine";
    ErrorLine("127.0.0.1:" + std::to_string(host::kServicePort) + " is held by " +
              host::DescribeUser(*holder) + whose + "; ending with status " +
              std::to_string(host::kExitPortHeld) + ", since a restart would not free the port");
    return host::kExitPortHeld;
  }
  ErrorLine("cannot serve without a listening socket on 127.0.0.1:1237");
  return 1;
}
