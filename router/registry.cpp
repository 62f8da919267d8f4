#include "registry.h"

namespace router {

bool Registry::Register(uid_t account, int id) { return by_account_.emplace(account, id).second; }

bool Registry::Unregister(uid_t account, int id) {
  const auto found = by_account_.find(account);
  if (found == by_account_.end() || found->second != id) return false;
  by_account_.erase(found);
  return true;
}

std::optional<int> Registry::Find(uid_t account) const {
  const auto found = by_account_.find(account);
  if (found == by_account_.end()) return std::nullopt;
  return found->second;
}

}  // namespace router
