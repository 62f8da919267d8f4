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

void NotificationQueue::Enqueue(std::shared_ptr<Notification> notification, bool urgent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!notification) return;
  if (waiters_.empty()) {
    if (urgent) {
      notifications_.push_front(std::move(notification));
    } else {
      notifications_.push_back(std::move(notification));
    }
    return;
  }
  WaitInfo* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->notification = std::move(notification);
  waiter->released = true;
  // Signalled under the lock: the waiter cannot return and destroy its
  // record before this call is done with it.
  waiter->cond.notify_one();
}

std::shared_ptr<Notification> NotificationQueue::DequeueOne() {
  if (notifications_.empty()) return nullptr;
  std::shared_ptr<Notification> front = std::move(notifications_.front());
  notifications_.pop_front();
  return front;
}

std::shared_ptr<Notification> NotificationQueue::DequeueNotification() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DequeueOne();
}

std::shared_ptr<Notification> NotificationQueue::WaitDequeueNotification() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto front = DequeueOne()) return front;

  auto waiter = std::make_unique<WaitInfo>();
  waiters_.push_back(waiter.get());
  waiter->cond.wait(lock, [&waiter] { return waiter->released; });

  std::shared_ptr<Notification> result = std::move(waiter->notification);
  lock.unlock();
  return result;
}

std::shared_ptr<Notification> NotificationQueue::WaitDequeueNotification(
    std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto front = DequeueOne()) return front;
  if (milliseconds <= 0) {
    lock.unlock();
    return std::make_shared<WaitingTimeoutNotification>();
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(milliseconds, kLongestWaitMs));
  auto waiter = std::make_unique<WaitInfo>();
  waiters_.push_back(waiter.get());
  waiter->cond.wait_until(lock, deadline, [&waiter] { return waiter->released; });

  // A hand-off that beat the deadline by a hair still counts: the record is
  // off the list and its slot holds the notification.
  if (waiter->released) {
    std::shared_ptr<Notification> result = std::move(waiter->notification);
    lock.unlock();
    return result;
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter.get()));
  lock.unlock();
  return std::make_shared<WaitingTimeoutNotification>();
}

void NotificationQueue::Dispatch(NotificationCenter& center) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (auto front = DequeueOne()) center.PostNotification(std::move(front));
}

void NotificationQueue::WakeUpAllWaitting() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WaitInfo* waiter : waiters_) {
    waiter->released = true;
    waiter->cond.notify_one();
  }
  waiters_.clear();
}

bool NotificationQueue::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_.empty();
}

bool NotificationQueue::HasIdleThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.empty();
}

std::size_t NotificationQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_.size();
}

void NotificationQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.clear();
}

NotificationQueue& NotificationQueue::DefaultQueue() {
  static NotificationQueue queue;
  return queue;
}

}  // namespace notification
