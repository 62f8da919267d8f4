// Observers bind one receiving object to one of its member functions and pass
// it only the notifications whose dynamic class is N or derived from N.
// Defined entirely here: every instantiation lives with its user.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "notification.h"

namespace notification {

class AbstractObserver {
 public:
  AbstractObserver() = default;
  AbstractObserver(const AbstractObserver&) = default;
  AbstractObserver& operator=(const AbstractObserver&) = default;
  virtual ~AbstractObserver() = default;

  // The notification is taken by reference: a post hands one pointer to
  // every observer, and only a callback that accepts it takes a share.
  virtual void Notify(const std::shared_ptr<Notification>& notification) const = 0;
  virtual bool Equal(const AbstractObserver& other) const = 0;
  virtual bool Accept(const std::shared_ptr<Notification>& notification) const = 0;
  // A heap copy owned by the caller.
  virtual AbstractObserver* Clone() const = 0;
  // A heap copy in shared ownership, made with its count in one allocation
  // (what a centre keeps for each registration).
  virtual std::shared_ptr<AbstractObserver> Share() const = 0;
  // After this returns no callback runs through this observer any more.
  virtual void Disable() = 0;
};

template <class R, class N>
class Observer : public AbstractObserver {
 public:
  using Callback = void (R::*)(std::shared_ptr<N>);

  // The observer does not own the receiver, which must outlive every
  // registration made from it (or be removed first).
  Observer(R& receiver, Callback method) : m_receiver(&receiver), m_method(method) {}

  // The copy gets a fresh, unlocked mutex of its own.
  Observer(const Observer& other)
      : AbstractObserver(other), m_receiver(other.m_receiver), m_method(other.m_method) {}
  Observer& operator=(const Observer&) = delete;

  ~Observer() override = default;

  // The observer's lock is held for the whole callback, so callbacks through
  // one registration never overlap and Disable waits for a running one.
  // An exception from the callback releases the lock and passes on.
  void Notify(const std::shared_ptr<Notification>& notification) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_receiver == nullptr) return;
    N* typed = dynamic_cast<N*>(notification.get());
    if (typed == nullptr) return;
    // Shares ownership with the posted pointer, as a pointer cast would.
    (m_receiver->*m_method)(std::shared_ptr<N>(notification, typed));
  }

  // Reads the operand without its lock: the centre only compares against its
  // registrations while holding its own lock, under which Disable also runs.
  bool Equal(const AbstractObserver& other) const override {
    const auto* same = dynamic_cast<const Observer*>(&other);
    return same != nullptr && same->m_receiver == m_receiver && same->m_method == m_method;
  }

  bool Accept(const std::shared_ptr<Notification>& notification) const override {
    return dynamic_cast<N*>(notification.get()) != nullptr;
  }

  AbstractObserver* Clone() const override { return new Observer(*this); }
  std::shared_ptr<AbstractObserver> Share() const override {
    return std::make_shared<Observer>(*this);
  }

  void Disable() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = nullptr;
  }

 private:
  R* m_receiver;
  Callback m_method;
  mutable std::mutex m_mutex;
};

// A non-owning view of the notification as a T, or null when its dynamic
// class is not T (or derived from it) or the pointer is empty. The caller
// keeps its shared pointer alive while using the result.
template <class T>
T* cast_notification(const std::shared_ptr<Notification>& notification) {
  return dynamic_cast<T*>(notification.get());
}

}  // namespace notification
