// The device protocol layer against the virtual bus: status codes, the
// exchange as it appears on the wire, the command set, discovery, opening and
// closing, and the inter-process lock (the real System V set).
#include "vl340hid.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desen.h"
#include "virtual_bus.h"
#include "virtual_token.h"
#include "vl_result.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSetReportType = 0x21;
constexpr int kGetReportType = 0xA1;
const unsigned char kDefaultPid[4] = {0x01, 0x23, 0xAB, 0xCD};
const unsigned char kUserPin[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const unsigned char kSoPin[8] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
constexpr uint8_t kUntouched = 0xEE;

// A 64-byte report: the given leading bytes, zero after them.
Bytes Report(Bytes head) {
  head.resize(VL_REPORT_SIZE, 0);
  return head;
}

Bytes Cat(Bytes a, const unsigned char *b, int n) {
  a.insert(a.end(), b, b + n);
  return a;
}

// 60 distinct non-zero bytes, so a copy of the wrong length or place shows.
const Bytes &Pattern() {
  static const Bytes p = [] {
    Bytes b(VL_REPORT_DATA);
    for (int i = 0; i < VL_REPORT_DATA; ++i) b[i] = static_cast<uint8_t>(0x41 + i);
    return b;
  }();
  return p;
}

std::vector<vtoken::Transfer> OfType(int requesttype) {
  std::vector<vtoken::Transfer> out;
  for (const auto &t : vtoken::Transfers()) {
    if (t.requesttype == requesttype) out.push_back(t);
  }
  return out;
}

// Wire bytes of a report; with a key, bytes 1..63 deciphered.
Bytes Plain(const vtoken::Transfer &t, const unsigned char *key) {
  Bytes b = t.bytes;
  b.resize(VL_REPORT_SIZE, 0);
  if (key != nullptr) TDesDecrypt(b.data() + 1, b.data() + 1, 63, key);
  return b;
}

// A handle on the token at position i of the bus, without a discovery (which
// would itself be held up by a token that does not answer).
usb_dev_handle *OpenDirectly(int position) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  usb_bus *bus = usb_get_busses();
  if (bus == nullptr) return nullptr;
  struct usb_device *dev = bus->devices;
  for (int i = 0; dev != nullptr && i < position; ++i) dev = dev->next;
  return dev != nullptr ? usb_open(dev) : nullptr;
}

// The real semaphore set, created free when no process made it yet.
int SemSet() {
  const int created = semget(VL_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (created >= 0) {
    semctl(created, 0, SETVAL, 1);
    return created;
  }
  return semget(VL_SEM_KEY, 1, 0);
}

bool Hold(int set, int ms) {
  sembuf op = {0, -1, SEM_UNDO};
  timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  return semtimedop(set, &op, 1, &wait) == 0;
}

void Release(int set) {
  sembuf op = {0, 1, SEM_UNDO};
  semop(set, &op, 1);
}

class Hid : public ::testing::Test {
 protected:
  void SetUp() override {
    g_PollIntervalMs = 1;
    g_FindPauseMs = 0;
    g_LockTimeoutMs = 25000;
    g_ExchangeTimeoutMs = 20000;
    g_RequestTimeoutMs = 25000;
  }

  // A fresh bus and an empty device table (handles of the old bus are void).
  void Bus(const char *config) {
    ASSERT_TRUE(vtoken::Reset(config)) << config;
    std::memset(m_vllist, 0, sizeof m_vllist);
    m_vlnum = 0;
  }

  // Bus, discovery of the default PID, index 0 opened; the wire record starts empty.
  void OpenFirst(const char *config) {
    ASSERT_NO_FATAL_FAILURE(Bus(config));
    unsigned count = 0;
    ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
    ASSERT_GE(count, 1u);
    int handle = -7;
    ASSERT_EQ(VL_Open(0, &handle, kDefaultPid), VL_OK);
    ASSERT_EQ(handle, 0);
    vtoken::ClearTransfers();
  }

  // The lock is free: the test can take it within a generous bound.
  void ExpectLockFree() {
    const int set = SemSet();
    ASSERT_GE(set, 0);
    ASSERT_TRUE(Hold(set, 10000));
    Release(set);
  }
};

// ---- Status codes -------------------------------------------------------

TEST(StatusCode, EveryStatusByteMapsToItsResult) {
  struct Row {
    int status, byte4, result;
  };
  const Row rows[] = {
      {0x8C, 0x00, 0},   {0x8C, 0xFF, 0},   {0xEA, 0, 23},     {0xEB, 0, 20}, {0xED, 0, 25},
      {0xEE, 0, 19},     {0xEF, 0, 18},     {0xF0, 0, 17},     {0xF1, 0, 16}, {0xF2, 0x03, 243},
      {0xF2, 0xFF, 255}, {0xF2, 0x00, 240}, {0xF2, 0x37, 247}, {0xF3, 0, 4},  {0xF4, 0, 1},
      {0xF5, 0, 6},      {0xF6, 0, 240},    {0xF7, 0, 240},    {0xF8, 0, 3},  {0xF9, 0, 3},
      {0xFA, 0, 3},      {0xFB, 0, 1},      {0xFE, 0, 24},     {0x00, 0, 7},  {0xEC, 0, 7},
      {0xFC, 0, 7},      {0xFD, 0, 7},      {0xFF, 0, 7},      {0x8D, 0, 7},  {0x8B, 0, 7},
  };
  for (const Row &row : rows) {
    Bytes response = Report(
        {static_cast<uint8_t>(row.status), 0x5A, 0x5A, 0x5A, static_cast<uint8_t>(row.byte4)});
    for (int i = 5; i < VL_REPORT_SIZE; ++i) response[i] = 0xA5;
    const Bytes before = response;
    EXPECT_EQ(GetStatusCode(response.data()), row.result)
        << std::hex << "status 0x" << row.status << " byte4 0x" << row.byte4;
    EXPECT_EQ(response, before);
  }
}

TEST(CommPassword, ParsesThirtyTwoHexDigitsOnly) {
  const unsigned char kDefault[16] = {0x3F, 0x8A, 0x21, 0xC7, 0x5E, 0x90, 0xD4, 0x6B,
                                      0x1C, 0xE3, 0x77, 0x08, 0xA9, 0x52, 0xBD, 0x46};
  EXPECT_EQ(0, std::memcmp(g_CommPassword, kDefault, 16));
  struct Row {
    const char *text;
    bool ok;
  };
  const Row rows[] = {
      {"3F8A21C75E90D46B1CE37708A952BD46", true},
      {"3f8a21c75e90d46b1ce37708a952bd46", true},
      {"3F8a21C75e90D46b1CE37708A952bD46", true},
      {"3F8A21C75E90D46B1CE37708A952BD4", false},
      {"3F8A21C75E90D46B1CE37708A952BD460", false},
      {"3F8A21C75E90D46B1CE37708A952BD4G", false},
      {"3F8A21C75E90D46B1CE3770 A952BD46", false},
      {"", false},
      {nullptr, false},
  };
  for (const Row &row : rows) {
    unsigned char key[16];
    std::memset(key, kUntouched, sizeof key);
    EXPECT_EQ(VL_ParseCommPassword(row.text, key), row.ok) << (row.text ? row.text : "null");
    if (row.ok) {
      EXPECT_EQ(0, std::memcmp(key, kDefault, 16));
    } else {
      EXPECT_EQ(Bytes(key, key + 16), Bytes(16, kUntouched));
    }
  }
}

// ---- The exchange ---------------------------------------------------------

TEST_F(Hid, ExchangeEnciphersBytesOneToSixtyThreeOnlyWhileTheChannelIsOn) {
  struct Row {
    const char *config;
    int channel;
  };
  for (const Row row : {Row{"", 1}, Row{"no_session_key", 0}}) {
    SCOPED_TRACE(row.config);
    ASSERT_NO_FATAL_FAILURE(OpenFirst(row.config));
    ASSERT_EQ(m_vllist[0].bIs340OrNot, row.channel);
    const unsigned char *key = row.channel ? m_vllist[0].ChannelKey : nullptr;

    // Get-serial with stray bytes: the token ignores them, the wire must carry them.
    const Bytes built = Cat(Bytes{0x43, 1, 2, 3}, Pattern().data(), VL_REPORT_DATA);
    Bytes request = built;
    Bytes response(VL_REPORT_SIZE, kUntouched);
    ASSERT_EQ(CommandReport(0, request.data(), response.data()), VL_OK);

    const auto all = vtoken::Transfers();
    ASSERT_EQ(all.size(), 2u);
    const auto &set = all[0];
    const auto &get = all[1];
    EXPECT_EQ((std::vector<int>{set.requesttype, set.request, set.value, set.index, set.size,
                                set.timeout}),
              (std::vector<int>{0x21, 0x09, 0x0300, 0, 64, 20000}));
    EXPECT_EQ((std::vector<int>{get.requesttype, get.request, get.value, get.index, get.size,
                                get.timeout}),
              (std::vector<int>{0xA1, 0x01, 0x0300, 0, 64, 20000}));
    EXPECT_EQ(set.bytes[0], 0x43);
    EXPECT_EQ(Plain(set, key), built);
    EXPECT_EQ(request, set.bytes) << "the caller's buffer holds what went out";
    if (row.channel) {
      EXPECT_NE(Bytes(set.bytes.begin() + 1, set.bytes.end()),
                Bytes(built.begin() + 1, built.end()));
    }
    EXPECT_EQ(response, Plain(get, key));
    EXPECT_EQ(response[0], 0x8C);
    const auto serial = vtoken::Token(0)->serial();
    EXPECT_EQ(Bytes(response.begin() + 4, response.begin() + 12),
              Bytes(serial.begin(), serial.end()));
  }
}

TEST_F(Hid, UnpluggedTokenEndsTheExchangeWithItsErrorAndFreesTheLock) {
  // Discovery and open take three exchanges; then the token is gone.
  ASSERT_NO_FATAL_FAILURE(OpenFirst("unplug_after=3"));
  Bytes request = Report({0x46});
  Bytes response(VL_REPORT_SIZE, kUntouched);
  const int r = CommandReport(0, request.data(), response.data());
  EXPECT_EQ(r, -ENODEV);
  EXPECT_EQ(response, Bytes(VL_REPORT_SIZE, kUntouched));
  EXPECT_TRUE(OfType(kGetReportType).empty()) << "no response is fetched after a failed send";
  ExpectLockFree();
}

TEST_F(Hid, FailedOrShortSendEndsTheExchangeAndFreesTheLock) {
  struct Row {
    int count;   // what the SET_REPORT reports
    int result;  // what the exchange returns
  };
  const Row rows[] = {
      {0, VL_ERR_SHORT_SEND},
      {1, VL_ERR_SHORT_SEND},
      {63, VL_ERR_SHORT_SEND},
      {-EPIPE, -EPIPE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.count);
    ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
    vtoken::SetSendCount(row.count);
    Bytes request = Report({0x46});
    Bytes response(VL_REPORT_SIZE, kUntouched);
    EXPECT_EQ(CommandReport(0, request.data(), response.data()), row.result);
    EXPECT_EQ(response, Bytes(VL_REPORT_SIZE, kUntouched));
    EXPECT_EQ(OfType(kSetReportType).size(), 1u);
    EXPECT_TRUE(OfType(kGetReportType).empty()) << "no response is fetched after a failed send";
    ExpectLockFree();
  }
}

TEST_F(Hid, BusyTokenIsPolledUntilItAnswers) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst("busy=3"));
  unsigned char pid[4] = {};
  ASSERT_EQ(VL_GetPID(0, pid), VL_OK);
  EXPECT_EQ(Bytes(pid, pid + 4), Bytes(kDefaultPid, kDefaultPid + 4));
  const auto all = vtoken::Transfers();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].requesttype, kSetReportType);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(all[i].requesttype, kGetReportType);
    EXPECT_LT(all[i].result, 0);
  }
  EXPECT_EQ(all[4].requesttype, kGetReportType);
  EXPECT_EQ(all[4].result, 64);
}

TEST_F(Hid, PollingGivesUpAfterFortyFailedFetches) {
  ASSERT_NO_FATAL_FAILURE(Bus("busy=1000"));
  // Discovery itself would give up on this token: give it a handle directly.
  m_vllist[0].hDevice = OpenDirectly(0);
  ASSERT_NE(m_vllist[0].hDevice, nullptr);

  Bytes request = Report({0x46});
  Bytes response(VL_REPORT_SIZE, kUntouched);
  const int r = CommandReport(0, request.data(), response.data());
  const auto gets = OfType(kGetReportType);
  EXPECT_EQ(gets.size(), 40u);
  ASSERT_FALSE(gets.empty());
  EXPECT_LT(r, 0);
  EXPECT_EQ(r, gets.back().result);
  EXPECT_EQ(response, Bytes(VL_REPORT_SIZE, kUntouched));
  ExpectLockFree();
  usb_close(m_vllist[0].hDevice);
  m_vllist[0].hDevice = nullptr;
}

// An exchange ends within its bound from the start of its SET_REPORT: the
// send and every poll get no more than the time left of it, never 0 (libusb
// reads that as "wait for ever").
TEST_F(Hid, SlowTokenEndsTheExchangeOnceItsBoundHasPassed) {
  struct Row {
    const char *name;
    const char *config;  // token 0 never answers in time; token 1 is sound
    bool fetched;        // the send got through, so the answer was polled for
  };
  const Row rows[] = {
      {"the send outlasts the bound", "latency_us=5000000;", false},
      {"a fetch outlasts the time left", "latency_us=200000,busy=1000;", true},
      {"each fetch fails slowly", "latency_us=40000,busy=1000;", true},
  };
  constexpr int kBoundMs = 300;
  g_ExchangeTimeoutMs = kBoundMs;
  g_PollIntervalMs = 20;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Bus(row.config));
    m_vllist[0].hDevice = OpenDirectly(0);
    m_vllist[1].hDevice = OpenDirectly(1);
    ASSERT_NE(m_vllist[0].hDevice, nullptr);
    ASSERT_NE(m_vllist[1].hDevice, nullptr);

    Bytes request = Report({0x46});
    Bytes response(VL_REPORT_SIZE, kUntouched);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(CommandReport(0, request.data(), response.data()), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response, Bytes(VL_REPORT_SIZE, kUntouched));

    const auto sent = vtoken::Transfers();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].requesttype, kSetReportType);
    EXPECT_EQ(OfType(kGetReportType).empty(), !row.fetched);
    EXPECT_LT(OfType(kGetReportType).size(), 40u);
    int left = kBoundMs;
    for (const auto &t : sent) {
      EXPECT_GT(t.timeout, 0) << "a zero timeout would wait for ever";
      EXPECT_LE(t.timeout, left);
      left = t.timeout;
    }
    // The bound with slack for a loaded machine; without it the send alone
    // would take 5 s, or 40 fetches would.
    EXPECT_LT(took, std::chrono::milliseconds(kBoundMs + 2000));

    ExpectLockFree();
    unsigned char pid[4] = {};
    EXPECT_EQ(VL_GetPID(1, pid), VL_OK) << "the next exchange, with a sound token";
    EXPECT_EQ(Bytes(pid, pid + 4), Bytes(kDefaultPid, kDefaultPid + 4));
    for (int i : {0, 1}) {
      usb_close(m_vllist[i].hDevice);
      m_vllist[i].hDevice = nullptr;
    }
  }
}

TEST_F(Hid, ExchangeNeedsAnOpenHandleAndNeverTouchesTheLockWithoutOne) {
  ASSERT_NO_FATAL_FAILURE(Bus(""));
  unsigned count = 0;
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  vtoken::ClearTransfers();
  // Were the lock taken for these, they would answer the lock timeout.
  const int set = SemSet();
  ASSERT_GE(set, 0);
  ASSERT_TRUE(Hold(set, 10000));
  g_LockTimeoutMs = 50;
  for (int index : {0 /* recorded, not open */, 1, 31, 32, -1, 1000}) {
    Bytes request = Report({0x46});
    Bytes response(VL_REPORT_SIZE, kUntouched);
    EXPECT_EQ(CommandReport(index, request.data(), response.data()), VL_ERR_DEVICE) << index;
    EXPECT_EQ(response, Bytes(VL_REPORT_SIZE, kUntouched));
  }
  Release(set);
  EXPECT_TRUE(vtoken::Transfers().empty());
}

TEST_F(Hid, HeldLockTimesOutWithoutTouchingTheToken) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  const int set = SemSet();
  ASSERT_GE(set, 0);
  ASSERT_TRUE(Hold(set, 10000));
  g_LockTimeoutMs = 100;
  unsigned char pid[4];
  std::memset(pid, kUntouched, sizeof pid);
  const int r = VL_GetPID(0, pid);
  // Only a wrongly applied unlock could raise the value while the test holds it.
  const int held_value = semctl(set, 0, GETVAL);
  Release(set);
  EXPECT_EQ(r, VL_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(held_value, 0);
  EXPECT_EQ(Bytes(pid, pid + 4), Bytes(4, kUntouched));
  EXPECT_TRUE(vtoken::Transfers().empty());

  g_LockTimeoutMs = 60000;
  EXPECT_EQ(VL_GetPID(0, pid), VL_OK) << "the lock works again once released";
  ExpectLockFree();
}

void NoOp(int) {}

TEST_F(Hid, SignalWhileWaitingForTheLockKeepsWaiting) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  const int set = SemSet();
  ASSERT_GE(set, 0);
  ASSERT_TRUE(Hold(set, 10000));
  struct sigaction action = {}, old = {};
  action.sa_handler = NoOp;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  std::atomic<bool> released{false};
  const pthread_t waiter = pthread_self();
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    released = true;
    Release(set);
  });
  unsigned char pid[4] = {};
  const int r = VL_GetPID(0, pid);
  const bool released_before_return = released;
  holder.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(r, VL_OK);
  EXPECT_TRUE(released_before_return) << "the exchange ran before the holder let go";
  ExpectLockFree();
}

// The layer keeps the set it found. When that set is removed, and maybe made
// anew under the key, an exchange must obey what a fresh lookup finds. Played
// in a child with a private IPC namespace, so the machine's own set (shared
// with every other user of the library) is never removed.
TEST_F(Hid, RemovedLockSetIsLookedUpAgain) {
  ASSERT_GE(SemSet(), 0);
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  unsigned char pid[4];
  ASSERT_EQ(VL_GetPID(0, pid), VL_OK) << "the machine's set is found and kept";

  // Child outcomes as exit-status bits, since its own assertions would not
  // reach this test's report.
  constexpr int kNoNamespace = 0x40;
  constexpr int kGoneSetBlocked = 1;      // no set any more: runs unserialised
  constexpr int kNewSetIgnored = 2;       // a set made later must be found
  constexpr int kReplacedSetIgnored = 4;  // a set made after removal must be found
  constexpr int kWrongSetReleased = 8;    // the set taken is the one given back
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
      _exit(kNoNamespace);
    }
    g_LockTimeoutMs = 100;
    int status = 0;
    // The identifier kept from the parent names no set in this namespace.
    if (VL_GetPID(0, pid) != VL_OK) status |= kGoneSetBlocked;
    // Made held (a new set starts at 0).
    const int first = semget(VL_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (VL_GetPID(0, pid) != VL_ERR_LOCK_TIMEOUT) status |= kNewSetIgnored;
    semctl(first, 0, IPC_RMID);
    const int second = semget(VL_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (VL_GetPID(0, pid) != VL_ERR_LOCK_TIMEOUT) status |= kReplacedSetIgnored;
    semctl(second, 0, SETVAL, 1);
    if (VL_GetPID(0, pid) != VL_OK || semctl(second, 0, GETVAL) != 1) {
      status |= kWrongSetReleased;
    }
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int bits = WEXITSTATUS(status);
  if (bits == kNoNamespace) GTEST_SKIP() << "no private IPC namespace here";
  EXPECT_FALSE(bits & kGoneSetBlocked) << "an exchange waited on a set that is gone";
  EXPECT_FALSE(bits & kNewSetIgnored) << "a set made after the last lookup was not found";
  EXPECT_FALSE(bits & kReplacedSetIgnored) << "the removed set's identifier was kept";
  EXPECT_FALSE(bits & kWrongSetReleased) << "the lock was not given back to the set taken";
  ExpectLockFree();
}

// Within a request the lock wait ends with the request's time, however long
// the lock's own bound; an exchange that would start after that sends
// nothing, and a discovery run inside the request gets no fresh time.
TEST_F(Hid, RequestTimeBoundsTheLockWaitAndEveryLaterExchange) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  const int set = SemSet();
  ASSERT_GE(set, 0);
  ASSERT_TRUE(Hold(set, 10000));
  constexpr int kRequestMs = 200;
  g_RequestTimeoutMs = kRequestMs;
  unsigned char pid[4];
  VL_BeginRequest();
  const auto start = std::chrono::steady_clock::now();
  const int waited = VL_GetPID(0, pid);
  const auto took = std::chrono::steady_clock::now() - start;
  Release(set);
  const int late = VL_GetPID(0, pid);
  unsigned count = 99;
  const int found = VL_Find(kDefaultPid, &count);
  VL_EndRequest();

  EXPECT_EQ(waited, VL_ERR_LOCK_TIMEOUT);
  EXPECT_LT(took, std::chrono::milliseconds(kRequestMs + 2000)) << "the lock bound is 25 s";
  EXPECT_EQ(late, VL_ERR_TIMEOUT);
  EXPECT_EQ(found, VL_ERR_TIMEOUT) << "no token probed in a request whose time is spent";
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(vtoken::Transfers().empty());
  ExpectLockFree();

  // Outside the request every exchange has its own time again.
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  EXPECT_EQ(count, 1u);
}

// A lock held longer than an exchange may hold it is reported through the
// installed log, at most once per interval. A wait that only ran out of its
// request's time says nothing about the holder and is not reported.
TEST_F(Hid, LockHeldTooLongIsReportedAtMostOncePerInterval) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  std::vector<std::string> lines;
  int context_seen = 0;
  struct Sink {
    std::vector<std::string> *lines;
    int *context_seen;
  } sink{&lines, &context_seen};
  VL_SetLog(
      [](void *context, const char *line) {
        auto *s = static_cast<Sink *>(context);
        ++*s->context_seen;
        s->lines->push_back(line);
      },
      &sink);
  const int set = SemSet();
  ASSERT_GE(set, 0);
  ASSERT_TRUE(Hold(set, 10000));
  // Waits of the full bound are well above an exchange's time, the one cut
  // short by its request well below, even on a loaded machine.
  g_ExchangeTimeoutMs = 300;
  g_LockTimeoutMs = 400;
  unsigned char pid[4];

  g_LockReportIntervalMs = 0;
  EXPECT_EQ(VL_GetPID(0, pid), VL_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(lines.size(), 1u) << "the first wait that ran out is reported";

  g_LockReportIntervalMs = 60000;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(VL_GetPID(0, pid), VL_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(lines.size(), 1u) << "once a minute at most";

  g_LockReportIntervalMs = 0;
  g_RequestTimeoutMs = 20;  // below the time an exchange may hold the lock
  VL_BeginRequest();
  EXPECT_EQ(VL_GetPID(0, pid), VL_ERR_LOCK_TIMEOUT);
  VL_EndRequest();
  EXPECT_EQ(lines.size(), 1u) << "a short wait is no sign of a stuck holder";

  EXPECT_EQ(VL_GetPID(0, pid), VL_ERR_LOCK_TIMEOUT);
  Release(set);
  VL_SetLog(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u) << "reported again once the interval has passed";
  EXPECT_EQ(context_seen, 2);
  for (const std::string &line : lines) {
    EXPECT_NE(line.find("held too long"), std::string::npos) << line;
    EXPECT_NE(line.find("key 340"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  EXPECT_TRUE(vtoken::Transfers().empty());
  ExpectLockFree();
}

// ---- Command set ----------------------------------------------------------

struct CommandRow {
  const char *name;
  std::function<int(unsigned char *out)> run;
  Bytes request;   // as built, before the channel cipher
  int out_length;  // response bytes 4.. copied to the output
  bool in_clear;   // travels without the channel cipher
};

std::vector<CommandRow> CommandRows() {
  const unsigned char *d = Pattern().data();
  return {
      {"GenRandom", [](unsigned char *o) { return VL_GenRandom(0, o); }, Report({0x3A}), 16, false},
      {"MD5", [d](unsigned char *o) { return VL_MD5(0, 1, 3, d, o); },
       Report(Cat({0x40, 1, 3, 0}, d, 3)), 16, false},
      {"MD5 empty", [d](unsigned char *o) { return VL_MD5(0, 1, 0, d, o); },
       Report({0x40, 1, 0, 0}), 16, false},
      {"MD5 sixty", [d](unsigned char *o) { return VL_MD5(0, 1, 60, d, o); },
       Report(Cat({0x40, 1, 60, 0}, d, 60)), 16, false},
      {"Write", [d](unsigned char *) { return VL_Write(0, 0x1234, 3, d); },
       Report(Cat({0x3D, 3, 0x12, 0x34}, d, 3)), 0, false},
      {"Write empty", [d](unsigned char *) { return VL_Write(0, 0x00FF, 0, d); },
       Report({0x3D, 0, 0x00, 0xFF}), 0, false},
      {"Read sixty", [](unsigned char *o) { return VL_Read(0, 0x0102, 60, o); },
       Report({0x3C, 60, 0x01, 0x02}), 60, false},
      {"Read empty", [](unsigned char *o) { return VL_Read(0, 0x1234, 0, o); },
       Report({0x3C, 0, 0x12, 0x34}), 0, false},
      {"SetPID", [d](unsigned char *o) { return VL_SetPID(0, 51, d, o); },
       Report(Cat({0x45, 51, 0, 0}, d, 51)), 4, false},
      {"GetPID", [](unsigned char *o) { return VL_GetPID(0, o); }, Report({0x46}), 4, false},
      {"SetToken", [](unsigned char *) { return VL_SetToken(0, 3, 5, 1); },
       Report({0x44, 0x35, 0x80}), 0, false},
      {"SetToken flag 0", [](unsigned char *) { return VL_SetToken(0, 3, 5, 0); },
       Report({0x44, 0x35, 0x00}), 0, false},
      // High nibble of the first value dropped, second value not masked, flag 2 is not 1.
      {"SetToken raw", [](unsigned char *) { return VL_SetToken(0, 0xF3, 0x25, 2); },
       Report({0x44, 0x35, 0x00}), 0, false},
      {"SetUserPIN", [](unsigned char *) { return VL_SetUserPIN(0, kUserPin); },
       Report(Cat({0x3F, 0, 0, 0}, kUserPin, 8)), 0, false},
      {"VerifyPIN SO", [](unsigned char *) { return VL_VerifyPIN(0, 1, kSoPin); },
       Report(Cat({0x41, 1, 0, 0}, kSoPin, 8)), 0, false},
      {"GetHSN", [](unsigned char *o) { return VL_GetHSN(0, o); }, Report({0x43}), 8, false},
      {"LogOff", [](unsigned char *) { return VL_LogOff(0, 0); }, Report({0x42, 0}), 0, false},
      {"LogOff end", [](unsigned char *) { return VL_LogOff(0, 7); }, Report({0x42, 1}), 0, true},
      {"SetKeyEx kind 0", [d](unsigned char *) { return VL_SetKeyEx(0, 0, 2, d); },
       Report(Cat({0x3E, 2, 0, 0}, d, 32)), 0, false},
      {"SetKeyEx kind 1", [d](unsigned char *) { return VL_SetKeyEx(0, 1, 8, d); },
       Report(Cat({0x3E, 8, 1, 0}, d, 16)), 0, false},
  };
}

TEST_F(Hid, EveryCommandSendsItsRequestAndCopiesOnlyItsReturnedBytes) {
  for (const CommandRow &row : CommandRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
    // Both PINs verified and a key in slot 1, so every command succeeds.
    ASSERT_EQ(VL_VerifyPIN(0, 0, kUserPin), VL_OK);
    ASSERT_EQ(VL_VerifyPIN(0, 1, kSoPin), VL_OK);
    ASSERT_EQ(VL_SetKeyEx(0, 1, 1, Pattern().data()), VL_OK);
    vtoken::ClearTransfers();

    Bytes out(VL_REPORT_SIZE, kUntouched);
    ASSERT_EQ(row.run(out.data()), VL_OK);
    EXPECT_EQ(m_vllist[0].bIs340OrNot, row.in_clear ? 0 : 1);
    const auto sets = OfType(kSetReportType);
    const auto gets = OfType(kGetReportType);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(gets.size(), 1u);
    const unsigned char *key = row.in_clear ? nullptr : m_vllist[0].ChannelKey;
    EXPECT_EQ(Plain(sets[0], key), row.request);
    Bytes expected(VL_REPORT_SIZE, kUntouched);
    const Bytes response = Plain(gets[0], key);
    std::copy(response.begin() + 4, response.begin() + 4 + row.out_length, expected.begin());
    EXPECT_EQ(out, expected);
  }
}

TEST_F(Hid, FailedCommandsLeaveTheirOutputsUntouched) {
  struct Row {
    const char *name;
    const char *config;
    std::function<int(unsigned char *out)> run;
    int result;
  };
  const unsigned char *d = Pattern().data();
  const Row rows[] = {
      // Refused by the token: a response arrives, its status is not success.
      {"MD5 without PIN", "", [d](unsigned char *o) { return VL_MD5(0, 1, 3, d, o); }, 1},
      {"SetPID without PIN", "", [d](unsigned char *o) { return VL_SetPID(0, 3, d, o); }, 1},
      {"Read beyond storage", "", [](unsigned char *o) { return VL_Read(0, 6140, 8, o); }, 3},
      // The token is gone: the send fails.
      {"GenRandom", "unplug_after=3", [](unsigned char *o) { return VL_GenRandom(0, o); }, -ENODEV},
      {"GetPID", "unplug_after=3", [](unsigned char *o) { return VL_GetPID(0, o); }, -ENODEV},
      {"GetHSN", "unplug_after=3", [](unsigned char *o) { return VL_GetHSN(0, o); }, -ENODEV},
      {"Read", "unplug_after=3", [](unsigned char *o) { return VL_Read(0, 0, 60, o); }, -ENODEV},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(OpenFirst(row.config));
    Bytes out(VL_REPORT_SIZE, kUntouched);
    EXPECT_EQ(row.run(out.data()), row.result);
    EXPECT_EQ(out, Bytes(VL_REPORT_SIZE, kUntouched));
    EXPECT_EQ(OfType(kSetReportType).size(), 1u);
  }
}

TEST_F(Hid, RefusedArgumentsReachNoToken) {
  struct Row {
    const char *name;
    std::function<int()> run;
    int result;
  };
  static unsigned char out[VL_REPORT_SIZE];
  const unsigned char *d = Pattern().data();
  const Row rows[] = {
      {"GenRandom -1", [] { return VL_GenRandom(-1, out); }, 5},
      {"MD5 -1", [d] { return VL_MD5(-1, 1, 3, d, out); }, 5},
      {"Write -1", [d] { return VL_Write(-1, 0, 3, d); }, 5},
      {"Read -1", [] { return VL_Read(-1, 0, 3, out); }, 5},
      {"SetPID -1", [d] { return VL_SetPID(-1, 3, d, out); }, 5},
      {"GetPID -1", [] { return VL_GetPID(-1, out); }, 5},
      {"SetToken -1", [] { return VL_SetToken(-1, 1, 2, 1); }, 5},
      {"SetUserPIN -1", [] { return VL_SetUserPIN(-1, kUserPin); }, 5},
      {"VerifyPIN -1", [] { return VL_VerifyPIN(-1, 0, kUserPin); }, 5},
      {"GetHSN -1", [] { return VL_GetHSN(-1, out); }, 5},
      {"LogOff -1", [] { return VL_LogOff(-1, 1); }, 5},
      {"LogOff 32", [] { return VL_LogOff(MAX_DEVICE, 1); }, 5},
      {"SetKeyEx -1", [d] { return VL_SetKeyEx(-1, 0, 1, d); }, 5},
      {"GetSessionKey3 -1", [] { return VL_GetSessionKey3(-1, out); }, 5},
      {"SetKeyEx slot 0", [d] { return VL_SetKeyEx(0, 0, 0, d); }, 27},
      {"SetKeyEx slot 9", [d] { return VL_SetKeyEx(0, 1, 9, d); }, 26},
      {"MD5 61", [d] { return VL_MD5(0, 1, 61, d, out); }, 3},
      {"Write 61", [d] { return VL_Write(0, 0, 61, d); }, 3},
      {"Read 61", [] { return VL_Read(0, 0, 61, out); }, 3},
      {"SetPID 61", [d] { return VL_SetPID(0, 61, d, out); }, 3},
      {"MD5 negative", [d] { return VL_MD5(0, 1, -1, d, out); }, 3},
      {"Write negative", [d] { return VL_Write(0, 0, -1, d); }, 3},
      {"Read negative", [] { return VL_Read(0, 0, -60, out); }, 3},
      {"SetPID negative", [d] { return VL_SetPID(0, -1, d, out); }, 3},
      {"Write without data", [] { return VL_Write(0, 0, 1, nullptr); }, 3},
  };
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  for (const Row &row : rows) {
    std::memset(out, kUntouched, sizeof out);
    EXPECT_EQ(row.run(), row.result) << row.name;
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, kUntouched)) << row.name;
  }
  EXPECT_TRUE(vtoken::Transfers().empty());
  EXPECT_EQ(m_vllist[0].bIs340OrNot, 1) << "a refused end-flag log-off leaves the channel alone";
}

// ---- Discovery, opening, closing -----------------------------------------

TEST_F(Hid, FindRecordsMatchingTokensInScanOrder) {
  ASSERT_NO_FATAL_FAILURE(Bus("pid=11111111;pid=22222222;pid=11111111"));
  const unsigned char pid[4] = {0x11, 0x11, 0x11, 0x11};
  unsigned count = 99;
  ASSERT_EQ(VL_Find(pid, &count), VL_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(m_vlnum, 2);
  EXPECT_EQ(vtoken::OpenHandles(), 0);
  for (int index : {0, 1}) {
    const VL_DEVICE &e = m_vllist[index];
    EXPECT_EQ(Bytes(e.dwPID, e.dwPID + 4), Bytes(pid, pid + 4));
    EXPECT_EQ(e.hDevice, nullptr);
    EXPECT_EQ(e.wOpened, 0);
    EXPECT_EQ(e.bcdDevice, 0x0100);
    EXPECT_EQ(Bytes(e.ChannelKey, e.ChannelKey + 16), Bytes(e.SessionKey, e.SessionKey + 16));
    EXPECT_EQ(Bytes(e.ChannelKey + 16, e.ChannelKey + 24), Bytes(e.SessionKey, e.SessionKey + 8));
  }
  // Scan order: entries 0 and 1 are the first and the third token on the bus.
  for (auto [index, token] : {std::pair{0, 0}, std::pair{1, 2}}) {
    int handle = -7;
    ASSERT_EQ(VL_Open(index, &handle, pid), VL_OK);
    EXPECT_EQ(handle, index);
    unsigned char sn[8];
    ASSERT_EQ(VL_GetHSN(index, sn), VL_OK);
    const auto want = vtoken::Token(token)->serial();
    EXPECT_EQ(Bytes(sn, sn + 8), Bytes(want.begin(), want.end())) << index;
    // The unwrapped session key is the one the token drew.
    const auto session = vtoken::Token(token)->session_key();
    EXPECT_EQ(Bytes(m_vllist[index].SessionKey, m_vllist[index].SessionKey + 16),
              Bytes(session.begin(), session.end()));
  }
}

TEST_F(Hid, FindResults) {
  struct Row {
    const char *config;
    int result;
    unsigned count;
  };
  const Row rows[] = {
      {"pid=22222222;pid=33333333", VL_OK, 0},  // tokens, none with the PID
      {"unplug_after=0", 3, 0},                 // no token on the bus
      {"no_session_key", VL_OK, 1},
      {"pid=22222222;no_session_key", VL_OK, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.config);
    ASSERT_NO_FATAL_FAILURE(Bus(row.config));
    unsigned count = 99;
    EXPECT_EQ(VL_Find(kDefaultPid, &count), row.result);
    EXPECT_EQ(count, row.count);
    EXPECT_EQ(m_vlnum, static_cast<int>(row.count));
    EXPECT_EQ(vtoken::OpenHandles(), 0);
  }
}

// A discovery that runs out of time having recorded nothing cannot tell
// whether a token it did not reach carries the PID: it answers the timeout,
// not "not found". Tokens it did record keep their place and count.
TEST_F(Hid, FindThatRunsOutOfTimeSaysSo) {
  constexpr int kRequestMs = 300;
  // Slower than the whole request: its probe runs into the request's end.
  constexpr const char *kSlow = "latency_us=2000000";
  struct Row {
    const char *name;
    std::string config;
    int pause_ms;
    int result;
    unsigned count;
  };
  const Row rows[] = {
      {"no time left for any probe", "", kRequestMs + 100, VL_ERR_TIMEOUT, 0},
      {"the only token answers too late", kSlow, 0, VL_ERR_TIMEOUT, 0},
      {"a token without the PID, then one that answers too late",
       std::string("pid=22222222;") + kSlow, 0, VL_ERR_TIMEOUT, 0},
      {"a token recorded, then one that answers too late", std::string(";") + kSlow, 0,
       VL_ERR_TIMEOUT, 1},
      {"no token at all, time to spare", "unplug_after=0", 0, VL_ERR_PARAM, 0},
      {"tokens without the PID, time to spare", "pid=22222222", 0, VL_OK, 0},
  };
  g_RequestTimeoutMs = kRequestMs;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Bus(row.config.c_str()));
    g_FindPauseMs = row.pause_ms;
    unsigned count = 99;
    EXPECT_EQ(VL_Find(kDefaultPid, &count), row.result);
    EXPECT_EQ(count, row.count);
    EXPECT_EQ(m_vlnum, static_cast<int>(row.count));
    EXPECT_EQ(vtoken::OpenHandles(), 0);
    if (row.pause_ms > kRequestMs) {
      EXPECT_TRUE(vtoken::Transfers().empty()) << "no time to send anything";
    }
  }
  ExpectLockFree();
}

TEST_F(Hid, TokenWithoutSessionKeyIsSpokenToInClear) {
  ASSERT_NO_FATAL_FAILURE(Bus("no_session_key;"));
  unsigned count = 0;
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  ASSERT_EQ(count, 2u);
  const auto sets = OfType(kSetReportType);
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].bytes, Report({0xA0}));
  EXPECT_EQ(sets[1].bytes, Report({0x46}));
  EXPECT_EQ(sets[2].bytes, Report({0xA0}));
  EXPECT_NE(sets[3].bytes, Report({0x46})) << "the second token offered a key";
  EXPECT_EQ(Bytes(m_vllist[0].ChannelKey, m_vllist[0].ChannelKey + 24), Bytes(24, 0));
  EXPECT_EQ(Bytes(m_vllist[0].SessionKey, m_vllist[0].SessionKey + 16), Bytes(16, 0));

  // Each token keeps its own channel, whichever was opened last.
  int handle;
  for (int index : {1, 0, 1, 0}) {
    vtoken::ClearTransfers();
    ASSERT_EQ(VL_Open(index, &handle, kDefaultPid), VL_OK);
    EXPECT_EQ(m_vllist[0].bIs340OrNot, 0);
    EXPECT_EQ(m_vllist[index].bIs340OrNot, index);
  }
  EXPECT_EQ(OfType(kSetReportType).at(0).bytes, Report({0x46}));
}

TEST_F(Hid, EachTokenKeepsItsChannelWhateverIsDoneWithAnother) {
  struct Row {
    const char *name;
    const char *config;
    std::function<void()> other;  // done with token 1 while token 0 is open
  };
  const Row rows[] = {
      {"the other closes", ";",
       [] {
         int handle;
         ASSERT_EQ(VL_Open(1, &handle, kDefaultPid), VL_OK);
         ASSERT_EQ(VL_CloseHandle(1), VL_OK);
       }},
      {"a token without a session key opens", ";no_session_key",
       [] {
         int handle;
         ASSERT_EQ(VL_Open(1, &handle, kDefaultPid), VL_OK);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Bus(row.config));
    unsigned count = 0;
    ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
    ASSERT_EQ(count, 2u);
    int handle;
    ASSERT_EQ(VL_Open(0, &handle, kDefaultPid), VL_OK);
    ASSERT_EQ(VL_VerifyPIN(0, 0, kUserPin), VL_OK);
    ASSERT_NO_FATAL_FAILURE(row.other());

    // Replies are the token's own ...
    unsigned char sn[8];
    ASSERT_EQ(VL_GetHSN(0, sn), VL_OK);
    const auto serial = vtoken::Token(0)->serial();
    EXPECT_EQ(Bytes(sn, sn + 8), Bytes(serial.begin(), serial.end()));
    // ... and every byte written lands where it was written, nowhere else.
    const unsigned short kAddress = 100;
    ASSERT_EQ(VL_Write(0, kAddress, VL_REPORT_DATA, Pattern().data()), VL_OK);
    Bytes expected(vtoken::Token(0)->storage().size(), 0);
    std::copy(Pattern().begin(), Pattern().end(), expected.begin() + kAddress);
    const auto &storage = vtoken::Token(0)->storage();
    EXPECT_EQ(Bytes(storage.begin(), storage.end()), expected);
    const auto &untouched = vtoken::Token(1)->storage();
    EXPECT_EQ(Bytes(untouched.begin(), untouched.end()), Bytes(untouched.size(), 0));
    Bytes back(VL_REPORT_DATA, kUntouched);
    ASSERT_EQ(VL_Read(0, kAddress, VL_REPORT_DATA, back.data()), VL_OK);
    EXPECT_EQ(back, Pattern());
  }
}

TEST_F(Hid, FindClosesTokensOpenedBeforeWithAnEndingLogOffInClear) {
  ASSERT_NO_FATAL_FAILURE(Bus(";"));
  unsigned count = 0;
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  int handle;
  ASSERT_EQ(VL_Open(0, &handle, kDefaultPid), VL_OK);
  ASSERT_EQ(VL_Open(1, &handle, kDefaultPid), VL_OK);
  ASSERT_EQ(vtoken::OpenHandles(), 2);
  vtoken::ClearTransfers();

  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  const auto sets = OfType(kSetReportType);
  ASSERT_GE(sets.size(), 2u);
  for (int i : {0, 1}) {
    EXPECT_EQ(sets[i].token, i);
    EXPECT_EQ(sets[i].bytes, Report({0x42, 1})) << i;
  }
  EXPECT_EQ(vtoken::OpenHandles(), 0);
  EXPECT_EQ(vtoken::OpenCount(), vtoken::CloseCount());
  EXPECT_EQ(m_vllist[0].wOpened + m_vllist[1].wOpened, 0);
}

TEST_F(Hid, OpenAndCloseResults) {
  ASSERT_NO_FATAL_FAILURE(Bus(""));
  unsigned count = 0;
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  const unsigned char other[4] = {0x01, 0x23, 0xAB, 0xCE};
  struct Row {
    const char *name;
    int index;
    const unsigned char *pid;
    int result, handle;
  };
  const Row rows[] = {
      {"index = count", 1, kDefaultPid, 5, -7}, {"index 31", 31, kDefaultPid, 5, -7},
      {"negative", -1, kDefaultPid, 5, -7},     {"no PID", 0, nullptr, 5, -7},
      {"other PID", 0, other, 3, -7},           {"match", 0, kDefaultPid, 0, 0},
  };
  for (const Row &row : rows) {
    int handle = -7;
    EXPECT_EQ(VL_Open(row.index, &handle, row.pid), row.result) << row.name;
    EXPECT_EQ(handle, row.handle) << row.name;
  }
  EXPECT_EQ(m_vllist[0].wOpened, 1);

  vtoken::ClearTransfers();
  EXPECT_EQ(VL_CloseHandle(0), VL_OK);
  EXPECT_EQ(m_vllist[0].bIs340OrNot, 0);
  ASSERT_EQ(vtoken::Transfers().size(), 2u);
  EXPECT_EQ(vtoken::Transfers()[0].bytes, Report({0x42, 1}));
  EXPECT_EQ(m_vllist[0].wOpened, 0);
  EXPECT_EQ(m_vllist[0].hDevice, nullptr);

  vtoken::ClearTransfers();
  EXPECT_EQ(VL_CloseHandle(0), VL_ERR_HANDLE) << "closed already";
  EXPECT_EQ(VL_CloseHandle(5), VL_ERR_HANDLE) << "never opened";
  EXPECT_EQ(VL_CloseHandle(-1), VL_ERR_DEVICE);
  EXPECT_EQ(m_vllist[5].wOpened, 0);
  EXPECT_TRUE(vtoken::Transfers().empty());
  EXPECT_EQ(vtoken::OpenHandles(), 0);
}

// libusb 0.1 on Linux hands out a handle for a token whose device file is
// gone; its PID query fails on that handle (-EBADF), so the open answers 3 and
// the entry is left closed without a handle: the next command answers 5 and
// sends nothing, instead of failing on a dead handle marked open.
TEST_F(Hid, OpenOfAVanishedTokenAnswersThreeAndLeavesTheEntryClosed) {
  struct Row {
    const char *name;
    const char *config;
    bool opened_before;  // the entry was open when the token went
  };
  const Row rows[] = {
      {"found, then gone", "unplug_after=2", false},  // discovery takes two exchanges
      {"opened, then gone", "unplug_after=3", true},  // discovery and open take three
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.opened_before) {
      ASSERT_NO_FATAL_FAILURE(OpenFirst(row.config));
    } else {
      ASSERT_NO_FATAL_FAILURE(Bus(row.config));
      unsigned count = 0;
      ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
      ASSERT_EQ(count, 1u);
    }
    ASSERT_FALSE(vtoken::Present(0));
    vtoken::ClearTransfers();
    int handle = -7;
    EXPECT_EQ(VL_Open(0, &handle, kDefaultPid), VL_ERR_PARAM);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(m_vllist[0].wOpened, 0);
    EXPECT_EQ(m_vllist[0].hDevice, nullptr);
    EXPECT_EQ(vtoken::OpenHandles(), 0);
    EXPECT_EQ(vtoken::OpenCount(), vtoken::CloseCount());
    // The PID query went out on the handle and failed as on a closed descriptor.
    const auto sent = vtoken::Transfers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].requesttype, kSetReportType);
    EXPECT_EQ(sent[0].result, -EBADF);

    vtoken::ClearTransfers();
    unsigned char sn[8];
    EXPECT_EQ(VL_GetHSN(0, sn), VL_ERR_DEVICE);
    EXPECT_TRUE(vtoken::Transfers().empty());
  }
}

TEST_F(Hid, TokenWhosePidChangedFailsToOpenAndLeaksNoHandle) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  ASSERT_EQ(VL_VerifyPIN(0, 1, kSoPin), VL_OK);
  unsigned char fresh[4];
  ASSERT_EQ(VL_SetPID(0, 3, Pattern().data(), fresh), VL_OK);
  ASSERT_NE(Bytes(fresh, fresh + 4), Bytes(kDefaultPid, kDefaultPid + 4));

  ASSERT_EQ(VL_CloseHandle(0), VL_OK);

  int handle = -7;
  EXPECT_EQ(VL_Open(0, &handle, kDefaultPid), 3);
  EXPECT_EQ(handle, -7);
  EXPECT_EQ(m_vllist[0].wOpened, 0);
  unsigned count = 99;
  EXPECT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(vtoken::OpenHandles(), 0);
  EXPECT_EQ(vtoken::OpenCount(), vtoken::CloseCount());
}

TEST_F(Hid, OpeningAnOpenEntryAgainReplacesItsHandle) {
  ASSERT_NO_FATAL_FAILURE(OpenFirst(""));
  const int closed = vtoken::CloseCount();
  int handle = -7;
  ASSERT_EQ(VL_Open(0, &handle, kDefaultPid), VL_OK);
  EXPECT_EQ(vtoken::OpenHandles(), 1);
  EXPECT_EQ(vtoken::CloseCount(), closed + 1);
  EXPECT_EQ(VL_CloseHandle(0), VL_OK);
  EXPECT_EQ(vtoken::OpenHandles(), 0);
}

// A discovery is one request: its pause and its probes end within its time,
// and tokens it has no time left for are neither probed nor recorded.
TEST_F(Hid, FindOfSlowTokensEndsWithinItsTime) {
  ASSERT_NO_FATAL_FAILURE(Bus("latency_us=200000,busy=1;latency_us=200000,busy=1"));
  constexpr int kRequestMs = 500;
  g_RequestTimeoutMs = kRequestMs;
  g_ExchangeTimeoutMs = 400;
  g_PollIntervalMs = 20;
  g_FindPauseMs = 50;
  unsigned count = 99;
  const auto start = std::chrono::steady_clock::now();
  const int r = VL_Find(kDefaultPid, &count);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r, VL_ERR_TIMEOUT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m_vlnum, 0);
  EXPECT_EQ(VL_TokenId(0), 0u);
  // Without the bound: two exchanges of 620 ms for each token.
  EXPECT_LT(took, std::chrono::milliseconds(kRequestMs + 2000));
  const auto sent = vtoken::Transfers();
  ASSERT_FALSE(sent.empty());
  for (const auto &t : sent) {
    EXPECT_EQ(t.token, 0) << "the second token was probed";
    EXPECT_GT(t.timeout, 0);
    EXPECT_LE(t.timeout, kRequestMs);
  }
  EXPECT_EQ(vtoken::OpenHandles(), 0);
  ExpectLockFree();
}

// The token number of entry 0 across two discoveries: kept only while the
// index holds the same USB device (bus and device path) under the same PID.
TEST_F(Hid, FindKeepsATokenNumberOnlyForTheSameDeviceAndPid) {
  static const unsigned char kOther[4] = {0x11, 0x11, 0x11, 0x11};
  static unsigned char changed[4];
  struct Row {
    const char *name;
    const char *first;         // the bus at the first discovery (of the default PID)
    const char *second;        // the bus built anew for the second, or null: unchanged
    const unsigned char *pid;  // sought by the second
    std::function<void()> between;
    bool kept;
  };
  const Row rows[] = {
      {"the same token again", "", nullptr, kDefaultPid, nullptr, true},
      // The old usb_device is freed: only the copied paths can tell.
      {"the same device and PID after a new scan", "", "", kDefaultPid, nullptr, true},
      {"another token at the index", ";pid=11111111", nullptr, kOther, nullptr, false},
      {"the same PID on another device", "", "pid=22222222;", kDefaultPid, nullptr, false},
      {"the same device under a new PID", "", nullptr, changed,
       [] {
         int handle;
         ASSERT_EQ(VL_Open(0, &handle, kDefaultPid), VL_OK);
         ASSERT_EQ(VL_VerifyPIN(0, 1, kSoPin), VL_OK);
         ASSERT_EQ(VL_SetPID(0, 3, Pattern().data(), changed), VL_OK);
         ASSERT_EQ(VL_CloseHandle(0), VL_OK);
       },
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Bus(row.first));
    unsigned count = 0;
    ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
    ASSERT_EQ(count, 1u);
    const unsigned before = VL_TokenId(0);
    ASSERT_NE(before, 0u);
    if (row.between) {
      ASSERT_NO_FATAL_FAILURE(row.between());
    }
    if (row.second != nullptr) {
      ASSERT_TRUE(vtoken::Reset(row.second));
    }
    ASSERT_EQ(VL_Find(row.pid, &count), VL_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_NE(VL_TokenId(0), 0u);
    EXPECT_EQ(VL_TokenId(0) == before, row.kept);
  }
}

TEST_F(Hid, EntriesAFindDidNotRecordHoldNoToken) {
  ASSERT_NO_FATAL_FAILURE(Bus(";"));
  unsigned count = 0;
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  ASSERT_EQ(count, 2u);
  const unsigned second = VL_TokenId(1);
  EXPECT_NE(VL_TokenId(0), 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(VL_TokenId(0), second);

  ASSERT_TRUE(vtoken::Reset(""));
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  ASSERT_EQ(count, 1u);
  for (int index : {1, MAX_DEVICE - 1, MAX_DEVICE, -1}) EXPECT_EQ(VL_TokenId(index), 0u) << index;

  // Back at its place, the token is not taken for the one that stood there:
  // a handle opened on it before the gap stays void.
  ASSERT_TRUE(vtoken::Reset(";"));
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_NE(VL_TokenId(1), 0u);
  EXPECT_NE(VL_TokenId(1), second);
}

TEST_F(Hid, FindRecordsAtMostThirtyTwoTokensAndLeavesTheRestAlone) {
  ASSERT_NO_FATAL_FAILURE(Bus(std::string(MAX_DEVICE, ';').c_str()));  // 33 default tokens
  ASSERT_EQ(vtoken::TokenCount(), MAX_DEVICE + 1);
  unsigned count = 0;
  ASSERT_EQ(VL_Find(kDefaultPid, &count), VL_OK);
  EXPECT_EQ(count, static_cast<unsigned>(MAX_DEVICE));
  EXPECT_EQ(m_vlnum, MAX_DEVICE);
  EXPECT_EQ(vtoken::OpenCount(), MAX_DEVICE);
  EXPECT_EQ(vtoken::OpenHandles(), 0);
  for (const auto &t : vtoken::Transfers()) EXPECT_NE(t.token, MAX_DEVICE);
}

}  // namespace
