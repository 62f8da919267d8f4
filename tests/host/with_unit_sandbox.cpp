// Runs a program in the system-call sandbox of a systemd unit, as a user
// manager would: socket() limited to the address families given
// (RestrictAddressFamilies=: any other family fails with EAFNOSUPPORT), and,
// unless SYSCALLS is "-", every system call outside that list failing with
// EPERM (SystemCallFilter= with SystemCallErrorNumber=EPERM, its groups
// already resolved by the caller). The tests have no user manager to start the
// shipped unit, so they start vl40d through this with the unit's own lists.
//
//   with_unit_sandbox "AF_UNIX AF_INET AF_INET6" "read write ..." PROGRAM [ARG...]
//
// Lists may be separated by spaces or commas; a system call this machine does
// not have is passed over. Exit status 125 when the filter cannot be set up,
// 127 when the program cannot be run.
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr int kSetupFailed = 125;
constexpr int kExecFailed = 127;

struct Family {
  const char* name;
  int value;
};

// The families a unit of this project could name; an unknown name is an error
// rather than a silently narrower list.
constexpr Family kFamilies[] = {
    {"AF_UNIX", AF_UNIX},           {"AF_LOCAL", AF_LOCAL},     {"AF_INET", AF_INET},
    {"AF_INET6", AF_INET6},         {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
    {"AF_BLUETOOTH", AF_BLUETOOTH},
};

std::istringstream Words(std::string list) {
  for (char& c : list) {
    if (c == ',') c = ' ';
  }
  return std::istringstream(list);
}

bool ParseFamilies(const std::string& list, std::set<int>* out) {
  std::istringstream words = Words(list);
  std::string word;
  while (words >> word) {
    bool known = false;
    for (const Family& f : kFamilies) {
      if (word == f.name) {
        out->insert(f.value);
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "with_unit_sandbox: unknown family %s\n", word.c_str());
      return false;
    }
  }
  return true;
}

// As systemd builds it: every family outside the list, one rule each, and
// anything past the last family the kernel knows.
bool Restrict(const std::set<int>& allowed) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  bool ok = true;
  for (int family = 0; family < AF_MAX && ok; ++family) {
    if (allowed.count(family) != 0) continue;
    ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))) == 0;
  }
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_MAX))) == 0;
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

// An allow-list: everything else fails with EPERM. A second filter stacks on
// the families' one; the kernel applies the stricter answer of the two.
bool AllowOnly(const std::string& list) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  bool ok = true;
  std::istringstream words = Words(list);
  std::string name;
  while (ok && words >> name) {
    const int call = seccomp_syscall_resolve_name(name.c_str());
    if (call == __NR_SCMP_ERROR) continue;
    ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
  }
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: with_unit_sandbox FAMILIES SYSCALLS|- PROGRAM [ARG...]\n");
    return kSetupFailed;
  }
  std::set<int> allowed;
  if (!ParseFamilies(argv[1], &allowed)) return kSetupFailed;
  const std::string syscalls = argv[2];
  if (!Restrict(allowed) || (syscalls != "-" && !AllowOnly(syscalls))) {
    std::fprintf(stderr, "with_unit_sandbox: cannot load the filter\n");
    return kSetupFailed;
  }
  execv(argv[3], argv + 3);
  std::fprintf(stderr, "with_unit_sandbox: %s: %s\n", argv[3], std::strerror(errno));
  return kExecFailed;
}
