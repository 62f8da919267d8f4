// Which web sites may use the token: the administrator's list, the user's
// list and VL40D_ALLOWED_ORIGINS, each origin decided once by a fixed order.
//
// A list is a text file of lines `allow ORIGIN` or `deny ORIGIN`; blank lines
// and lines starting with # are ignored. The administrator's list is only
// read; the user's list is written by SetUserDecision and RecordAnswer,
// which keep every other line as it stands.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "origin.h"
#include "site_settings.h"

namespace host {

enum class SiteSource { kAdministrator, kUser, kSetting };

struct SiteDecision {
  std::string origin;  // normalised
  bool allow = false;
  SiteSource source = SiteSource::kUser;
  int line = 0;  // in its file; 0 for the setting
  // An allow of a list that another account could have written or changed:
  // it admits nothing. (A deny there still counts: a deny only protects.)
  bool ignored = false;
};

// The lines of one list that are decisions, in file order. Every other
// line that is neither blank nor a comment is skipped, with one message
// "FILE:LINE: ..." to `skipped`.
std::vector<SiteDecision> ParseSiteList(const std::string& text, SiteSource source,
                                        const std::string& file,
                                        const std::function<void(const std::string&)>& skipped);

// $XDG_CONFIG_HOME/vl40d/sites, or ~/.config/vl40d/sites; empty when neither
// XDG_CONFIG_HOME nor HOME names an absolute folder.
std::string UserSiteListPath();
// sites in the installed configuration folder (SYSCONFDIR/vl40d/sites).
std::string AdministratorSiteListPath();

// How an opening handshake's Origin header is answered.
enum class OriginVerdict {
  kAdmitted,
  kDeniedByAdministrator,
  kDeniedByUser,
  kUndecided,    // no list and no setting decides it
  kNotAnOrigin,  // "null", a path, another scheme: no list can admit it
};

// Whether a loopback origin is served by an account that may use the token
// (LoopbackServers::Admitted); `why` says why not.
using LoopbackCheck = std::function<bool(const std::string& origin, std::string* why)>;

// Both lists as last read, re-read when either file changes.
class SiteList {
 public:
  using Log = std::function<void(const std::string&)>;

  SiteList(std::string administrator_path, std::string user_path);

  // Stats both files and re-reads the ones that changed (inode, size or
  // modification time to the nanosecond), logging each skipped line. A list
  // whose file or folder another account could write (ListPlaceProblem) has
  // its allows ignored, logged once each time that changes. Returns whether
  // any decision changed. Cheap enough for every handshake.
  bool Refresh(const Log& log);

  // The one judgement of a page's Origin header, which the site gate makes
  // of every handshake and vl40-token shows. The order: no Origin header (a
  // local program) first; then a deny of the administrator, a deny of the
  // user (either covers loopback pages too); then any allow that is not
  // ignored (either list or the setting); then a loopback page, admitted
  // when `loopback` says an admitted account serves it (without a check,
  // taken as admitted; refused as kNotAnOrigin with `why` otherwise); then
  // VL40D_ALLOWED_ORIGINS=*.
  OriginVerdict Judge(const SiteSettings& settings, const std::string& origin,
                      const LoopbackCheck& loopback = nullptr, std::string* why = nullptr) const;

  const std::vector<SiteDecision>& decisions() const { return m_decisions; }
  const std::string& administrator_path() const { return m_files[0].path; }
  const std::string& user_path() const { return m_files[1].path; }

 private:
  struct File {
    std::string path;
    SiteSource source;
    bool present = false;
    struct stat seen {};
    std::vector<SiteDecision> decisions;
    std::string distrust;  // why its allows are ignored; empty when they count
  };
  File m_files[2];
  std::vector<SiteDecision> m_decisions;  // both files', the administrator's first
};

// The log line for a refused page: why (`not_asked`: why an undecided site
// was not asked about), and how to admit it when a person can. The origin
// comes from the peer: it is cut short and kept to printable ASCII.
std::string RefusalLogLine(OriginVerdict verdict, const std::string& origin, const SiteList& sites,
                           const std::string& not_asked = std::string());

// At most one log line per origin and minute. The origins remembered are
// bounded: a page can send any number of made-up ones.
class RefusalThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxOrigins = 1024;

  bool ShouldLog(const std::string& origin, Clock::time_point now);

 private:
  std::map<std::string, Clock::time_point> m_logged;
};

// Why a list at `path` may have been put there or changed by another account,
// or empty when it cannot have been: the file at the end of its chain of
// symbolic links, and the folder holding it, must belong to this account
// (the effective uid) or root and be writable by neither group nor others.
// The same test keeps vl40-token from writing there and vl40d from taking
// the list's allows.
std::string ListPlaceProblem(const std::string& path);

// Reads a list file (a missing file reads as empty). False with a message
// when it exists but cannot be read, or is larger than any real list.
bool ReadSiteListFile(const std::string& path, std::string* text, bool* present,
                      std::string* error);

// Writing the user's list. Every writer (vl40d's answers, vl40-token's
// commands) changes it the same way, so none loses another's line:
// - The path is followed through any chain of symbolic links to its final
//   target (a dangling link names the file to create); the new text is
//   written 0600 to a temporary file in the target's folder, flushed to
//   disk and renamed over the target, so a reader sees the old list or the
//   new one, never half, and a link stays a link.
// - Read, change and rename happen under an exclusive flock on the lock file
//   TARGET.lock beside the target (~/.config/vl40d/sites.lock for the usual
//   list), created 0600 and never removed. A lock another program holds for
//   longer than kListLockWait fails the write.
// - Nothing is written where another account could have put or changed the
//   list: the target's folder, and the target when it exists, must belong to
//   this account (the effective uid) or root and be writable by neither group
//   nor others. A refusal names the path and why. A missing folder (not one a
//   link names) is created 0700, with any missing parent.
// Reading (ReadSiteListFile, SiteList) takes no lock and checks no owner.
constexpr std::chrono::milliseconds kListLockWait{2000};

// Makes `origin` (normalised) allowed, denied (nullopt: forgotten) in the
// user's list at `path`: the first line deciding it is replaced, any other
// deciding it removed, every other line kept as it stands. `changed` tells
// whether the file had to change; forgetting in a list that does not exist
// creates nothing. False with `error` when the list could not be read or
// written; the file is then as it was.
bool SetUserDecision(const std::string& path, const std::string& origin,
                     const std::optional<bool>& allow, bool* changed, std::string* error);

// What RecordAnswer did with the person's answer.
enum class AnswerOutcome {
  kWritten,       // the list now holds the answer
  kUnchanged,     // the list already held it; nothing written
  kDeniedInList,  // the answer allows, but the list denies the origin:
                  // nothing written, and the site is to be treated as denied
};

// Records the desktop answer about `origin` (normalised) in the user's list
// at `path`, as SetUserDecision does, but judged against the list as it is
// under the lock: a deny written there since the question was asked (by
// vl40-token deny, or an editor) wins over an allow, which is then not
// written. A deny answer replaces an allow in the list.
// Returns true with `outcome` set; false with `error` when the list could not
// be read or written, and holds no deny of the origin that could be read
// (a caller may then keep the answer for as long as it runs). The
// administrator's list is not looked at: judge it (SiteList) before calling.
bool RecordAnswer(const std::string& path, const std::string& origin, bool allow,
                  AnswerOutcome* outcome, std::string* error);

}  // namespace host
