// A token whose device node the user may read but not write: what the host
// sees through libusb 0.1 when the udev rule is missing.
#include <gtest/gtest.h>
#include <usb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_reports.h"
#include "virtual_bus.h"
#include "virtual_token.h"

using namespace vtoken;
using namespace vtoken_test;

namespace {

TEST(NoAccessToken, IsListedAndOpensButEveryCallIsRefused) {
  ASSERT_TRUE(Reset("pid=00000001;pid=00000002,no_access"));
  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 2u);
  // Enumeration reads the descriptors the kernel keeps world-readable: the
  // token is there, with its identity and its own node name.
  EXPECT_EQ(devices[1]->descriptor.idVendor, 0x1209);
  EXPECT_EQ(devices[1]->descriptor.idProduct, 0x4C40);
  EXPECT_STREQ(devices[1]->filename, "002");
  EXPECT_STREQ(devices[1]->bus->dirname, "001");

  usb_dev_handle *h = usb_open(devices[1]);
  ASSERT_NE(h, nullptr) << "libusb 0.1 falls back to a read-only open";

  Report request = Request(kCmdGetPid);
  Report response{};
  const struct {
    const char *name;
    int result;
  } calls[] = {
      {"SET_REPORT",
       usb_control_msg(h, kSetType, kSetReport, kFeature0, 0,
                       reinterpret_cast<char *>(request.data()), kReportSize, kTimeout)},
      {"GET_REPORT",
       usb_control_msg(h, kGetType, kGetReport, kFeature0, 0,
                       reinterpret_cast<char *>(response.data()), kReportSize, kTimeout)},
      {"claim", usb_claim_interface(h, 0)},
      {"detach", usb_detach_kernel_driver_np(h, 0)},
      {"release", usb_release_interface(h, 0)},
  };
  for (const auto &c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, -EPERM);
  }
  EXPECT_NE(std::string(usb_strerror()).find(std::strerror(EPERM)), std::string::npos)
      << usb_strerror();
  // Nothing reached the firmware: no report was taken, none handed back.
  EXPECT_EQ(Hex(response.data(), 8), "0000000000000000");
  const auto wire = Transfers();
  ASSERT_EQ(wire.size(), 2u);
  for (const Transfer &t : wire) {
    EXPECT_EQ(t.token, 1);
    EXPECT_EQ(t.result, -EPERM);
    EXPECT_TRUE(t.bytes.empty());
  }
  EXPECT_EQ(usb_close(h), 0);

  // The other token on the bus answers as usual.
  usb_dev_handle *other = usb_open(devices[0]);
  ASSERT_NE(other, nullptr);
  Report pid = Request(kCmdGetPid);
  ASSERT_EQ(usb_control_msg(other, kSetType, kSetReport, kFeature0, 0,
                            reinterpret_cast<char *>(pid.data()), kReportSize, kTimeout),
            kReportSize);
  ASSERT_EQ(usb_control_msg(other, kGetType, kGetReport, kFeature0, 0,
                            reinterpret_cast<char *>(response.data()), kReportSize, kTimeout),
            kReportSize);
  EXPECT_EQ(Hex(response.data(), 8), "8C00000000000001");
  usb_close(other);
}

}  // namespace
