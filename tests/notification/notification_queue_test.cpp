// The hand-off queue: ordering, direct hand-off to the longest-waiting
// consumer, timed waits, release of all waiters, draining into a centre, and
// the worker-loop convention. Timing only bounds waits from below or gives
// threads time to block; assertions are on order and counts.
#include "notification_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "notification_center.h"
#include "observer.h"
#include "plugin_notification.h"

namespace {

using notification::cast_notification;
using notification::Notification;
using notification::NotificationCenter;
using notification::NotificationQueue;
using notification::Observer;
using notification::StopPluginThreadNotification;
using notification::WaitingTimeoutNotification;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Item : Notification {
  explicit Item(int v) : value(v) {}
  int value;
};

std::shared_ptr<Notification> MakeItem(int v) { return std::make_shared<Item>(v); }

// -1 for an empty pointer, -2 for a timeout, -3 for anything else.
int ValueOf(const std::shared_ptr<Notification>& n) {
  if (!n) return -1;
  if (cast_notification<WaitingTimeoutNotification>(n) != nullptr) return -2;
  const Item* item = cast_notification<Item>(n);
  return item != nullptr ? item->value : -3;
}

bool IsTimeout(const std::shared_ptr<Notification>& n) { return ValueOf(n) == -2; }

// Polls until pred holds; generous, since the machine may be loaded.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Gives a thread that was just started time to reach its wait.
void LetThreadsBlock() { std::this_thread::sleep_for(milliseconds(100)); }

// A consumer thread. Whatever a test leaves behind, it is released before the
// queue (declared earlier) goes.
class Consumer {
 public:
  Consumer(NotificationQueue& q, std::int64_t limit = -1) : q_(q) {
    result_ = std::async(std::launch::async, [&q, limit] {
      return limit < 0 ? q.WaitDequeueNotification() : q.WaitDequeueNotification(limit);
    });
  }
  ~Consumer() {
    while (result_.valid() && result_.wait_for(milliseconds(10)) != std::future_status::ready) {
      q_.WakeUpAllWaitting();
    }
  }
  bool Done() { return result_.wait_for(milliseconds(0)) == std::future_status::ready; }
  // Bounded, so that a consumer woken wrongly fails the test instead of
  // hanging it.
  std::shared_ptr<Notification> Get() {
    if (result_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "consumer still waiting";
      return std::make_shared<Notification>();
    }
    return result_.get();
  }

 private:
  NotificationQueue& q_;
  std::future<std::shared_ptr<Notification>> result_;
};

TEST(NotificationQueueTest, UrgentEntriesGoToTheFrontReversed) {
  NotificationQueue q;
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.HasIdleThreads());
  EXPECT_EQ(q.DequeueNotification(), nullptr);

  q.EnqueueNotification(MakeItem(1));
  q.EnqueueNotification(MakeItem(2));
  q.EnqueueUrgentNotification(MakeItem(11));
  q.EnqueueUrgentNotification(MakeItem(12));
  q.EnqueueNotification(nullptr);
  q.EnqueueUrgentNotification(nullptr);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_FALSE(q.empty());
  EXPECT_TRUE(q.HasIdleThreads());  // queued work means nobody waits

  std::vector<int> taken;
  while (auto n = q.DequeueNotification()) taken.push_back(ValueOf(n));
  EXPECT_EQ(taken, (std::vector<int>{12, 11, 1, 2}));
  EXPECT_TRUE(q.empty());
}

TEST(NotificationQueueTest, ClearDiscardsQueuedOnly) {
  NotificationQueue q;
  q.EnqueueNotification(MakeItem(1));
  q.EnqueueNotification(MakeItem(2));
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.empty());

  Consumer c(q);
  ASSERT_TRUE(Eventually([&] { return !q.HasIdleThreads(); }));
  q.clear();
  LetThreadsBlock();
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(q.HasIdleThreads());
  q.EnqueueNotification(MakeItem(3));
  EXPECT_EQ(ValueOf(c.Get()), 3);
}

// With two consumers waiting, each enqueue goes to the one that has waited
// longest and wakes it alone; nothing is queued meanwhile.
TEST(NotificationQueueTest, HandsOffToLongestWaitingConsumer) {
  NotificationQueue q;
  Consumer first(q);
  ASSERT_TRUE(Eventually([&] { return !q.HasIdleThreads(); }));
  Consumer second(q);
  LetThreadsBlock();

  q.EnqueueNotification(nullptr);  // never handed over
  q.EnqueueNotification(MakeItem(1));
  EXPECT_EQ(ValueOf(first.Get()), 1);
  LetThreadsBlock();
  EXPECT_FALSE(second.Done());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.HasIdleThreads());

  q.EnqueueUrgentNotification(MakeItem(2));  // handed over like any other
  EXPECT_EQ(ValueOf(second.Get()), 2);
  EXPECT_TRUE(q.HasIdleThreads());
  EXPECT_TRUE(q.empty());
}

TEST(NotificationQueueTest, TimedWaitTimesOutAndUnregisters) {
  NotificationQueue q;
  const auto start = Clock::now();
  auto n = q.WaitDequeueNotification(100);
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(IsTimeout(n));
  EXPECT_EQ(n->DebugInfo(), "Wait notification timeout.");
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_TRUE(q.HasIdleThreads());
  // A later enqueue is queued, not handed to a stale record.
  q.EnqueueNotification(MakeItem(1));
  EXPECT_EQ(q.size(), 1u);
}

class NonPositiveLimitTest : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(NonPositiveLimitTest, AnswersAtOnce) {
  NotificationQueue q;
  const auto start = Clock::now();
  EXPECT_TRUE(IsTimeout(q.WaitDequeueNotification(GetParam())));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(q.HasIdleThreads());

  q.EnqueueNotification(MakeItem(1));
  q.EnqueueNotification(MakeItem(2));
  EXPECT_EQ(ValueOf(q.WaitDequeueNotification(GetParam())), 1);
  EXPECT_EQ(q.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, NonPositiveLimitTest,
                         ::testing::Values(0, -1, std::numeric_limits<std::int64_t>::min()));

class HugeLimitTest : public ::testing::TestWithParam<std::int64_t> {};

// A limit whose deadline would overflow the clock must still mean "long",
// not "already past".
TEST_P(HugeLimitTest, KeepsWaiting) {
  NotificationQueue q;
  Consumer c(q, GetParam());
  ASSERT_TRUE(Eventually([&] { return !q.HasIdleThreads() || c.Done(); }));
  ASSERT_FALSE(c.Done()) << "returned " << ValueOf(c.Get()) << " at once";
  LetThreadsBlock();
  EXPECT_FALSE(c.Done());
  q.EnqueueNotification(MakeItem(5));
  EXPECT_EQ(ValueOf(c.Get()), 5);
}

INSTANTIATE_TEST_SUITE_P(Limits, HugeLimitTest,
                         ::testing::Values(std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::max() / 1000,
                                           std::numeric_limits<std::int64_t>::max() / 1000000));

// Producer and limit race each other on purpose: whichever wins, the item
// ends either with the consumer or in the queue, never nowhere.
TEST(NotificationQueueTest, HandOffAtTheLimitIsNeverDropped) {
  int handed = 0, timed_out = 0;
  for (int i = 0; i < 300; ++i) {
    NotificationQueue q;
    std::shared_ptr<Notification> got;
    std::thread consumer([&] { got = q.WaitDequeueNotification(2); });
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 10 * i));
    q.EnqueueNotification(MakeItem(i));
    consumer.join();
    if (IsTimeout(got)) {
      ++timed_out;
      ASSERT_EQ(ValueOf(q.DequeueNotification()), i) << "iteration " << i;
    } else {
      ++handed;
      ASSERT_EQ(ValueOf(got), i) << "iteration " << i;
      ASSERT_TRUE(q.empty());
    }
    ASSERT_TRUE(q.HasIdleThreads());
  }
  EXPECT_EQ(handed + timed_out, 300);
}

TEST(NotificationQueueTest, WakeUpAllReleasesEveryWaiterEmptyHanded) {
  NotificationQueue q;
  q.EnqueueNotification(MakeItem(1));
  q.WakeUpAllWaitting();  // nobody waits: nothing changes
  EXPECT_EQ(ValueOf(q.DequeueNotification()), 1);

  std::vector<std::unique_ptr<Consumer>> consumers;
  consumers.push_back(std::make_unique<Consumer>(q));
  consumers.push_back(std::make_unique<Consumer>(q, 600000));
  consumers.push_back(std::make_unique<Consumer>(q));
  ASSERT_TRUE(Eventually([&] { return !q.HasIdleThreads(); }));
  LetThreadsBlock();
  // Repeated only for a thread too slow to have registered yet.
  ASSERT_TRUE(Eventually([&] {
    q.WakeUpAllWaitting();
    return std::all_of(consumers.begin(), consumers.end(), [](auto& c) { return c->Done(); });
  }));
  for (auto& c : consumers) EXPECT_EQ(c->Get(), nullptr);
  EXPECT_TRUE(q.HasIdleThreads());

  q.EnqueueNotification(MakeItem(2));
  EXPECT_EQ(q.size(), 1u);
}

struct Recorder {
  std::vector<int> seen;
  int throw_on = -1;
  std::function<void()> during_first;
  void Record(std::shared_ptr<Item> n) {
    if (seen.empty() && during_first) during_first();
    seen.push_back(n->value);
    if (n->value == throw_on) throw std::runtime_error("observer failed");
  }
};

TEST(NotificationQueueTest, DispatchDrainsWhatWasQueuedWhenItBegan) {
  NotificationQueue q;
  NotificationCenter center;
  Recorder r;
  center.AddObserver(Observer<Recorder, Item>(r, &Recorder::Record));
  q.Dispatch(center);
  EXPECT_TRUE(r.seen.empty());

  for (int v : {1, 2, 3}) q.EnqueueNotification(MakeItem(v));
  // A producer that tries to add during the drain waits until it is over.
  std::thread late;
  r.during_first = [&] {
    late = std::thread([&] { q.EnqueueNotification(MakeItem(4)); });
    LetThreadsBlock();
  };
  q.Dispatch(center);
  late.join();
  EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(ValueOf(q.DequeueNotification()), 4);
  EXPECT_TRUE(q.empty());
}

TEST(NotificationQueueTest, ThrowingObserverEndsDrainAndKeepsTheRest) {
  NotificationQueue q;
  NotificationCenter center;
  Recorder r;
  r.throw_on = 2;
  center.AddObserver(Observer<Recorder, Item>(r, &Recorder::Record));
  for (int v : {1, 2, 3, 4}) q.EnqueueNotification(MakeItem(v));

  EXPECT_THROW(q.Dispatch(center), std::runtime_error);
  EXPECT_EQ(r.seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.size(), 2u);

  q.Dispatch(center);  // the lock was released
  EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(q.empty());
}

// One stage of a pipeline: a queue in front of a centre, drained by a worker
// thread that follows the stop convention.
struct Stage {
  NotificationQueue queue;
  NotificationCenter center;
  std::vector<Stage*> next;
  std::thread worker;

  void Start(std::vector<std::string>* log, std::mutex* log_mutex, std::string name) {
    worker = std::thread([this, log, log_mutex, name] {
      for (;;) {
        std::shared_ptr<Notification> n = queue.WaitDequeueNotification();
        if (cast_notification<StopPluginThreadNotification>(n) != nullptr) {
          {
            std::lock_guard<std::mutex> lock(*log_mutex);
            log->push_back(name + " stopped");
          }
          for (Stage* later : next) later->queue.EnqueueNotification(n);
          return;
        }
        center.PostNotification(n);  // empty after WakeUpAllWaitting: ignored
      }
    });
  }
};

TEST(NotificationQueueTest, OneStopEndsAPipelineInOrder) {
  std::vector<std::string> log;
  std::mutex log_mutex;
  Stage first, second;
  first.next.push_back(&second);

  struct Forward {
    Stage* to;
    std::vector<std::string>* log;
    std::mutex* log_mutex;
    const char* name;
    void Run(std::shared_ptr<Item> n) {
      {
        std::lock_guard<std::mutex> lock(*log_mutex);
        log->push_back(std::string(name) + " " + std::to_string(n->value));
      }
      if (to != nullptr) to->queue.EnqueueNotification(n);
    }
  } forward{&second, &log, &log_mutex, "first"}, sink{nullptr, &log, &log_mutex, "second"};
  first.center.AddObserver(Observer<Forward, Item>(forward, &Forward::Run));
  second.center.AddObserver(Observer<Forward, Item>(sink, &Forward::Run));

  first.Start(&log, &log_mutex, "first");
  second.Start(&log, &log_mutex, "second");
  for (int v : {1, 2, 3}) first.queue.EnqueueNotification(MakeItem(v));
  // An empty wake-up is not a stop request.
  first.queue.WakeUpAllWaitting();
  second.queue.WakeUpAllWaitting();
  first.queue.EnqueueNotification(std::make_shared<StopPluginThreadNotification>());
  first.worker.join();
  second.worker.join();

  std::vector<std::string> second_stage;
  for (const auto& line : log) {
    if (line.rfind("second", 0) == 0) second_stage.push_back(line);
  }
  EXPECT_EQ(second_stage,
            (std::vector<std::string>{"second 1", "second 2", "second 3", "second stopped"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("first stopped")), 1);
  // The first stage handled everything before it stopped, and stopped first.
  auto first_stopped = std::find(log.begin(), log.end(), "first stopped");
  auto second_stopped = std::find(log.begin(), log.end(), "second stopped");
  EXPECT_LT(first_stopped, second_stopped);
  EXPECT_EQ(std::count_if(log.begin(), first_stopped,
                          [](const std::string& l) { return l.rfind("first ", 0) == 0; }),
            3);
  EXPECT_TRUE(first.queue.empty());
  EXPECT_TRUE(second.queue.empty());
}

// Several producers (ordinary and urgent) and consumers (plain and timed)
// at once: every item is taken exactly once.
TEST(NotificationQueueTest, StressLosesAndDuplicatesNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  constexpr int kTotal = kProducers * kPerProducer;
  NotificationQueue q;
  std::vector<std::atomic<int>> taken(kTotal);
  std::atomic<int> strange{0};

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, timed = c % 2 == 1] {
      for (;;) {
        auto n = timed ? q.WaitDequeueNotification(1) : q.WaitDequeueNotification();
        if (cast_notification<StopPluginThreadNotification>(n) != nullptr) return;
        const int v = ValueOf(n);
        if (v >= 0 && v < kTotal) {
          ++taken[v];
        } else if (v != -2) {
          ++strange;  // an empty pointer or junk
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto n = MakeItem(p * kPerProducer + i);
        if (i % 5 == 0) {
          q.EnqueueUrgentNotification(n);
        } else {
          q.EnqueueNotification(n);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Queued behind every item, so consumers take all items first.
  auto stop = std::make_shared<StopPluginThreadNotification>();
  for (int c = 0; c < kConsumers; ++c) q.EnqueueNotification(stop);
  for (auto& t : consumers) t.join();

  int missing = 0, duplicated = 0;
  for (auto& count : taken) {
    if (count == 0) ++missing;
    if (count > 1) ++duplicated;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(strange, 0);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.HasIdleThreads());
}

TEST(NotificationQueueTest, DefaultQueueIsOneInstance) {
  EXPECT_EQ(&NotificationQueue::DefaultQueue(), &NotificationQueue::DefaultQueue());
}

}  // namespace
