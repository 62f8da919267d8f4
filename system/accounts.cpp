#include "accounts.h"

#include <pwd.h>

#include <cstddef>
#include <vector>

namespace host {
namespace {

// Big enough for any passwd entry of a desktop machine; getpwuid_r says
// ERANGE otherwise, and the uid alone is still reported.
constexpr std::size_t kPasswdBufferSize = 16384;

}  // namespace

std::string DescribeUser(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBufferSize);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

}  // namespace host
