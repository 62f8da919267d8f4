// Which account's vl40d is registered with the router.
//
// One registration per account: the first stays while it lives, and a second
// of the same account is refused. A rule that let the newer one replace the
// older would have two copies of vl40d that both reconnect take the
// registration from each other in turns, and the pages of that account would
// go to whichever copy won last.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>

namespace router {

class Registry {
 public:
  // `id` names the registration for the caller (its connection's descriptor)
  // and must be unique among live registrations. True when it is now the
  // account's registration; false when the account already has one.
  bool Register(uid_t account, int id);

  // Ends the account's registration if `id` is the one it holds, and says so;
  // a refused connection that ends leaves the live registration in place.
  bool Unregister(uid_t account, int id);

  // The registration of `account`, if it has one.
  std::optional<int> Find(uid_t account) const;

  std::size_t size() const { return m_by_account.size(); }

 private:
  std::map<uid_t, int> m_by_account;
};

}  // namespace router
