// Process entry: settings, the single-instance guard, then the server for the
// rest of the life of the process.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "settings.h"
#include "vl340hid.h"
#include "vs_web_socket_server.h"

namespace {

constexpr std::size_t kPathSize = 1024;
constexpr std::size_t kCmdlineSize = 1024;
constexpr std::size_t kWordSize = 512;

// The executable name of the process behind a cmdline file: the last path
// component of the command line's first word (up to a space or NUL). False
// when the file cannot be read.
bool ReadExecutableName(const char* path, std::string* name) {
  if (access(path, F_OK) != 0) return false;
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  char cmdline[kCmdlineSize];
  std::memset(cmdline, 0, sizeof cmdline);
  // A short or failed read leaves the rest zero, which ends the word.
  const ssize_t got = read(fd, cmdline, sizeof cmdline);
  (void)got;
  close(fd);

  // A first word longer than the buffer is cut at its length.
  char word[kWordSize];
  std::memset(word, 0, sizeof word);
  for (std::size_t i = 0; i < kWordSize - 1 && i < kCmdlineSize; ++i) {
    if (cmdline[i] == ' ' || cmdline[i] == '\0') break;
    word[i] = cmdline[i];
  }
  const char* slash = std::strrchr(word, '/');
  *name = slash != nullptr ? slash + 1 : word;
  return true;
}

void PrintLine(const std::string& line) { std::cout << line << std::endl; }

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
  if (!ReadExecutableName(path, &own_name) || own_name.empty()) return false;
  PrintLine("self_final_name = " + own_name);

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
    if (!ReadExecutableName(path, &other_name)) continue;
    if (other_name == own_name) {
      PrintLine(std::string("full_name = ") + path);
      PrintLine("other_final_name: " + other_name);
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

int main(int, char**) {
  host::Settings settings;
  std::string error;
  if (!host::LoadSettings(&settings, &error)) {
    std::cerr << "vl40d: " << error << std::endl;
    return 2;
  }
  if (settings.has_comm_key) VL_SetCommPassword(settings.comm_key);

  if (isSingleProcess()) {
    PrintLine("process is running in another place");
    return 0;
  }

  VSWebSocketServer server(settings);
  if (!server.Run()) {
    std::cerr << "vl40d: cannot serve without a listening socket on 127.0.0.1:1237" << std::endl;
    return 1;
  }
  return 0;
}
