// Delivers each posted notification synchronously, on the posting thread, to
// every registered observer in registration order. The centre's lock guards
// only the observer list and is never held while an observer runs, so a
// callback may add, remove and look up observers of any centre. It must not
// post to a centre its own observer is registered in, nor remove its own
// registration: observer locks are not recursive. Pipelines therefore use
// one centre per stage and post only to later stages.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "notification.h"
#include "observer.h"

namespace notification {

class NotificationCenter {
 public:
  NotificationCenter();
  // Releases the registrations without disabling them; no post may be in
  // progress.
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers a clone; the argument may be a temporary. Duplicates are kept.
  void AddObserver(const AbstractObserver& observer);
  // Disables and drops the first registration equal to the argument. Once it
  // returns no callback through that registration runs or will run.
  void RemoveObserver(const AbstractObserver& observer);
  bool HasObserver(const AbstractObserver& observer) const;
  // Empty pointers are ignored. An exception from an observer stops this
  // post (later observers miss it) and reaches the caller.
  void PostNotification(std::shared_ptr<Notification> notification);
  bool HasObservers() const;
  std::size_t CountObserver() const;

  static NotificationCenter& DefaultCenter();

 private:
  std::vector<std::shared_ptr<AbstractObserver>> m_observers;
  mutable std::mutex m_mutex;
};

}  // namespace notification
