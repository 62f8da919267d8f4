// The libusb 0.1 bus over virtual tokens, driven as a device layer drives it.
#include "virtual_bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "desen.h"
#include "test_reports.h"
#include "virtual_token.h"

using namespace vtoken;
using namespace vtoken_test;

namespace {

int Set(usb_dev_handle *h, Report r) {
  return usb_control_msg(h, kSetType, kSetReport, kFeature0, 0, reinterpret_cast<char *>(r.data()),
                         kReportSize, kTimeout);
}

int Get(usb_dev_handle *h, Report *r) {
  return usb_control_msg(h, kGetType, kGetReport, kFeature0, 0, reinterpret_cast<char *>(r->data()),
                         kReportSize, kTimeout);
}

Report Exchange(usb_dev_handle *h, const Report &request) {
  Report r{};
  EXPECT_EQ(Set(h, request), kReportSize);
  EXPECT_EQ(Get(h, &r), kReportSize);
  return r;
}

class BusTest : public testing::Test {
 protected:
  // Every test starts from one default token unless it resets the bus itself.
  void SetUp() override { ASSERT_TRUE(Reset(nullptr)); }
  usb_dev_handle *OpenFirst() {
    const auto devices = Enumerate();
    if (devices.empty()) return nullptr;
    return usb_open(devices[0]);
  }
};

TEST_F(BusTest, EnumeratesConfiguredTokensWithTheirIdentity) {
  ASSERT_TRUE(Reset(";pid=00000002;"));
  EXPECT_EQ(usb_get_busses(), nullptr);  // nothing is listed before the first scan
  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(usb_busses, usb_get_busses());
  EXPECT_EQ(usb_find_busses(), 0);
  EXPECT_EQ(usb_find_devices(), 0);  // nothing changed since the last scan
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    const struct usb_device *d = devices[i];
    EXPECT_EQ(d->descriptor.idVendor, 0x1209);
    EXPECT_EQ(d->descriptor.idProduct, 0x4C40);
    EXPECT_EQ(d->descriptor.bcdDevice, 0x0100);
    EXPECT_NE(d->descriptor.iProduct, 0);
    EXPECT_EQ(d->bus, usb_get_busses());
    ASSERT_NE(d->config, nullptr);
    EXPECT_EQ(d->config->interface->altsetting->bInterfaceNumber, 0);
    EXPECT_EQ(d->config->interface->altsetting->bInterfaceClass, USB_CLASS_HID);
  }
  EXPECT_STRNE(devices[0]->filename, devices[1]->filename);

  usb_dev_handle *h = usb_open(devices[2]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(usb_device(h), devices[2]);
  char text[64];
  EXPECT_GT(usb_get_string_simple(h, devices[2]->descriptor.iProduct, text, sizeof text), 0);
  ASSERT_GT(usb_get_string_simple(h, devices[2]->descriptor.iSerialNumber, text, sizeof text), 0);
  EXPECT_STREQ(text, "5654303030303033");
  char small[4];
  EXPECT_EQ(usb_get_string_simple(h, devices[2]->descriptor.iSerialNumber, small, sizeof small), 3);
  EXPECT_STREQ(small, "565");
  unsigned char desc[USB_DT_DEVICE_SIZE];
  ASSERT_EQ(usb_get_descriptor(h, USB_DT_DEVICE, 0, desc, sizeof desc), USB_DT_DEVICE_SIZE);
  EXPECT_EQ(desc[8] | desc[9] << 8, 0x1209);
  EXPECT_EQ(usb_close(h), 0);
}

TEST_F(BusTest, MalformedSettingGivesABusWithoutTokens) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Reset("pid=1"));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Enumerate().empty());
  EXPECT_NE(usb_get_busses(), nullptr);
}

TEST_F(BusTest, ExchangeIsRecordedAsItWentOnTheWire) {
  usb_dev_handle *h = OpenFirst();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(usb_detach_kernel_driver_np(h, 0), 0);
  EXPECT_EQ(usb_detach_kernel_driver_np(h, 0), -ENODATA);  // nothing left to detach
  ASSERT_EQ(usb_claim_interface(h, 0), 0);
  const Report request = Request(kCmdGetPid, 0, 0, 0, {0xEE});
  const Report response = Exchange(h, request);
  EXPECT_EQ(usb_release_interface(h, 0), 0);
  EXPECT_EQ(usb_close(h), 0);

  const std::vector<Transfer> t = Transfers();
  ASSERT_EQ(t.size(), 2u);
  const int expected[2][6] = {{kSetType, kSetReport, kFeature0, 0, kReportSize, kTimeout},
                              {kGetType, kGetReport, kFeature0, 0, kReportSize, kTimeout}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].token, 0);
    EXPECT_EQ(t[i].requesttype, expected[i][0]);
    EXPECT_EQ(t[i].request, expected[i][1]);
    EXPECT_EQ(t[i].value, expected[i][2]);
    EXPECT_EQ(t[i].index, expected[i][3]);
    EXPECT_EQ(t[i].size, expected[i][4]);
    EXPECT_EQ(t[i].timeout, expected[i][5]);
    EXPECT_EQ(t[i].result, kReportSize);
  }
  EXPECT_EQ(Hex(t[0].bytes.data(), t[0].bytes.size()), Hex(request.data(), 64));
  EXPECT_EQ(Hex(t[1].bytes.data(), t[1].bytes.size()), Hex(response.data(), 64));
  EXPECT_EQ(Hex(response.data(), 8), "8C0000000123ABCD");
  EXPECT_EQ(OpenCount(), 1);
  EXPECT_EQ(CloseCount(), 1);
  EXPECT_EQ(OpenHandles(), 0);
  EXPECT_EQ(RejectedTransfers(), 0);
  ClearTransfers();
  EXPECT_TRUE(Transfers().empty());
}

TEST_F(BusTest, WrongTransferParametersStallAndAreCounted) {
  usb_dev_handle *h = OpenFirst();
  ASSERT_NE(h, nullptr);
  const struct {
    const char *name;
    int type, request, value, index, size;
  } cases[] = {
      {"standard request type", 0x00, kSetReport, kFeature0, 0, 64},
      {"device recipient", 0x20, kSetReport, kFeature0, 0, 64},
      {"GET type with SET_REPORT", kGetType, kSetReport, kFeature0, 0, 64},
      {"SET type with GET_REPORT", kSetType, kGetReport, kFeature0, 0, 64},
      {"output report", kSetType, kSetReport, 0x0200, 0, 64},
      {"report ID 1", kGetType, kGetReport, 0x0301, 0, 64},
      {"interface 1", kSetType, kSetReport, kFeature0, 1, 64},
      {"short", kSetType, kSetReport, kFeature0, 0, 63},
      {"long", kGetType, kGetReport, kFeature0, 0, 65},
      {"negative length", kGetType, kGetReport, kFeature0, 0, -1},
  };
  // A verify request that would change the token if it were ever carried out.
  Report buffer = Request(kCmdVerifyPin, kUserPin, 0, 0, Repeat(0x99, 8));
  int rejected = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb_control_msg(h, c.type, c.request, c.value, c.index,
                              reinterpret_cast<char *>(buffer.data()), c.size, kTimeout),
              -EPIPE);
    EXPECT_EQ(RejectedTransfers(), ++rejected);
    EXPECT_EQ(Transfers().back().result, -EPIPE);
  }
  EXPECT_EQ(usb_control_msg(h, kSetType, kSetReport, kFeature0, 0, nullptr, 64, kTimeout), -EPIPE);
  EXPECT_EQ(usb_interrupt_read(h, 0x81, reinterpret_cast<char *>(buffer.data()), 64, 10), -EPIPE);
  EXPECT_EQ(usb_bulk_write(h, 0x01, reinterpret_cast<char *>(buffer.data()), 64, 10), -EPIPE);
  EXPECT_EQ(RejectedTransfers(), rejected + 3);
  EXPECT_EQ(Token(0)->tries_left(kUserPin), kDefaultTries);
  EXPECT_EQ(Token(0)->pin(kUserPin)[0], 0x11);  // the buffer was never read as a request
  usb_close(h);
}

TEST_F(BusTest, BusyTokenMakesTheHostPollAndRepeatsTheLastResponse) {
  ASSERT_TRUE(Reset("busy=2"));
  usb_dev_handle *h = OpenFirst();
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 2; ++round) {  // busy applies after every SET_REPORT
    SCOPED_TRACE(round);
    ASSERT_EQ(Set(h, Request(kCmdGetSerial)), kReportSize);
    Report r{};
    EXPECT_EQ(Get(h, &r), -EAGAIN);
    EXPECT_EQ(Get(h, &r), -EAGAIN);
    EXPECT_EQ(Hex(r.data(), 64), std::string(128, '0'));  // nothing delivered yet
    ASSERT_EQ(Get(h, &r), kReportSize);
    EXPECT_EQ(Hex(r.data(), 12), "8C0000005654303030303031");
    // No new SET_REPORT: the same response again, at once.
    Report again{};
    ASSERT_EQ(Get(h, &again), kReportSize);
    EXPECT_EQ(Hex(again.data(), 64), Hex(r.data(), 64));
  }
  usb_close(h);
}

TEST_F(BusTest, UnplugAfterCompleteExchanges) {
  ASSERT_TRUE(Reset("unplug_after=2;pid=00000002"));
  auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 2u);
  usb_dev_handle *h = usb_open(devices[0]);
  ASSERT_NE(h, nullptr);
  // A SET_REPORT without its GET_REPORT is no complete exchange.
  ASSERT_EQ(Set(h, Request(kCmdGetPid)), kReportSize);
  Exchange(h, Request(kCmdGetPid));
  EXPECT_TRUE(Present(0));
  Exchange(h, Request(kCmdGetPid));
  EXPECT_FALSE(Present(0));

  Report r{};
  EXPECT_EQ(Set(h, Request(kCmdGetPid)), -ENODEV);
  EXPECT_EQ(Get(h, &r), -ENODEV);
  EXPECT_EQ(usb_claim_interface(h, 0), -ENODEV);

  const auto now = Enumerate();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], devices[1]);
  // The open handle still reaches its device, which stays allocated until closed.
  ASSERT_EQ(usb_device(h), devices[0]);
  EXPECT_EQ(usb_device(h)->descriptor.idVendor, 0x1209);
  EXPECT_EQ(usb_close(h), 0);
  // The other token is unaffected.
  usb_dev_handle *other = usb_open(devices[1]);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Hex(Exchange(other, Request(kCmdGetPid)).data(), 8), "8C00000000000002");
  usb_close(other);
}

// As libusb 0.1 on Linux: opening an unplugged device still gives a handle,
// and every call on it fails as on a closed descriptor, never as -ENODEV.
TEST_F(BusTest, OpenOfAnUnpluggedDeviceGivesAHandleThatFailsEveryCall) {
  ASSERT_TRUE(Reset("unplug_after=1"));
  usb_dev_handle *live = OpenFirst();
  ASSERT_NE(live, nullptr);
  struct usb_device *device = usb_device(live);
  Exchange(live, Request(kCmdGetPid));
  ASSERT_FALSE(Present(0));
  ASSERT_EQ(usb_close(live), 0);

  usb_dev_handle *h = usb_open(device);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(std::string(usb_strerror()).find("failed to open"), std::string::npos)
      << usb_strerror();
  EXPECT_EQ(OpenHandles(), 1);
  ClearTransfers();
  char name[32];
  char text[32];
  unsigned char desc[32];
  Report r{};
  struct Row {
    const char *name;
    std::function<int()> call;
  };
  const Row rows[] = {
      {"set report", [&] { return Set(h, Request(kCmdGetPid)); }},
      {"get report", [&] { return Get(h, &r); }},
      {"claim", [&] { return usb_claim_interface(h, 0); }},
      {"release", [&] { return usb_release_interface(h, 0); }},
      {"detach", [&] { return usb_detach_kernel_driver_np(h, 0); }},
      {"get driver", [&] { return usb_get_driver_np(h, 0, name, sizeof name); }},
      {"string", [&] { return usb_get_string_simple(h, 1, text, sizeof text); }},
      {"descriptor", [&] { return usb_get_descriptor(h, USB_DT_DEVICE, 0, desc, sizeof desc); }},
      {"interrupt read", [&] { return usb_interrupt_read(h, 0x81, text, 8, kTimeout); }},
  };
  for (const Row &row : rows) EXPECT_EQ(row.call(), -EBADF) << row.name;
  // Both report transfers are on the record, failed, and none reached the token.
  const auto sent = Transfers();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto &t : sent) {
    EXPECT_EQ(t.token, 0);
    EXPECT_EQ(t.result, -EBADF);
  }
  EXPECT_EQ(RejectedTransfers(), 0);
  EXPECT_EQ(usb_close(h), 0);
  EXPECT_EQ(OpenHandles(), 0);
  EXPECT_EQ(OpenCount(), CloseCount());
}

TEST_F(BusTest, StaleAndUnknownHandlesGetErrors) {
  usb_dev_handle *h = OpenFirst();
  usb_dev_handle *second = OpenFirst();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OpenHandles(), 2);
  EXPECT_EQ(usb_claim_interface(h, 0), 0);
  EXPECT_EQ(usb_claim_interface(second, 0), -EBUSY);
  EXPECT_EQ(usb_claim_interface(h, 1), -EINVAL);
  EXPECT_EQ(usb_close(second), 0);
  EXPECT_LT(usb_close(second), 0);  // twice
  EXPECT_LT(usb_close(nullptr), 0);
  int not_a_handle = 0;
  EXPECT_LT(usb_close(reinterpret_cast<usb_dev_handle *>(&not_a_handle)), 0);
  EXPECT_EQ(CloseCount(), 4);
  EXPECT_EQ(OpenHandles(), 1);

  struct usb_device *dev = usb_device(h);
  ASSERT_TRUE(Reset(nullptr));
  // Everything from the old bus is refused, nothing is dereferenced.
  EXPECT_LT(Set(h, Request(kCmdGetPid)), 0);
  EXPECT_EQ(Transfers().back().token, -1);
  EXPECT_LT(usb_claim_interface(h, 0), 0);
  EXPECT_EQ(usb_device(h), nullptr);
  EXPECT_EQ(usb_open(dev), nullptr);
  EXPECT_EQ(usb_open(nullptr), nullptr);
  EXPECT_LT(usb_close(h), 0);
  EXPECT_EQ(OpenCount(), 0);
  EXPECT_EQ(OpenHandles(), 0);
}

TEST_F(BusTest, ChannelOutlivesCloseAndOpen) {
  usb_dev_handle *h = OpenFirst();
  ASSERT_NE(h, nullptr);
  Report r = Exchange(h, Request(kCmdSessionKey));
  ASSERT_EQ(r[0], kStatusOk);
  unsigned char session[16];
  TDesDecrypt2(r.data() + 4, session, 16, kDefaultCommKey.data());
  unsigned char key[24];
  std::memcpy(key, session, 16);
  std::memcpy(key + 16, session, 8);
  EXPECT_EQ(usb_close(h), 0);

  h = OpenFirst();
  ASSERT_NE(h, nullptr);
  Report request = Request(kCmdGetPid);
  TDesEncrypt(request.data() + 1, request.data() + 1, 63, key);
  r = Exchange(h, request);
  TDesDecrypt(r.data() + 1, r.data() + 1, 63, key);
  EXPECT_EQ(Hex(r.data(), 8), "8C0000000123ABCD");
  // The log-off goes in clear and comes back in clear.
  EXPECT_EQ(Hex(Exchange(h, Request(kCmdLogOff, 1)).data(), 64), "8C" + std::string(126, '0'));
  EXPECT_TRUE(Token(0)->channel_on());
  usb_close(h);
}

TEST_F(BusTest, LatencyHoldsEveryTransfer) {
  ASSERT_TRUE(Reset("latency_us=20000"));
  usb_dev_handle *h = OpenFirst();
  ASSERT_NE(h, nullptr);
  const auto start = std::chrono::steady_clock::now();
  Exchange(h, Request(kCmdGetPid));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::microseconds(40000));
  usb_close(h);
}

class StateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "vtoken_state_" + std::to_string(getpid());
    std::remove(path_.c_str());
    config_ = "tries=5,state=" + path_;
  }
  void TearDown() override {
    Reset(nullptr);  // lets go of the lock before its file goes
    std::remove(path_.c_str());
    std::remove((path_ + ".lock").c_str());
    std::remove((path_ + ".tmp").c_str());
  }

  // Reset(config) in a forked child, as a second process would start; the
  // child reports whether it got its token, and what it said on stderr.
  struct Outcome {
    bool token;
    std::string said;
  };
  static Outcome ResetInChild(const std::string &config) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      dup2(out[1], STDERR_FILENO);
      const bool got = Reset(config.c_str()) && TokenCount() == 1;
      const bool none = !got && TokenCount() == 0;
      _exit(got ? 10 : none ? 20 : 1);
    }
    close(out[1]);
    Outcome o{false, ""};
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) o.said.append(buf, n);
    close(out[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 10 || code == 20) << "child exit " << code;
    o.token = code == 10;
    return o;
  }

  std::string path_;
  std::string config_;
};

TEST_F(StateFileTest, TokenRemembersAcrossReset) {
  ASSERT_TRUE(Reset(config_.c_str()));
  VirtualToken *t = Token(0);
  auto ok = [&](const Report &req) { ASSERT_EQ(t->Process(req)[0], kStatusOk); };
  ok(Request(kCmdVerifyPin, kSoPin, 0, 0, Repeat(0x22, 8)));
  ok(Request(kCmdSetPid, 4, 0, 0, Bytes("seed")));
  ok(Request(kCmdStoreKey, 3, 1, 0, Repeat(0x0b, 16)));
  ok(Request(kCmdSetUp, 0x12, 0x80));
  ok(Request(kCmdVerifyPin, kUserPin, 0, 0, Repeat(0x11, 8)));
  ok(Request(kCmdWriteStorage, 3, 0x17, 0xFD, {1, 2, 3}));
  ok(Request(kCmdSetUserPin, 0, 0, 0, FromHex("0102030405060708")));
  ASSERT_EQ(t->Process(Request(kCmdVerifyPin, kSoPin, 0, 0, Repeat(0x99, 8)))[0], kStatusWrongPin);
  EXPECT_EQ(access((path_ + ".tmp").c_str(), F_OK), -1);  // renamed into place
  EXPECT_EQ(t->state_write_failures(), 0);

  ASSERT_TRUE(Reset(config_.c_str()));
  t = Token(0);
  EXPECT_EQ(Hex(t->pid().data(), 4), "0346F7AC");
  EXPECT_EQ(t->key(3), std::string(16, '\x0b'));
  EXPECT_EQ(t->setup()[0], 0x12);
  EXPECT_EQ(t->setup()[1], 0x80);
  EXPECT_EQ(Hex(t->storage().data() + 0x17FD, 3), "010203");
  EXPECT_EQ(Hex(t->pin(kUserPin).data(), 8), "0102030405060708");
  EXPECT_EQ(t->tries_left(kSoPin), 4);
  EXPECT_EQ(t->tries_left(kUserPin), 5);
  EXPECT_FALSE(t->verified(kUserPin));  // a restart is a fresh session
  EXPECT_FALSE(t->verified(kSoPin));
}

TEST_F(StateFileTest, BrokenFileIsAnErrorNotADefault) {
  const char *contents[] = {"", "something else\n", "vl40-vtoken-state 1\npid 01234567\n",
                            "vl40-vtoken-state 1\npid 0123\nstorage 00\n"};
  for (const char *content : contents) {
    SCOPED_TRACE(content);
    std::ofstream(path_) << content;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Reset(config_.c_str()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("state file"), std::string::npos) << said;
    EXPECT_EQ(TokenCount(), 0);
  }
}

TEST_F(StateFileTest, UnwritableFileIsReportedAndTheTokenGoesOn) {
  ASSERT_TRUE(Reset(config_.c_str()));
  // A directory where the new state would be written: the write fails even for root.
  ASSERT_EQ(mkdir((path_ + ".tmp").c_str(), 0700), 0);
  VirtualToken *t = Token(0);
  testing::internal::CaptureStderr();
  const Report r = t->Process(Request(kCmdVerifyPin, kUserPin, 0, 0, Repeat(0x99, 8)));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write state file"),
            std::string::npos);
  EXPECT_EQ(r[0], kStatusWrongPin);
  EXPECT_EQ(t->state_write_failures(), 1);
}

TEST_F(StateFileTest, StateFileInUseIsAnErrorUntilItsHolderLetsGo) {
  ASSERT_TRUE(Reset(config_.c_str()));
  // A write renames a new file over the state: the lock must outlive that.
  ASSERT_EQ(Token(0)->Process(Request(kCmdVerifyPin, kUserPin, 0, 0, Repeat(0x99, 8)))[0],
            kStatusWrongPin);
  ASSERT_EQ(Token(0)->state_write_failures(), 0);

  const Outcome refused = ResetInChild(config_);
  EXPECT_FALSE(refused.token);
  EXPECT_NE(refused.said.find("in use"), std::string::npos) << refused.said;
  EXPECT_EQ(std::count(refused.said.begin(), refused.said.end(), '\n'), 1) << refused.said;
  EXPECT_EQ(Token(0)->tries_left(kUserPin), 4) << "the holder keeps its token";

  // One bus naming the same file by two paths holds it once.
  const std::string dir = testing::TempDir();
  const std::string twice = config_ + ";state=" + dir + "./" + path_.substr(dir.size());
  ASSERT_NE(twice.find("/./"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Reset(twice.c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("token 2: state file"), std::string::npos);
  EXPECT_EQ(TokenCount(), 0);

  // Reset let go of the lock: another process takes the token and its state.
  const Outcome taken = ResetInChild(config_);
  EXPECT_TRUE(taken.token) << taken.said;
  EXPECT_EQ(taken.said, "");
  ASSERT_TRUE(Reset(config_.c_str())) << "the child's exit let go of it again";
  EXPECT_EQ(Token(0)->tries_left(kUserPin), 4);
}

}  // namespace
