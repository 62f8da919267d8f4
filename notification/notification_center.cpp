#include "notification_center.h"

#include <algorithm>
#include <array>
#include <utility>

namespace notification {

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::AddObserver(const AbstractObserver& observer) {
  // Owned at once, so a failing append frees the clone.
  std::shared_ptr<AbstractObserver> clone = observer.Share();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observers.push_back(std::move(clone));
}

void NotificationCenter::RemoveObserver(const AbstractObserver& observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
    if (observer.Equal(**it)) {
      // Waits for a callback running through it on another thread. A post
      // that copied the list keeps the clone alive but finds it disabled.
      (*it)->Disable();
      m_observers.erase(it);
      return;
    }
  }
}

bool NotificationCenter::HasObserver(const AbstractObserver& observer) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& registered : m_observers) {
    if (observer.Equal(*registered)) return true;
  }
  return false;
}

void NotificationCenter::PostNotification(std::shared_ptr<Notification> notification) {
  if (!notification) return;
  // Every message passes several centres of a few observers each: their copy
  // stays on the stack, and only a longer list costs an allocation.
  constexpr std::size_t kOnStack = 4;
  std::array<std::shared_ptr<AbstractObserver>, kOnStack> on_stack;
  std::vector<std::shared_ptr<AbstractObserver>> spilled;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    count = m_observers.size();
    if (count <= kOnStack) {
      std::copy(m_observers.begin(), m_observers.end(), on_stack.begin());
    } else {
      spilled = m_observers;
    }
  }
  // Delivered from the copy, with no lock of the centre held, so callbacks
  // may change the registrations; those added now see only later posts.
  const std::shared_ptr<AbstractObserver>* snapshot =
      count <= kOnStack ? on_stack.data() : spilled.data();
  for (std::size_t i = 0; i < count; ++i) snapshot[i]->Notify(notification);
}

bool NotificationCenter::HasObservers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_observers.empty();
}

std::size_t NotificationCenter::CountObserver() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_observers.size();
}

NotificationCenter& NotificationCenter::DefaultCenter() {
  static NotificationCenter center;
  return center;
}

}  // namespace notification
