// Delivery rules of the centre and its observers: selection by dynamic class,
// identity of registrations, and what a post does when callbacks change the
// registrations or throw.
#include "notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "observer.h"

namespace {

using notification::AbstractObserver;
using notification::cast_notification;
using notification::Notification;
using notification::NotificationCenter;
using notification::Observer;

// Derived from Notification, so tests can hand it over through a Notification pointer and leave
// only the dynamic class to select on. Derived adds nothing to it and Unrelated is its sibling,
// which gives one class on each side of the rule.
struct Base : Notification {
  // Incremented through the pointer a callback receives, so the count shows whether several
  // observers were given the same object.
  int touched = 0;
};
struct Derived : Base {};
struct Unrelated : Notification {};

// Records which of its methods saw which notification, in order.
struct Receiver {
  std::vector<std::string> log;
  void OnBase(std::shared_ptr<Base>) { log.push_back("base"); }
  void OnBaseToo(std::shared_ptr<Base>) { log.push_back("base_too"); }
  void OnDerived(std::shared_ptr<Derived>) { log.push_back("derived"); }
};

using BaseObserver = Observer<Receiver, Base>;

struct DeliveryCase {
  const char* name;
  // A plain function pointer, which only lambdas without captures convert to. It returns the
  // static type Notification, so the code under test can't learn the concrete class from the
  // argument's type.
  std::shared_ptr<Notification> (*make)();
  bool reaches_base_observer;
};

class DeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

// Post, Accept and cast_notification must agree on one rule: the dynamic
// class is N or derived from N.
TEST_P(DeliveryTest, SelectsByDynamicClass) {
  const DeliveryCase& c = GetParam();
  Receiver r;
  NotificationCenter center;
  // The observer is a temporary that is gone after this statement, so the later post can only
  // reach r through a registration the centre keeps itself. The receiver is bound by reference and
  // is declared before the centre, so it outlives it.
  center.AddObserver(BaseObserver(r, &Receiver::OnBase));

  std::shared_ptr<Notification> n = c.make();
  center.PostNotification(n);

  EXPECT_EQ(r.log.size(), c.reaches_base_observer ? 1u : 0u);
  // Asks a second observer with the same binding. The log was checked first, so this question
  // can't disturb the count above.
  EXPECT_EQ(BaseObserver(r, &Receiver::OnBase).Accept(n), c.reaches_base_observer);
  EXPECT_EQ(cast_notification<Base>(n) != nullptr, c.reaches_base_observer);
  // Where the cast succeeds it must return the very object posted. The guard is needed because an
  // unrelated notification has a non-null address while its cast yields null.
  if (c.reaches_base_observer) {
    EXPECT_EQ(cast_notification<Base>(n), n.get());
  }
}

// Most lambdas convert to shared_ptr<Notification> explicitly: otherwise the deduced return type
// would be shared_ptr<Base> or the like, and the lambda would not fit the function pointer. The
// empty pointer is a case of its own and must be ignored rather than dereferenced.
INSTANTIATE_TEST_SUITE_P(
    Classes, DeliveryTest,
    ::testing::Values(
        DeliveryCase{"exact",
                     [] { return std::shared_ptr<Notification>(std::make_shared<Base>()); }, true},
        DeliveryCase{"derived",
                     [] { return std::shared_ptr<Notification>(std::make_shared<Derived>()); },
                     true},
        DeliveryCase{"base_of_n", [] { return std::make_shared<Notification>(); }, false},
        DeliveryCase{"unrelated",
                     [] { return std::shared_ptr<Notification>(std::make_shared<Unrelated>()); },
                     false},
        DeliveryCase{"empty", [] { return std::shared_ptr<Notification>(); }, false}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

// The expected numbers separate sharing from copying. One object goes from 0 to 1 in the first
// callback and to 2 in the second. With a copy for each observer both would see 1 and n would stay
// at 0, and with the order reversed the first would hold 2.
TEST(NotificationCenterTest, EveryObserverSharesTheOneObjectInRegistrationOrder) {
  struct Toucher {
    std::vector<int> seen;
    void Touch(std::shared_ptr<Base> n) { seen.push_back(++n->touched); }
  } first, second;
  NotificationCenter center;
  EXPECT_FALSE(center.HasObservers());
  EXPECT_EQ(center.CountObserver(), 0u);
  center.PostNotification(std::make_shared<Base>());  // nobody listens: no effect

  center.AddObserver(Observer<Toucher, Base>(first, &Toucher::Touch));
  center.AddObserver(Observer<Toucher, Base>(second, &Toucher::Touch));
  auto n = std::make_shared<Base>();
  center.PostNotification(n);

  EXPECT_EQ(first.seen, std::vector<int>{1});
  EXPECT_EQ(second.seen, std::vector<int>{2});
  EXPECT_EQ(n->touched, 2);
  EXPECT_TRUE(center.HasObservers());
}

// A post copies the registrations before it delivers, on the stack for short
// lists and on the heap past them: every length must reach every observer,
// once and in order, around that boundary.
class ObserverCountTest : public ::testing::TestWithParam<int> {};

TEST_P(ObserverCountTest, EveryRegistrationSeesThePostOnceInOrder) {
  struct Numbered {
    std::vector<int>* seen;
    int number;
    void On(std::shared_ptr<Base>) { seen->push_back(number); }
  };
  const int count = GetParam();
  std::vector<int> seen;
  std::vector<Numbered> receivers;
  // The vector is filled completely before any element is registered. Observers refer to receivers
  // by address, and a later push_back could reallocate and leave those addresses dangling.
  for (int i = 0; i < count; ++i) receivers.push_back({&seen, i});
  NotificationCenter center;
  for (Numbered& r : receivers) center.AddObserver(Observer<Numbered, Base>(r, &Numbered::On));

  // The log is not cleared between posts, so the expectation grows with them: three observers give
  // 0,1,2 after the first post and 0,1,2,0,1,2 after the second. The second round shows that
  // delivering left the registrations intact.
  for (int post = 1; post <= 2; ++post) {
    center.PostNotification(std::make_shared<Derived>());
    std::vector<int> want;
    for (int p = 0; p < post; ++p) {
      for (int i = 0; i < count; ++i) want.push_back(i);
    }
    EXPECT_EQ(seen, want) << "after post " << post;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ObserverCountTest, ::testing::Values(1, 3, 4, 5, 9),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Puts the length in the test name, such as observers_5, where the
                           // default would be only the index of the parameter.
                           return "observers_" + std::to_string(info.param);
                         });

TEST(ObserverTest, ShareIsAnIndependentRegistrationOfTheSameBinding) {
  Receiver r;
  BaseObserver original(r, &Receiver::OnBase);
  std::shared_ptr<AbstractObserver> shared = original.Share();
  EXPECT_TRUE(shared->Equal(original));
  // Disabling the original must not reach the shared observer. Of the two notifications that
  // follow, the Derived one is logged and the Unrelated one is filtered by Notify itself, which
  // leaves a single entry.
  original.Disable();
  shared->Notify(std::make_shared<Derived>());
  shared->Notify(std::make_shared<Unrelated>());
  EXPECT_EQ(r.log, std::vector<std::string>{"base"});
  shared->Disable();
  shared->Notify(std::make_shared<Base>());
  EXPECT_EQ(r.log.size(), 1u);
}

// Shares the receiver's address and its methods, yet is another receiving
// class: observers of it are another instantiation.
struct SubReceiver : Receiver {};

// Each value but kSame departs from the registered binding, which is r taken as a Receiver,
// OnBase, and Base. kOtherNotificationClass has to change the method too, since a callback's
// parameter type must match the notification class.
enum class Probe {
  kSame,
  kOtherReceiver,
  kOtherMethod,
  kOtherReceiverClass,
  kOtherNotificationClass
};

struct EqualityCase {
  const char* name;
  Probe probe;
  bool equal;
};

class ObserverEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

// Registrations are identified by instantiation, receiver and method.
TEST_P(ObserverEqualityTest, MatchesOnlyTheSameBinding) {
  const EqualityCase& c = GetParam();
  // A SubReceiver can be bound both as itself and as a Receiver, so one object can serve two
  // observer instantiations.
  SubReceiver r;
  Receiver other;
  NotificationCenter center;
  center.AddObserver(BaseObserver(r, &Receiver::OnBase));

  // Held through the abstract base because the cases build three different observer types.
  std::unique_ptr<AbstractObserver> probe;
  switch (c.probe) {
    case Probe::kSame:
      probe.reset(new BaseObserver(r, &Receiver::OnBase));
      break;
    case Probe::kOtherReceiver:
      probe.reset(new BaseObserver(other, &Receiver::OnBase));
      break;
    case Probe::kOtherMethod:
      probe.reset(new BaseObserver(r, &Receiver::OnBaseToo));
      break;
    case Probe::kOtherReceiverClass:
      // OnBase is inherited, so this names the same function on the same object as the
      // registration. Only the template argument differs, and that alone must prevent a match.
      probe.reset(new Observer<SubReceiver, Base>(r, &SubReceiver::OnBase));
      break;
    case Probe::kOtherNotificationClass:
      probe.reset(new Observer<Receiver, Derived>(r, &Receiver::OnDerived));
      break;
  }

  EXPECT_EQ(center.HasObserver(*probe), c.equal);
  // Removing something that doesn't match must change nothing: the count stays at 1 and the post
  // below still reaches r.
  center.RemoveObserver(*probe);
  EXPECT_EQ(center.CountObserver(), c.equal ? 0u : 1u);
  center.PostNotification(std::make_shared<Base>());
  EXPECT_EQ(r.log.size(), c.equal ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, ObserverEqualityTest,
    ::testing::Values(EqualityCase{"same", Probe::kSame, true},
                      EqualityCase{"other_receiver", Probe::kOtherReceiver, false},
                      EqualityCase{"other_method", Probe::kOtherMethod, false},
                      EqualityCase{"other_receiver_class", Probe::kOtherReceiverClass, false},
                      EqualityCase{"other_notification_class", Probe::kOtherNotificationClass,
                                   false}),
    [](const ::testing::TestParamInfo<EqualityCase>& info) { return info.param.name; });

TEST(NotificationCenterTest, DuplicateRegistrationsAreKeptAndRemovedOneAtATime) {
  Receiver r;
  NotificationCenter center;
  center.AddObserver(BaseObserver(r, &Receiver::OnBase));
  center.AddObserver(BaseObserver(r, &Receiver::OnBase));
  EXPECT_EQ(center.CountObserver(), 2u);
  center.PostNotification(std::make_shared<Derived>());
  EXPECT_EQ(r.log.size(), 2u);

  // A freshly built observer is enough to remove a registration, because matching goes by binding
  // and not by the address of the observer. One of the two equal entries goes, so the next post
  // raises the log from 2 to 3.
  center.RemoveObserver(BaseObserver(r, &Receiver::OnBase));
  EXPECT_EQ(center.CountObserver(), 1u);
  EXPECT_TRUE(center.HasObserver(BaseObserver(r, &Receiver::OnBase)));
  center.PostNotification(std::make_shared<Derived>());
  EXPECT_EQ(r.log.size(), 3u);
}

TEST(ObserverTest, CloneIsIndependentOfTheDisabledOriginal) {
  Receiver r;
  BaseObserver original(r, &Receiver::OnBase);
  std::unique_ptr<AbstractObserver> clone(original.Clone());
  EXPECT_TRUE(clone->Equal(original));
  original.Disable();
  // Both observers get a notification but only one entry appears: the disabled original drops its
  // own and the clone delivers.
  original.Notify(std::make_shared<Base>());
  clone->Notify(std::make_shared<Base>());
  EXPECT_EQ(r.log, std::vector<std::string>{"base"});
}

// A callback that changes the registrations of the centre delivering to it.
struct Mutator {
  NotificationCenter* center = nullptr;
  Receiver* target = nullptr;
  bool add = false;
  // Runs inside PostNotification of the same centre. A centre that held a non-recursive lock on
  // its registrations while delivering would deadlock here.
  void Run(std::shared_ptr<Base>) {
    BaseObserver victim(*target, &Receiver::OnBase);
    if (add) {
      center->AddObserver(victim);
    } else {
      center->RemoveObserver(victim);
    }
  }
};

TEST(NotificationCenterTest, ObserverRemovedDuringPostIsNotCalledByIt) {
  Receiver r;
  NotificationCenter center;
  Mutator remover{&center, &r, false};
  // The remover must come first, or r would have been called before its removal. The post delivers
  // from a copy that still lists r, so taking the entry off the centre's list is not enough: the
  // copied registration has to be disabled as well.
  center.AddObserver(Observer<Mutator, Base>(remover, &Mutator::Run));
  center.AddObserver(BaseObserver(r, &Receiver::OnBase));

  center.PostNotification(std::make_shared<Base>());
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(center.CountObserver(), 1u);
}

TEST(NotificationCenterTest, ObserverAddedDuringPostSeesOnlyLaterPosts) {
  Receiver r;
  NotificationCenter center;
  Mutator adder{&center, &r, true};
  center.AddObserver(Observer<Mutator, Base>(adder, &Mutator::Run));

  // This post works from a copy holding only the adder, so the new registration waits for the next
  // one. That post calls r once and adds another entry, which gives counts of 2 and then 3.
  center.PostNotification(std::make_shared<Base>());
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(center.CountObserver(), 2u);

  center.PostNotification(std::make_shared<Base>());
  EXPECT_EQ(r.log.size(), 1u);  // the registration made by the first post
  EXPECT_EQ(center.CountObserver(), 3u);
}

TEST(NotificationCenterTest, ThrowingCallbackStopsOnlyThatPost) {
  struct Thrower {
    int calls = 0;
    void Run(std::shared_ptr<Base>) {
      // Counts before throwing, so the failed call is included and the second post, which runs
      // normally, brings calls to 2.
      if (++calls == 1) throw std::runtime_error("first only");
    }
  } thrower;
  Receiver before, after;
  NotificationCenter center;
  center.AddObserver(BaseObserver(before, &Receiver::OnBase));
  center.AddObserver(Observer<Thrower, Base>(thrower, &Thrower::Run));
  center.AddObserver(BaseObserver(after, &Receiver::OnBase));

  // The exception passes through PostNotification to the poster. Observers ahead of the thrower
  // have been served, those behind it are skipped, and all three stay registered.
  EXPECT_THROW(center.PostNotification(std::make_shared<Base>()), std::runtime_error);
  EXPECT_EQ(before.log.size(), 1u);
  EXPECT_TRUE(after.log.empty());
  EXPECT_EQ(center.CountObserver(), 3u);

  // The thrower's lock was released, or this would hang.
  center.PostNotification(std::make_shared<Base>());
  EXPECT_EQ(before.log.size(), 2u);
  EXPECT_EQ(thrower.calls, 2);
  EXPECT_EQ(after.log.size(), 1u);
}

// RemoveObserver waits for a callback already running through the removed
// registration on another thread, and nothing runs through it afterwards.
TEST(NotificationCenterTest, RemoveWaitsForRunningCallback) {
  struct Blocker {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
    void Run(std::shared_ptr<Base>) {
      running = true;
      // Only the first call signals and blocks. A second set_value on the same promise would
      // throw, and a stray later call should show up in the count instead of hanging.
      if (++calls == 1) {
        entered.set_value();
        release.wait();
      }
      running = false;
    }
  } blocker;
  std::promise<void> release;
  blocker.release = release.get_future().share();
  NotificationCenter center;
  Observer<Blocker, Base> observer(blocker, &Blocker::Run);
  center.AddObserver(observer);

  std::thread poster([&] { center.PostNotification(std::make_shared<Base>()); });
  // Removal must start only once the callback is known to be running. Otherwise it could win the
  // race against the poster and there would be nothing to wait for.
  blocker.entered.get_future().wait();
  // The async policy is required: a deferred task would not start by itself, and wait_for would
  // report deferred instead of timeout. The returned flag is read right after RemoveObserver, so
  // true would mean it came back while the callback was still inside.
  auto removed = std::async(std::launch::async, [&] {
    center.RemoveObserver(observer);
    return blocker.running.load();
  });
  // A slow machine can't make this fail, since a task that has barely started also times out. Only
  // a removal that returns too early does.
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(removed.get());
  poster.join();

  center.PostNotification(std::make_shared<Base>());
  EXPECT_EQ(blocker.calls, 1);
  EXPECT_FALSE(center.HasObservers());
}

// Different threads posting to one centre: each post reaches every observer
// once, and one registration never runs two callbacks at the same time.
TEST(NotificationCenterTest, ConcurrentPostsSerialisePerObserver) {
  struct Counter {
    int count = 0;  // guarded by the observer's own lock, nothing else
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void Run(std::shared_ptr<Base>) {
      // The increment and the test are one atomic step, so if two threads are inside together at
      // least one of them sees a value above 1.
      if (++inside > 1) overlapped = true;
      ++count;
      --inside;
    }
  } a, b;
  NotificationCenter center;
  center.AddObserver(Observer<Counter, Base>(a, &Counter::Run));
  center.AddObserver(Observer<Counter, Base>(b, &Counter::Run));
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) center.PostNotification(std::make_shared<Derived>());
    });
  }
  // Joining first makes the plain count fields readable here without a lock. Each must be 4 * 500
  // = 2000, and a smaller number would mean a lost post or an unguarded increment.
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.count, kThreads * kPosts);
  EXPECT_EQ(b.count, kThreads * kPosts);
  // Each counter is judged alone. Callbacks of a and b may overlap with each other, because the
  // guarantee is per registration.
  EXPECT_FALSE(a.overlapped || b.overlapped);
}

TEST(NotificationCenterTest, DefaultCenterIsOneInstance) {
  // Compares addresses, so two equal but separate centres would not pass.
  EXPECT_EQ(&NotificationCenter::DefaultCenter(), &NotificationCenter::DefaultCenter());
}

}  // namespace
