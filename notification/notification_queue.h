// A thread-safe first-in first-out hand-off of notifications from producer
// threads to worker threads. A consumer that finds the queue empty registers
// a private waiting record; a producer that finds a waiting consumer gives its
// notification straight to the one that has waited longest and wakes that
// thread alone. So the notification list and the waiter list are never both
// non-empty.
//
// Worker-loop convention: a worker calls WaitDequeueNotification() without a
// limit and posts what it takes to its stage's centre; it ends on a
// StopPluginThreadNotification, which it does not post, after enqueueing the
// same object into the queue of every later stage it feeds. An empty result
// (WakeUpAllWaitting) is no stop request: the worker simply waits again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "notification.h"
#include "notification_center.h"
#include "plugin_notification.h"

namespace notification {

class NotificationQueue {
 public:
  NotificationQueue();
  // Discards what is queued. No consumer may still be waiting: call
  // WakeUpAllWaitting and let those calls return first.
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Empty pointers are ignored. Either call hands the notification to the
  // longest-waiting consumer; with nobody waiting it goes to the back, or for
  // the urgent call to the front (successive urgent ones come out reversed,
  // all ahead of the ordinary ones).
  void EnqueueNotification(std::shared_ptr<Notification> notification);
  void EnqueueUrgentNotification(std::shared_ptr<Notification> notification);

  // The front notification, or an empty pointer at once.
  std::shared_ptr<Notification> DequeueNotification();
  // Blocks until a notification is handed over; an empty result means that
  // WakeUpAllWaitting released the caller.
  std::shared_ptr<Notification> WaitDequeueNotification();
  // As above, but after `milliseconds` a WaitingTimeoutNotification is
  // returned instead (at once for a limit of 0 or less). A notification
  // handed over as the limit runs out is returned, never dropped.
  std::shared_ptr<Notification> WaitDequeueNotification(std::int64_t milliseconds);

  // Posts everything queued when it starts, front first, on this thread. The
  // queue stays locked meanwhile: producers wait, and observers reached from
  // here must not use this queue. An exception from an observer ends the
  // drain and leaves the rest queued in order.
  void Dispatch(NotificationCenter& center);

  // Releases every waiting consumer with an empty pointer.
  void WakeUpAllWaitting();

  bool empty() const;
  // True when no consumer is waiting.
  bool HasIdleThreads() const;
  // Queued notifications; waiting consumers are not counted.
  std::size_t size() const;
  // Discards queued notifications; waiting consumers keep waiting.
  void clear();

  static NotificationQueue& DefaultQueue();

 private:
  // One per waiting call, owned by that call; the queue only points to it
  // while it is on the waiter list.
  struct WaitInfo {
    std::shared_ptr<Notification> notification;
    std::condition_variable cond;
    // Set, under the queue's lock, by whoever takes the record off the
    // waiter list; a wake-up without it is spurious.
    bool released = false;
  };

  // Lock held by the caller.
  std::shared_ptr<Notification> DequeueOne();
  void Enqueue(std::shared_ptr<Notification> notification, bool urgent);

  std::deque<std::shared_ptr<Notification>> m_notifications;
  std::deque<WaitInfo*> m_waiters;
  mutable std::mutex m_mutex;
};

}  // namespace notification
