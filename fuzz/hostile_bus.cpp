/*
 * Replaces the libusb 0.1 calls with an in-memory bus whose devices, failures and transfer results
 * come from one byte stream. Start builds a linked device list from the front of the input; opens
 * then hand out handles, and each transfer takes its outcome from the next bytes. The lookup,
 * claim and transfer functions share g_bus, so Start has to run before them. Misuse by the host
 * aborts through Require or Fail, while a simulated device failure comes back as an ordinary
 * return value.
 */
#include "hostile_bus.h"

#include <usb.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "reply_check.h"

using fuzzcheck::Require;

namespace hostile {
namespace {
struct Device;
}  // namespace
}  // namespace hostile

// Defined at global scope because usb.h leaves this type incomplete there. device is a borrowed
// pointer into the same Bus; claimed counts successful claims not yet released, so two claims need
// two releases.
struct usb_dev_handle {
  hostile::Device *device;
  bool open;
  int claimed;
};

namespace hostile {
namespace {

// What a token reports in its device descriptor.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x4C40;
constexpr int kReportSize = 64;
constexpr int kMaxDevices = 40;  // beyond the host's table of 32

// The only two transfers a token answers: feature report 0 on interface 0.
constexpr int kSetReportType = 0x21;
constexpr int kGetReportType = 0xA1;
constexpr int kSetReport = 0x09;
constexpr int kGetReport = 0x01;
constexpr int kFeatureReport0 = 0x0300;

// Device flags, one byte per device at the start of the input.
constexpr uint8_t kWrongVendor = 0x01;
constexpr uint8_t kWrongProduct = 0x02;
constexpr uint8_t kNoProductString = 0x04;
// The open flags combine: 0x08 alone fails once and then recovers, 0x10 alone lets only the first
// open through, and 0x18 never opens.
constexpr uint8_t kFirstOpenFails = 0x08;
constexpr uint8_t kLaterOpensFail = 0x10;
constexpr uint8_t kClaimFails = 0x20;

// A SET_REPORT byte at or above this picks a fault from kSendFaults; a
// GET_REPORT byte at or above kGetFaultFrom picks one from kGetFaults.
constexpr uint8_t kSendFaultFrom = 0xF0;
// Picked by the byte modulo 8, so 0xF0 gives -EIO and 0xF7 gives 65. The last four entries are no
// errors but byte counts other than the 64 sent.
constexpr int kSendFaults[] = {-EIO, -ETIMEDOUT, -EPIPE, -ENODEV, 0, 1, 63, 65};
constexpr uint8_t kGetFaultFrom = 0xC0;
enum GetFault { kEio, kTimedOut, kPipe, kNoDevice, kAgain, kNothing, kShort, kOversized };
constexpr int kGetFaultCount = 8;
// A count above the buffer: no real bus returns it, so the host must not
// take a return value for the number of bytes it may read.
constexpr int kOversizedCount = 1000;

// opens counts attempts, failed ones included, which is how usb_open tells the first from the
// later ones.
struct Device {
  struct usb_device dev;
  uint8_t flags = 0;
  int opens = 0;
};

// Devices and handles are held by pointer so that a growing vector never moves them: the host and
// the device list keep their raw addresses.
struct Bus {
  struct usb_bus bus;
  std::vector<std::unique_ptr<Device>> devices;
  // Closed handles stay allocated: a later use of one is caught here by name
  // instead of as a stray read.
  std::vector<std::unique_ptr<usb_dev_handle>> handles;
  int polls = 0;
};

std::unique_ptr<Bus> g_bus;
// Borrowed, not copied: the input must stay valid for as long as Byte() is called.
const uint8_t *g_data = nullptr;
size_t g_left = 0;

// Compares addresses before touching a handle, so a null or foreign pointer is reported rather
// than dereferenced. Fail does not return, hence no result after the loop.
usb_dev_handle *Held(usb_dev_handle *h, const char *what) {
  for (auto &held : g_bus->handles) {
    if (held.get() == h && held->open) return h;
  }
  fuzzcheck::Fail(what, "a handle the host does not hold");
}

int FillAnswer(char *bytes, int count) {
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<char>(Byte());
  return count;
}

}  // namespace

void Start(const uint8_t *data, size_t size) {
  g_data = data;
  g_left = size;
  g_bus = std::make_unique<Bus>();
  std::memset(&g_bus->bus, 0, sizeof g_bus->bus);
  std::strcpy(g_bus->bus.dirname, "001");
  // Gives 0 to 40 devices: a byte of 40 gives 40, and 41 wraps to an empty bus.
  const int count = Byte() % (kMaxDevices + 1);
  struct usb_device *previous = nullptr;
  for (int i = 0; i < count; ++i) {
    auto d = std::make_unique<Device>();
    std::memset(&d->dev, 0, sizeof d->dev);
    d->flags = Byte();
    d->dev.bus = &g_bus->bus;
    d->dev.devnum = static_cast<uint8_t>(i + 1);
    d->dev.descriptor.idVendor = (d->flags & kWrongVendor) != 0 ? 0x1208 : kVendorId;
    d->dev.descriptor.idProduct = (d->flags & kWrongProduct) != 0 ? 0x4C41 : kProductId;
    // In a USB descriptor, string index 0 means that there is no such string.
    d->dev.descriptor.iProduct = (d->flags & kNoProductString) != 0 ? 0 : 1;
    d->dev.descriptor.bcdDevice = 0x0100;
    d->dev.prev = previous;
    if (previous != nullptr) {
      previous->next = &d->dev;
    } else {
      g_bus->bus.devices = &d->dev;
    }
    previous = &d->dev;
    g_bus->devices.push_back(std::move(d));
  }
}

// An exhausted input turns the bus benign: 0 lies below both fault thresholds, so sends succeed
// and polls return 64 zero bytes.
uint8_t Byte() {
  if (g_left == 0) return 0;
  --g_left;
  return *g_data++;
}

bool Exhausted() { return g_left == 0; }

int OpenHandles() {
  int n = 0;
  for (auto &h : g_bus->handles) n += h->open ? 1 : 0;
  return n;
}

int ClaimedInterfaces() {
  int n = 0;
  for (auto &h : g_bus->handles) n += h->claimed;
  return n;
}

// Covers transfers only; the codes for a failed claim, release or driver detach are deliberately
// not accepted. -EAGAIN is named separately because only a GET_REPORT yields it.
bool IsBusError(int code) {
  for (int fault : kSendFaults) {
    if (fault < 0 && code == fault) return true;
  }
  return code == -EIO || code == -ETIMEDOUT || code == -EPIPE || code == -ENODEV || code == -EAGAIN;
}

bool IsBusDevice(const void *dev) {
  for (auto &d : g_bus->devices) {
    if (&d->dev == dev) return true;
  }
  return false;
}

}  // namespace hostile

using hostile::g_bus;

extern "C" {

void usb_init(void) {}

int usb_find_busses(void) { return 1; }

int usb_find_devices(void) { return static_cast<int>(g_bus->devices.size()); }

struct usb_bus *usb_get_busses(void) {
  return &g_bus->bus;
}

usb_dev_handle *usb_open(struct usb_device *dev) {
  hostile::Device *device = nullptr;
  for (auto &d : g_bus->devices) {
    if (&d->dev == dev) device = d.get();
  }
  if (device == nullptr) fuzzcheck::Fail("usb_open", "a device the bus never listed");
  const bool fails = device->opens == 0 ? (device->flags & hostile::kFirstOpenFails) != 0
                                        : (device->flags & hostile::kLaterOpensFail) != 0;
  ++device->opens;
  // A failed open records no handle, so it cannot count as one left open.
  if (fails) return nullptr;
  g_bus->handles.push_back(std::make_unique<usb_dev_handle>(usb_dev_handle{device, true, 0}));
  return g_bus->handles.back().get();
}

int usb_close(usb_dev_handle *dev) {
  usb_dev_handle *h = hostile::Held(dev, "usb_close: closing twice or never opened");
  h->open = false;
  // Closing drops the claims too, otherwise ClaimedInterfaces would still count them on the
  // retained handle.
  h->claimed = 0;
  return 0;
}

int usb_claim_interface(usb_dev_handle *dev, int interface) {
  usb_dev_handle *h = hostile::Held(dev, "usb_claim_interface");
  Require(interface == 0, "claim of an interface a token does not have", "");
  if ((h->device->flags & hostile::kClaimFails) != 0) return -EBUSY;
  ++h->claimed;
  return 0;
}

int usb_release_interface(usb_dev_handle *dev, int interface) {
  usb_dev_handle *h = hostile::Held(dev, "usb_release_interface");
  Require(interface == 0, "release of an interface a token does not have", "");
  if (h->claimed == 0) return -ENOENT;
  --h->claimed;
  return 0;
}

int usb_detach_kernel_driver_np(usb_dev_handle *dev, int) {
  hostile::Held(dev, "usb_detach_kernel_driver_np");
  // The code Linux gives when no kernel driver is bound to the interface.
  return -ENODATA;
}

// Validates the request before consuming input, then takes one byte to choose the outcome. A
// SET_REPORT's payload is never looked at, so answers do not depend on the command sent.
int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout) {
  hostile::Held(dev, "usb_control_msg");
  Require(value == hostile::kFeatureReport0 && index == 0 && size == hostile::kReportSize &&
              bytes != nullptr,
          "a transfer that is not a 64-byte feature report", "");
  // libusb reads a zero timeout as "wait for ever".
  Require(timeout > 0, "a transfer without a timeout", "");
  if (requesttype == hostile::kSetReportType && request == hostile::kSetReport) {
    // Each send starts a new poll budget, even one that then fails; the 41st GET_REPORT without
    // another send aborts the run.
    g_bus->polls = 0;
    const uint8_t choice = hostile::Byte();
    if (choice < hostile::kSendFaultFrom) return hostile::kReportSize;
    return hostile::kSendFaults[choice % (sizeof hostile::kSendFaults / sizeof(int))];
  }
  Require(requesttype == hostile::kGetReportType && request == hostile::kGetReport,
          "a control transfer that is neither SET_REPORT nor GET_REPORT", "");
  ++g_bus->polls;
  Require(g_bus->polls <= hostile::kMaxPollsPerRequest, "an exchange that does not end", "");
  const uint8_t choice = hostile::Byte();
  if (choice < hostile::kGetFaultFrom) return hostile::FillAnswer(bytes, hostile::kReportSize);
  // Fault bytes spread evenly over the eight cases: 0xC0 is 192, and 192 % 8 = 0 selects kEio,
  // while 0xC7 selects kOversized.
  switch (choice % hostile::kGetFaultCount) {
    case hostile::kEio:
      return -EIO;
    case hostile::kTimedOut:
      return -ETIMEDOUT;
    case hostile::kPipe:
      return -EPIPE;
    case hostile::kNoDevice:
      return -ENODEV;
    case hostile::kAgain:
      return -EAGAIN;
    case hostile::kNothing:
      return 0;
    case hostile::kShort:
      // One more byte sets the length, 0 to 63, ahead of the answer bytes; the rest of the buffer
      // keeps what the host had in it.
      return hostile::FillAnswer(bytes, hostile::Byte() % hostile::kReportSize);
    default:
      // Only the 64 bytes the buffer holds are written; just the returned count is false.
      hostile::FillAnswer(bytes, hostile::kReportSize);
      return hostile::kOversizedCount;
  }
}

}  // extern "C"
