/*
 * Maps each account to one registration id; emplace leaves an existing entry alone, so a second
 * registration fails until Unregister is called with the first one's id.
 */
#include "registry.h"

namespace router {

bool Registry::Register(uid_t account, int id) { return m_by_account.emplace(account, id).second; }

bool Registry::Unregister(uid_t account, int id) {
  const auto found = m_by_account.find(account);
  if (found == m_by_account.end() || found->second != id) return false;
  m_by_account.erase(found);
  return true;
}

std::optional<int> Registry::Find(uid_t account) const {
  const auto found = m_by_account.find(account);
  if (found == m_by_account.end()) return std::nullopt;
  return found->second;
}

}  // namespace router
