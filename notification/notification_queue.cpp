/*
 * Hands notifications from posting threads to consuming ones, through a list when nobody waits and
 * straight into a waiter's own record when somebody does. A consumer registers its record only
 * after finding the list empty, under the same mutex that enqueuing takes, so notifications and
 * waiters are never both pending. Waiters are served oldest first, each through its own condition
 * variable. Dispatch instead drains the list into a centre on the calling thread.
 */
#include "notification_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace notification {

namespace {

// Longer limits are cut to this (about a century), so that the deadline
// stays representable on the steady clock instead of wrapping into the past.
constexpr std::int64_t kLongestWaitMs = std::int64_t{100} * 365 * 24 * 60 * 60 * 1000;

}  // namespace

WaitingTimeoutNotification::WaitingTimeoutNotification() = default;

WaitingTimeoutNotification::~WaitingTimeoutNotification() = default;

std::string WaitingTimeoutNotification::Name() const { return "WaitingTimeoutNotification"; }

std::string WaitingTimeoutNotification::DebugInfo() const { return "Wait notification timeout."; }

NotificationQueue::NotificationQueue() = default;

NotificationQueue::~NotificationQueue() { clear(); }

void NotificationQueue::EnqueueNotification(std::shared_ptr<Notification> notification) {
  Enqueue(std::move(notification), false);
}

void NotificationQueue::EnqueueUrgentNotification(std::shared_ptr<Notification> notification) {
  Enqueue(std::move(notification), true);
}

// With a waiter registered the list is empty, so urgency has nothing to overtake and the oldest
// waiter gets the notification either way.
void NotificationQueue::Enqueue(std::shared_ptr<Notification> notification, bool urgent) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A stored null would read as an empty queue in DequeueOne and end a Dispatch early.
  if (!notification) return;
  if (m_waiters.empty()) {
    if (urgent) {
      m_notifications.push_front(std::move(notification));
    } else {
      m_notifications.push_back(std::move(notification));
    }
    return;
  }
  WaitInfo* waiter = m_waiters.front();
  m_waiters.pop_front();
  waiter->notification = std::move(notification);
  waiter->released = true;
  // Signalled under the lock: the waiter cannot return and destroy its
  // record before this call is done with it.
  waiter->cond.notify_one();
}

// The caller holds m_mutex; null means the list is empty.
std::shared_ptr<Notification> NotificationQueue::DequeueOne() {
  if (m_notifications.empty()) return nullptr;
  std::shared_ptr<Notification> front = std::move(m_notifications.front());
  m_notifications.pop_front();
  return front;
}

std::shared_ptr<Notification> NotificationQueue::DequeueNotification() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return DequeueOne();
}

std::shared_ptr<Notification> NotificationQueue::WaitDequeueNotification() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (auto front = DequeueOne()) return front;

  auto waiter = std::make_unique<WaitInfo>();
  m_waiters.push_back(waiter.get());
  // Waiting gives up the mutex; the flag, not the wake-up, decides, so a spurious wake-up goes
  // back to sleep.
  waiter->cond.wait(lock, [&waiter] { return waiter->released; });

  // Null here means WakeUpAllWaitting released the thread without a notification.
  std::shared_ptr<Notification> result = std::move(waiter->notification);
  lock.unlock();
  return result;
}

std::shared_ptr<Notification> NotificationQueue::WaitDequeueNotification(
    std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (auto front = DequeueOne()) return front;
  // Zero or less makes this a poll that never registers a waiter.
  if (milliseconds <= 0) {
    lock.unlock();
    return std::make_shared<WaitingTimeoutNotification>();
  }

  // Cut before the addition: the cap is 3,153,600,000,000 ms, about 3.15e18 ns, within the 9.22e18
  // that 64 signed bits hold.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(milliseconds, kLongestWaitMs));
  auto waiter = std::make_unique<WaitInfo>();
  m_waiters.push_back(waiter.get());
  waiter->cond.wait_until(lock, deadline, [&waiter] { return waiter->released; });

  // A hand-off that beat the deadline by a hair still counts: the record is
  // off the list and its slot holds the notification.
  if (waiter->released) {
    std::shared_ptr<Notification> result = std::move(waiter->notification);
    lock.unlock();
    return result;
  }
  // Still unreleased, so the record is still listed; it must leave before it is destroyed, or a
  // later Enqueue would write through a dangling pointer.
  m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), waiter.get()));
  lock.unlock();
  return std::make_shared<WaitingTimeoutNotification>();
}

// The mutex is held through every post, so observers must not call into this queue. If one throws,
// its notification is already off the list and the rest stay queued.
void NotificationQueue::Dispatch(NotificationCenter& center) {
  std::lock_guard<std::mutex> lock(m_mutex);
  while (auto front = DequeueOne()) center.PostNotification(std::move(front));
}

// Released waiters return null, the timed ones too, rather than a timeout notification. Emptying
// the list keeps later notifications from going to records already released.
void NotificationQueue::WakeUpAllWaitting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (WaitInfo* waiter : m_waiters) {
    waiter->released = true;
    waiter->cond.notify_one();
  }
  m_waiters.clear();
}

bool NotificationQueue::empty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_notifications.empty();
}

bool NotificationQueue::HasIdleThreads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waiters.empty();
}

std::size_t NotificationQueue::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_notifications.size();
}

void NotificationQueue::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notifications.clear();
}

NotificationQueue& NotificationQueue::DefaultQueue() {
  static NotificationQueue queue;
  return queue;
}

}  // namespace notification
