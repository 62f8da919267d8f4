// The forms every VL40D_ setting's value is read in: comma-separated lists,
// whole numbers, local accounts by name or id. The site settings read theirs
// with them, and the service's other settings (host/settings.cpp) theirs, so
// the two never read one form two ways.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

// A comma-separated list, each entry trimmed of blanks and tabs. A value of
// nothing but blanks is an empty list; otherwise an empty entry stays in,
// for the caller to refuse (a stray comma is more likely a typo than a
// wish).
std::vector<std::string> SplitList(const std::string& list);

// Whether `text` is one or more decimal digits and nothing else.
bool IsAllDigits(const std::string& text);

// A numeric user id: digits only, below 2^32 - 1, which (uid_t)-1 means "no
// id" to the system calls that take one. False, with `uid` untouched,
// otherwise.
bool ParseUid(const std::string& text, uid_t* uid);

// Whether `name` has the characters account tools accept in a name (a
// trailing $ marks a machine account), and at most 256 of them; all digits
// is read as an id before this is asked.
bool IsUserNameForm(const std::string& name);

// Resolves a user name through the system's account database. False with
// `error` naming the setting (`variable`) when there is no such account or
// it cannot be looked up.
bool LookUpUser(const std::string& name, uid_t* uid, std::string* error, const char* variable);

}  // namespace host
