#include "site_list.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#ifndef VL40D_SYSCONFDIR
#define VL40D_SYSCONFDIR "/etc"
#endif

namespace host {
namespace {

// A list of thousands of sites is still far below this; a larger file is a
// mistake, not a list, and is not read into the service's memory.
constexpr off_t kMaxListBytes = 1 << 20;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool SameDecisions(const std::vector<SiteDecision>& a, const std::vector<SiteDecision>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].origin != b[i].origin || a[i].allow != b[i].allow) return false;
  }
  return true;
}

// The words of a line, split at blanks.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The decision a line makes, if it makes one: used both to read a list and
// to find the lines SetUserDecision replaces.
bool LineDecision(const std::string& line, bool* allow, std::string* origin, std::string* why) {
  const std::vector<std::string> words = Words(line);
  if (words.size() != 2 || (words[0] != "allow" && words[0] != "deny")) {
    *why = "not a decision (expected \"allow ORIGIN\" or \"deny ORIGIN\")";
    return false;
  }
  if (!NormalizeOrigin(words[1], origin, why)) return false;
  *allow = words[0] == "allow";
  return true;
}

bool IsIgnored(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || line[first] == '#';
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `folder` and any missing parent, each 0700: the list says which
// sites may use the person's token, and its folder is theirs alone.
bool MakeFolders(const std::string& folder, std::string* error) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = folder + " is not a folder";
    return false;
  }
  if (errno != ENOENT) {
    *error = "cannot use " + folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string parent = FolderOf(folder);
  if (parent != folder && !MakeFolders(parent, error)) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `text` with `origin` allowed, denied (nullopt: forgotten): the first line
// deciding it is replaced, any other deciding it removed, every other line
// kept as it stands.
std::string WithDecision(const std::string& text, const std::string& origin,
                         const std::optional<bool>& allow) {
  const std::string wanted = allow ? std::string(*allow ? "allow " : "deny ") + origin : "";
  std::string out;
  bool placed = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool line_allow = false;
    std::string line_origin;
    std::string why;
    if (!IsIgnored(line) && LineDecision(line, &line_allow, &line_origin, &why) &&
        line_origin == origin) {
      if (allow && !placed) {
        out += wanted + "\n";
        placed = true;
      }
      continue;
    }
    out += line + "\n";
  }
  if (allow && !placed) out += wanted + "\n";
  return out;
}

bool Denies(const std::string& text, const std::string& origin) {
  for (const SiteDecision& decision : ParseSiteList(text, SiteSource::kUser, "", nullptr)) {
    if (decision.origin == origin && !decision.allow) return true;
  }
  return false;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Where a write of the list lands: the file at the end of the path's chain
// of symbolic links (a dotfile manager links the list into its own folder),
// so the new file is renamed over that one and the link stays a link.
struct ListTarget {
  std::string file;
  bool linked = false;  // the path was a link
  std::string error;    // not empty: the chain cannot be followed
};

ListTarget FinalTarget(const std::string& path) {
  // As many links as the kernel itself follows in one path.
  constexpr int kMaxLinks = 40;
  ListTarget target;
  target.file = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(target.file.c_str(), &st) != 0) {
      // A link to a file not there yet names where to create it.
      if (errno != ENOENT) target.error = "cannot use " + target.file + ": " + std::strerror(errno);
      return target;
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (hops == kMaxLinks) {
      target.error = "cannot use " + path + ": too many levels of symbolic links";
      return target;
    }
    std::string next(PATH_MAX, '\0');
    const ssize_t n = readlink(target.file.c_str(), &next[0], next.size());
    if (n < 0 || static_cast<std::size_t>(n) >= next.size()) {
      target.error = "cannot read the link " + target.file + ": " + std::strerror(errno);
      return target;
    }
    next.resize(static_cast<std::size_t>(n));
    if (next.empty()) {
      target.error = "cannot use the link " + target.file + ": it is empty";
      return target;
    }
    target.file = next[0] == '/' ? next : FolderOf(target.file) + "/" + next;
    target.linked = true;
  }
}

// A list is written, and its allows taken, only where no other account could
// have put a file of its own, or could change it after: a file or folder that
// belongs to this account (or to root) and that neither its group nor others
// may write. Empty when `place` is such.
std::string PlaceProblem(const std::string& place, const struct stat& st) {
  const uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return place + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return place + " is writable by " +
           ((st.st_mode & S_IWOTH) != 0 ? "every account" : "its group") + " (mode " +
           Octal(st.st_mode) + ")";
  }
  return std::string();
}

bool MayWriteAt(const std::string& list, const std::string& place, const struct stat& st,
                std::string* error) {
  const std::string problem = PlaceProblem(place, st);
  if (problem.empty()) return true;
  *error = "not writing " + list + ": " + problem;
  return false;
}

// The lock every writer of one list holds around its read, change and
// rename; an advisory lock on a file that is never removed (removing it
// would let two writers lock two different files).
class ListLock {
 public:
  ~ListLock() {
    if (m_fd >= 0) close(m_fd);  // releases the lock
  }

  bool Take(const std::string& path, std::string* error) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (m_fd < 0 || fstat(m_fd, &st) != 0) {
      *error = "cannot open the lock " + path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = "cannot use the lock " + path + ": not a regular file";
      return false;
    }
    // Polled, not waited on: vl40d takes it on its one event loop, which a
    // writer stopped while holding it must not stall for good.
    const auto deadline = std::chrono::steady_clock::now() + kListLockWait;
    for (;;) {
      if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
      const int why = errno;
      if (why != EWOULDBLOCK && why != EINTR) {
        *error = "cannot lock " + path + ": " + std::strerror(why);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        *error = "another program holds the lock " + path;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  int m_fd = -1;
};

// Reads the user's list at `path`, lets `edit` make the text to write
// (nullopt: nothing to write) and writes it, all under the list's lock.
bool EditUserList(const std::string& path,
                  const std::function<std::optional<std::string>(const std::string&, bool)>& edit,
                  bool* changed, std::string* error) {
  *changed = false;
  if (path.empty()) {
    *error = "no folder for the list: set HOME or XDG_CONFIG_HOME";
    return false;
  }
  const ListTarget target = FinalTarget(path);
  if (!target.error.empty()) {
    *error = target.error;
    return false;
  }
  const std::string folder = FolderOf(target.file);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Nothing to forget in a list that is not there: no folder is made for it.
    if (!edit("", false)) return true;
    if (target.linked) {
      *error = "not writing " + path + ": it links to " + target.file + ", in no folder";
      return false;
    }
    if (!MakeFolders(folder, error)) return false;
    if (stat(folder.c_str(), &st) != 0) {
      *error = "cannot use " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!MayWriteAt(path, folder, st, error)) return false;

  ListLock lock;
  if (!lock.Take(target.file + ".lock", error)) return false;
  std::string text;
  bool present = false;
  if (!ReadSiteListFile(target.file, &text, &present, error)) return false;
  const std::optional<std::string> out = edit(text, present);
  if (!out) return true;
  if (present) {
    if (lstat(target.file.c_str(), &st) != 0) {
      *error = "cannot use " + target.file + ": " + std::strerror(errno);
      return false;
    }
    if (!MayWriteAt(path, target.file, st, error)) return false;
  }

  std::string temp = folder + "/" + BaseName(target.file) + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write in " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (fchmod(fd, 0600) != 0 || !WriteAll(fd, *out) || fsync(fd) != 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  close(fd);
  if (rename(temp.c_str(), target.file.c_str()) != 0) {
    *error = "cannot replace " + target.file + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  *changed = true;
  return true;
}

}  // namespace

std::vector<SiteDecision> ParseSiteList(const std::string& text, SiteSource source,
                                        const std::string& file,
                                        const std::function<void(const std::string&)>& skipped) {
  std::vector<SiteDecision> decisions;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (IsIgnored(line)) continue;
    SiteDecision decision;
    std::string why;
    if (!LineDecision(line, &decision.allow, &decision.origin, &why)) {
      if (skipped) skipped(file + ":" + std::to_string(number) + ": skipped: " + why);
      continue;
    }
    decision.source = source;
    decision.line = number;
    decisions.push_back(std::move(decision));
  }
  return decisions;
}

std::string ListPlaceProblem(const std::string& path) {
  const ListTarget target = FinalTarget(path);
  if (!target.error.empty()) return target.error;
  struct stat st {};
  const std::string folder = FolderOf(target.file);
  if (stat(folder.c_str(), &st) != 0) return "cannot use " + folder + ": " + std::strerror(errno);
  std::string problem = PlaceProblem(folder, st);
  if (!problem.empty()) return problem;
  if (lstat(target.file.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string()
                           : "cannot use " + target.file + ": " + std::strerror(errno);
  }
  return PlaceProblem(target.file, st);
}

std::string UserSiteListPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/vl40d/sites";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/vl40d/sites";
  return "";
}

std::string AdministratorSiteListPath() { return VL40D_SYSCONFDIR "/vl40d/sites"; }

bool ReadSiteListFile(const std::string& path, std::string* text, bool* present,
                      std::string* error) {
  text->clear();
  *present = false;
  if (path.empty()) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxListBytes) {
    close(fd);
    *error = path + " is not a list (a regular file of at most 1 MiB)";
    return false;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    if (text->size() > static_cast<std::size_t>(kMaxListBytes)) {
      *error = path + " is not a list (a regular file of at most 1 MiB)";
      close(fd);
      return false;
    }
  }
  close(fd);
  *present = true;
  return true;
}

SiteList::SiteList(std::string administrator_path, std::string user_path) {
  m_files[0].path = std::move(administrator_path);
  m_files[0].source = SiteSource::kAdministrator;
  m_files[1].path = std::move(user_path);
  m_files[1].source = SiteSource::kUser;
}

bool SiteList::Refresh(const Log& log) {
  bool changed = false;
  for (File& file : m_files) {
    struct stat st {};
    const bool present = !file.path.empty() && stat(file.path.c_str(), &st) == 0;
    // Who may write it can change without the file changing (its folder's
    // mode, a link pointed elsewhere to a file of the same size): looked at
    // each time, a few system calls.
    const std::string distrust = present ? ListPlaceProblem(file.path) : std::string();
    if (distrust != file.distrust) {
      if (log && !distrust.empty()) {
        log("ignoring the allows of " + file.path + ": " + distrust +
            ", so another account could have written them; its denies still count");
      } else if (log && present) {
        log("taking the allows of " + file.path + " again: only this account or root can write it");
      }
      file.distrust = distrust;
      for (SiteDecision& decision : file.decisions)
        decision.ignored = decision.allow && !distrust.empty();
      changed = true;
    }
    if (present == file.present && (!present || SameFile(st, file.seen))) continue;
    file.present = present;
    file.seen = st;
    std::vector<SiteDecision> decisions;
    if (present) {
      std::string text;
      std::string error;
      bool readable = false;
      // A list that cannot be read decides nothing; the other list and the
      // setting still hold.
      if (!ReadSiteListFile(file.path, &text, &readable, &error)) {
        if (log) log(error);
      } else {
        decisions = ParseSiteList(text, file.source, file.path, log);
      }
    }
    for (SiteDecision& decision : decisions)
      decision.ignored = decision.allow && !file.distrust.empty();
    if (!SameDecisions(decisions, file.decisions)) changed = true;
    file.decisions = std::move(decisions);
  }
  if (changed) {
    m_decisions = m_files[0].decisions;
    m_decisions.insert(m_decisions.end(), m_files[1].decisions.begin(), m_files[1].decisions.end());
  }
  return changed;
}

OriginVerdict SiteList::Judge(const SiteSettings& settings, const std::string& header,
                              const LoopbackCheck& loopback, std::string* why) const {
  if (header.empty()) return OriginVerdict::kAdmitted;
  std::string origin;
  std::string error;
  if (!NormalizeOrigin(header, &origin, &error)) {
    return settings.allow_any_origin ? OriginVerdict::kAdmitted : OriginVerdict::kNotAnOrigin;
  }
  bool allowed = false;
  bool denied_by_user = false;
  for (const SiteDecision& decision : m_decisions) {
    if (decision.origin != origin) continue;
    if (!decision.allow && decision.source == SiteSource::kAdministrator) {
      return OriginVerdict::kDeniedByAdministrator;
    }
    if (!decision.allow) denied_by_user = true;
    if (decision.allow && !decision.ignored) allowed = true;
  }
  if (denied_by_user) return OriginVerdict::kDeniedByUser;
  if (allowed) return OriginVerdict::kAdmitted;
  for (const std::string& entry : settings.allowed_origins) {
    if (entry == origin) return OriginVerdict::kAdmitted;
  }
  // Loopback is every account's: a page there is the user's own only when
  // an account that may use the token serves it.
  if (IsLoopbackOrigin(origin)) {
    std::string served_why;
    if (!loopback || loopback(origin, &served_why)) return OriginVerdict::kAdmitted;
    if (why != nullptr) *why = served_why;
    return OriginVerdict::kNotAnOrigin;
  }
  return settings.allow_any_origin ? OriginVerdict::kAdmitted : OriginVerdict::kUndecided;
}

std::string RefusalLogLine(OriginVerdict verdict, const std::string& header, const SiteList& sites,
                           const std::string& not_asked) {
  std::string shown;
  for (unsigned char c : header.substr(0, kMaxOriginLength)) {
    shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  std::string origin;
  std::string why;
  const bool normal = NormalizeOrigin(header, &origin, &why);
  const std::string line = "refused a page from origin " + shown;
  switch (verdict) {
    case OriginVerdict::kDeniedByAdministrator:
      return line + ": denied by the administrator in " + sites.administrator_path();
    case OriginVerdict::kDeniedByUser:
      return line + ": denied in " + sites.user_path() + "; to admit it: vl40-token allow " +
             origin;
    case OriginVerdict::kUndecided:
      return line + ": no list allows it" +
             (not_asked.empty() ? std::string() : " and it was not asked about: " + not_asked) +
             "; to admit it: vl40-token allow " + origin;
    case OriginVerdict::kNotAnOrigin:
    case OriginVerdict::kAdmitted:
      break;
  }
  return line + (normal ? std::string() : ": " + why);
}

bool RefusalThrottle::ShouldLog(const std::string& origin, Clock::time_point now) {
  constexpr auto kPeriod = std::chrono::minutes(1);
  const std::string key = origin.substr(0, kMaxOriginLength + 1);
  const auto found = m_logged.find(key);
  if (found != m_logged.end()) {
    if (now - found->second < kPeriod) return false;
    found->second = now;
    return true;
  }
  if (m_logged.size() >= kMaxOrigins) {
    for (auto it = m_logged.begin(); it != m_logged.end();) {
      it = now - it->second >= kPeriod ? m_logged.erase(it) : std::next(it);
    }
    // A minute with more origins than this: the ones past it go untold.
    if (m_logged.size() >= kMaxOrigins) return false;
  }
  m_logged.emplace(key, now);
  return true;
}

bool SetUserDecision(const std::string& path, const std::string& origin,
                     const std::optional<bool>& allow, bool* changed, std::string* error) {
  *changed = false;
  return EditUserList(
      path,
      [&](const std::string& text, bool present) -> std::optional<std::string> {
        std::string out = WithDecision(text, origin, allow);
        if (out == text || (!present && !allow)) return std::nullopt;
        return out;
      },
      changed, error);
}

bool RecordAnswer(const std::string& path, const std::string& origin, bool allow,
                  AnswerOutcome* outcome, std::string* error) {
  *outcome = AnswerOutcome::kUnchanged;
  bool denied = false;
  const auto edit = [&](const std::string& text, bool) -> std::optional<std::string> {
    if (allow && Denies(text, origin)) {
      denied = true;
      return std::nullopt;
    }
    denied = false;
    std::string out = WithDecision(text, origin, allow);
    if (out == text) return std::nullopt;
    return out;
  };
  bool changed = false;
  if (!EditUserList(path, edit, &changed, error)) {
    // Not written here (a folder of another account, a lock never let go):
    // a deny the list holds still wins over the click.
    std::string text;
    bool present = false;
    std::string unread;
    if (allow && ReadSiteListFile(FinalTarget(path).file, &text, &present, &unread) &&
        Denies(text, origin)) {
      *outcome = AnswerOutcome::kDeniedInList;
      return true;
    }
    return false;
  }
  if (denied) {
    *outcome = AnswerOutcome::kDeniedInList;
  } else if (changed) {
    *outcome = AnswerOutcome::kWritten;
  }
  return true;
}

}  // namespace host
