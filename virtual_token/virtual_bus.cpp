// The libusb 0.1 API over a bus of virtual tokens. Every function checks the
// handle or device it is given against the bus's own tables before touching
// it, so a stale pointer from before a Reset or a double close gets an error
// code instead of undefined behaviour.
#include "virtual_bus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <usb.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "token_config.h"
#include "virtual_token.h"

// The bus list a program walks after usb_find_busses. A preloaded copy of this
// library defines it so that the executable's copy relocation binds here.
struct usb_bus *usb_busses = nullptr;

namespace vtoken {
namespace bus_detail {

// What a token reports in its device descriptor.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x4C40;
constexpr uint16_t kBcdDevice = 0x0100;
constexpr uint8_t kProductStringIndex = 1;
constexpr uint8_t kSerialStringIndex = 2;
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr const char *kProductName = "VL40 virtual token";
constexpr const char *kKernelDriver = "usbhid";
constexpr int kInterface = 0;
constexpr int kConfiguration = 1;
constexpr uint8_t kInterruptInEndpoint = 0x81;

// Feature-report transfers, the only control transfers a token answers.
constexpr int kSetReportType = 0x21;  // host to device, class, interface
constexpr int kGetReportType = 0xA1;  // device to host, class, interface
constexpr int kSetReport = 0x09;
constexpr int kGetReport = 0x01;
constexpr int kFeatureReport0 = 0x0300;  // report type feature, report ID 0

// Only tests that link the bus read its record of transfers; under a preloaded
// service nobody does, and a record there would only grow the service's memory.
#ifndef VL40_VTOKEN_RECORD_LIMIT
#define VL40_VTOKEN_RECORD_LIMIT (1u << 16)
#endif
constexpr size_t kMaxRecorded = VL40_VTOKEN_RECORD_LIMIT;

// An exclusive flock on PATH.lock, a side file of the state file: the state
// file itself is replaced by rename on every write, so a lock on it would stay
// with the old inode and the next process would lock the new one unhindered.
// The side file is never removed, since a lock on an unlinked file guards
// nothing against a process that creates a new one.
class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
  // Only a close lets go: flock(LOCK_UN) would also drop the lock of a parent
  // whose descriptor a forked child inherited.
  ~StateLock() { Release(); }

  void Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // False with *error when the lock file cannot be opened or another holder
  // has it (another process, or another token of this bus naming the same
  // file by another path).
  bool Take(const std::string &state, std::string *error) {
    const std::string path = state + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      *error = "cannot open lock file '" + path + "': " + std::strerror(errno);
      return false;
    }
    int r;
    do {
      r = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    const int e = errno;
    Release();
    *error = e == EWOULDBLOCK
                 ? "state file '" + state + "' is in use: another token holds '" + path + "'"
                 : "cannot lock '" + path + "': " + std::strerror(e);
    return false;
  }

 private:
  int m_fd = -1;
};

struct Device {
  struct usb_device dev {};
  usb_config_descriptor config{};
  usb_interface interface {};
  usb_interface_descriptor altsetting{};
  usb_endpoint_descriptor endpoint{};
  std::unique_ptr<VirtualToken> token;
  int position = 0;
  bool gone = false;    // unplugged: no transfers, no open, not enumerated
  bool listed = false;  // linked into the bus's device list
  bool driver_attached = true;
  bool awaiting_get = false;  // a SET_REPORT has not had its response fetched yet
  int busy_left = 0;
  long exchanges = 0;
  VirtualToken::Report last_response{};
  usb_dev_handle *claimed_by = nullptr;
  StateLock state_lock;  // held while the bus holds this token, when it keeps a state file
};

}  // namespace bus_detail
}  // namespace vtoken

struct usb_dev_handle {
  vtoken::bus_detail::Device *device;
  // Handed out for a device that could not be opened: libusb 0.1 on Linux
  // returns a handle without a file descriptor then, and every call on it
  // fails as a call on a closed descriptor does.
  bool no_descriptor;
};

namespace vtoken {
namespace bus_detail {
namespace {

struct Bus {
  usb_bus bus{};
  bool bus_listed = false;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::unique_ptr<usb_dev_handle>> handles;
  std::deque<Transfer> transfers;
  int opens = 0;
  int closes = 0;
  int rejected = 0;
};

std::mutex g_mutex;
std::unique_ptr<Bus> g_bus;      // guarded by g_mutex
int g_send_count = kReportSize;  // what SET_REPORTs report; guarded by g_mutex
char g_error[256] = "";          // what usb_strerror returns

void SetError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void SetError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error, sizeof g_error, format, args);
  va_end(args);
}

void FillDescriptors(Device *d) {
  usb_device_descriptor &desc = d->dev.descriptor;
  desc.bLength = USB_DT_DEVICE_SIZE;
  desc.bDescriptorType = USB_DT_DEVICE;
  desc.bcdUSB = 0x0110;
  desc.bMaxPacketSize0 = 64;
  desc.idVendor = kVendorId;
  desc.idProduct = kProductId;
  desc.bcdDevice = kBcdDevice;
  desc.iProduct = kProductStringIndex;
  desc.iSerialNumber = kSerialStringIndex;
  desc.bNumConfigurations = 1;

  d->endpoint.bLength = USB_DT_ENDPOINT_SIZE;
  d->endpoint.bDescriptorType = USB_DT_ENDPOINT;
  d->endpoint.bEndpointAddress = kInterruptInEndpoint;
  d->endpoint.bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT;
  d->endpoint.wMaxPacketSize = 64;
  d->endpoint.bInterval = 10;

  d->altsetting.bLength = USB_DT_INTERFACE_SIZE;
  d->altsetting.bDescriptorType = USB_DT_INTERFACE;
  d->altsetting.bInterfaceNumber = kInterface;
  d->altsetting.bNumEndpoints = 1;
  d->altsetting.bInterfaceClass = USB_CLASS_HID;
  d->altsetting.endpoint = &d->endpoint;
  d->interface.altsetting = &d->altsetting;
  d->interface.num_altsetting = 1;

  d->config.bLength = USB_DT_CONFIG_SIZE;
  d->config.bDescriptorType = USB_DT_CONFIG;
  d->config.wTotalLength = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + USB_DT_ENDPOINT_SIZE;
  d->config.bNumInterfaces = 1;
  d->config.bConfigurationValue = kConfiguration;
  d->config.bmAttributes = 0x80;  // bus powered
  d->config.MaxPower = 50;        // 100 mA, in 2 mA units
  d->config.interface = &d->interface;
  d->dev.config = &d->config;
}

// Builds a new bus from a configuration text; the old bus, its devices and its
// handles are gone afterwards.
bool Build(const char *config) {
  // The old bus lets go of its state locks first, so that a bus built again
  // from the same configuration can take them. The old devices themselves
  // live until the new ones are allocated: a stale device pointer must never
  // match a new device at the same address.
  if (g_bus) {
    for (auto &d : g_bus->devices) d->state_lock.Release();
  }
  g_send_count = kReportSize;
  auto bus = std::make_unique<Bus>();
  std::snprintf(bus->bus.dirname, sizeof bus->bus.dirname, "001");
  bus->bus.location = 1;

  std::string error;
  CommKey comm_key{};
  std::vector<TokenConfig> configs;
  bool ok = ParseCommKey(std::getenv(kCommKeyVariable), &comm_key, &error) &&
            ParseTokenConfig(config, &configs, &error);
  for (size_t i = 0; ok && i < configs.size(); ++i) {
    configs[i].comm_key = comm_key;
    auto d = std::make_unique<Device>();
    d->token = std::make_unique<VirtualToken>(configs[i]);
    std::string state_error;
    // Locked before loading: no other holder can be halfway through a change.
    const bool locked =
        configs[i].state.empty() || d->state_lock.Take(configs[i].state, &state_error);
    if (!locked || !d->token->LoadState(&state_error)) {
      error =
          std::string(kConfigVariable) + ": token " + std::to_string(i + 1) + ": " + state_error;
      ok = false;
      break;
    }
    d->position = static_cast<int>(i);
    d->gone = configs[i].unplug_after == 0;
    d->dev.bus = &bus->bus;
    d->dev.devnum = static_cast<uint8_t>(i + 1);
    std::snprintf(d->dev.filename, sizeof d->dev.filename, "%03d", static_cast<int>(i + 1));
    FillDescriptors(d.get());
    bus->devices.push_back(std::move(d));
  }
  if (!ok) {
    bus->devices.clear();
    std::fprintf(stderr, "vl40 virtual token: %s; the bus holds no token\n", error.c_str());
  }
  g_bus = std::move(bus);
  usb_busses = nullptr;
  return ok;
}

void EnsureBus() {
  if (!g_bus) Build(std::getenv(kConfigVariable));
}

Device *FindDevice(const struct usb_device *dev) {
  if (!g_bus || dev == nullptr) return nullptr;
  for (auto &d : g_bus->devices) {
    if (&d->dev == dev) return d.get();
  }
  return nullptr;
}

usb_dev_handle *FindHandle(const usb_dev_handle *handle) {
  if (!g_bus || handle == nullptr) return nullptr;
  for (auto &h : g_bus->handles) {
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

// Common entry check of handle operations: 0 or a negative errno.
int CheckHandle(const usb_dev_handle *handle, const char *what) {
  const usb_dev_handle *h = FindHandle(handle);
  if (h == nullptr) {
    SetError("%s: invalid device handle", what);
    return -EBADF;
  }
  if (h->no_descriptor) {
    SetError("%s: %s", what, std::strerror(EBADF));
    return -EBADF;
  }
  // A node the user may read but not write (no_access): libusb 0.1 falls back
  // to a read-only descriptor, and the kernel refuses every usbdevfs request
  // on one with EPERM before it looks at the device.
  if (h->device->token->config().no_access) {
    SetError("%s: %s", what, std::strerror(EPERM));
    return -EPERM;
  }
  if (h->device->gone) {
    SetError("%s: %s", what, std::strerror(ENODEV));
    return -ENODEV;
  }
  return 0;
}

void Record(Transfer t) {
  if (kMaxRecorded == 0) return;
  g_bus->transfers.push_back(std::move(t));
  if (g_bus->transfers.size() > kMaxRecorded) g_bus->transfers.pop_front();
}

int Reject(const char *what) {
  ++g_bus->rejected;
  SetError("%s: %s", what, std::strerror(EPIPE));
  return -EPIPE;
}

int ControlTransfer(usb_dev_handle *handle, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout) {
  Transfer t{-1, requesttype, request, value, index, size, timeout, {}, 0};
  const usb_dev_handle *known = FindHandle(handle);
  if (known != nullptr) t.token = known->device->position;
  const int check = CheckHandle(handle, "error sending control message");
  if (check != 0) {
    t.result = check;
    Record(std::move(t));
    return check;
  }
  Device *d = handle->device;
  const long latency = d->token->config().latency_us;
  // Like a real device, a slow token cannot hold a transfer past its timeout:
  // the transfer then fails, and the token neither takes nor gives a report.
  const long bound_us = timeout > 0 ? timeout * 1000L : latency;
  if (latency > bound_us) {
    ::usleep(static_cast<useconds_t>(bound_us));
    SetError("error sending control message: %s", std::strerror(ETIMEDOUT));
    t.result = -ETIMEDOUT;
    Record(std::move(t));
    return -ETIMEDOUT;
  }
  if (latency > 0) ::usleep(static_cast<useconds_t>(latency));

  const bool common =
      value == kFeatureReport0 && index == kInterface && size == kReportSize && bytes != nullptr;
  if (common && requesttype == kSetReportType && request == kSetReport) {
    VirtualToken::Report in{};
    std::memcpy(in.data(), bytes, in.size());
    t.bytes.assign(in.begin(), in.end());
    if (g_send_count == kReportSize) {
      d->last_response = d->token->Process(in);
      d->awaiting_get = true;
      d->busy_left = d->token->config().busy;
    } else if (g_send_count < 0) {
      // INT_MIN has no positive counterpart.
      const int error = g_send_count > INT_MIN ? -g_send_count : EIO;
      SetError("error sending control message: %s", std::strerror(error));
    }
    t.result = g_send_count;
  } else if (common && requesttype == kGetReportType && request == kGetReport) {
    if (d->awaiting_get && d->busy_left > 0) {
      --d->busy_left;
      SetError("error sending control message: %s", std::strerror(EAGAIN));
      t.result = -EAGAIN;
    } else {
      std::memcpy(bytes, d->last_response.data(), d->last_response.size());
      t.bytes.assign(d->last_response.begin(), d->last_response.end());
      t.result = kReportSize;
      if (d->awaiting_get) {
        d->awaiting_get = false;
        ++d->exchanges;
        const long after = d->token->config().unplug_after;
        if (after >= 0 && d->exchanges >= after) d->gone = true;
      }
    }
  } else {
    t.result = Reject("error sending control message");
  }
  const int result = t.result;
  Record(std::move(t));
  return result;
}

// Strings the token offers, by descriptor index; empty when it has none.
std::string StringFor(const Device *d, int index) {
  if (index == kProductStringIndex) return kProductName;
  if (index == kSerialStringIndex) {
    const auto sn = d->token->serial();
    return ToHex(sn.data(), sn.size());
  }
  return std::string();
}

// A string descriptor as the device sends it: UTF-16LE after a 2-byte header.
// Returns the bytes copied, or a negative errno.
int StringDescriptor(const Device *d, int index, int langid, unsigned char *buf, size_t buflen) {
  unsigned char desc[255];
  size_t length = 0;
  if (index == 0) {
    desc[2] = kLangEnglishUs & 0xFF;
    desc[3] = kLangEnglishUs >> 8;
    length = 4;
  } else {
    const std::string text = StringFor(d, index);
    if (text.empty() || langid != kLangEnglishUs) return -EPIPE;  // the device stalls
    // Our strings are short ASCII: one UTF-16 unit per character always fits.
    length = 2;
    for (char c : text) {
      desc[length++] = static_cast<unsigned char>(c);
      desc[length++] = 0;
    }
  }
  desc[0] = static_cast<unsigned char>(length);
  desc[1] = USB_DT_STRING;
  const size_t n = length < buflen ? length : buflen;
  std::memcpy(buf, desc, n);
  return static_cast<int>(n);
}

// Stalls every bulk and interrupt transfer: the token speaks through feature
// reports only, so a host that tries these is wrong and the count shows it.
int RejectDataTransfer(usb_dev_handle *handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(handle, "error submitting transfer");
  if (check != 0) return check;
  return Reject("error submitting transfer");
}

}  // namespace
}  // namespace bus_detail

using bus_detail::g_bus;
using bus_detail::g_mutex;

bool Reset(const char *config) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return bus_detail::Build(config);
}

void SetSendCount(int count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  bus_detail::g_send_count = count;
}

std::vector<Transfer> Transfers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_bus) return {};
  return std::vector<Transfer>(g_bus->transfers.begin(), g_bus->transfers.end());
}

void ClearTransfers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_bus) g_bus->transfers.clear();
}

int OpenCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bus ? g_bus->opens : 0;
}

int CloseCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bus ? g_bus->closes : 0;
}

int OpenHandles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bus ? static_cast<int>(g_bus->handles.size()) : 0;
}

int TokenCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bus ? static_cast<int>(g_bus->devices.size()) : 0;
}

VirtualToken *Token(int i) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_bus || i < 0 || i >= static_cast<int>(g_bus->devices.size())) return nullptr;
  return g_bus->devices[i]->token.get();
}

int RejectedTransfers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bus ? g_bus->rejected : 0;
}

bool Present(int i) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_bus || i < 0 || i >= static_cast<int>(g_bus->devices.size())) return false;
  return !g_bus->devices[i]->gone;
}

}  // namespace vtoken

using vtoken::bus_detail::CheckHandle;
using vtoken::bus_detail::Device;
using vtoken::bus_detail::FindDevice;
using vtoken::bus_detail::FindHandle;
using vtoken::bus_detail::g_bus;
using vtoken::bus_detail::g_mutex;
using vtoken::bus_detail::SetError;

void usb_init(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The device layer calls this before every discovery: the bus is read from
  // the setting once, so tokens keep their state across discoveries.
  vtoken::bus_detail::EnsureBus();
}

void usb_set_debug(int /*level*/) {}

int usb_find_busses(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  vtoken::bus_detail::EnsureBus();
  if (g_bus->bus_listed) return 0;
  g_bus->bus_listed = true;
  usb_busses = &g_bus->bus;
  return 1;
}

int usb_find_devices(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  vtoken::bus_detail::EnsureBus();
  if (!g_bus->bus_listed) return 0;
  int changes = 0;
  struct usb_device *previous = nullptr;
  g_bus->bus.devices = nullptr;
  // Unplugged devices leave the list but stay allocated until the bus is
  // rebuilt, so a handle or a device pointer kept by the host stays harmless.
  for (auto &d : g_bus->devices) {
    const bool present = !d->gone;
    if (present != d->listed) ++changes;
    d->listed = present;
    d->dev.next = nullptr;
    d->dev.prev = nullptr;
    if (!present) continue;
    d->dev.prev = previous;
    if (previous != nullptr) {
      previous->next = &d->dev;
    } else {
      g_bus->bus.devices = &d->dev;
    }
    previous = &d->dev;
  }
  return changes;
}

struct usb_bus *usb_get_busses(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return usb_busses;
}

usb_dev_handle *usb_open(struct usb_device *dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Device *d = FindDevice(dev);
  if (d == nullptr) {
    SetError("could not open device: %s", std::strerror(ENODEV));
    return nullptr;
  }
  // The device file of an unplugged device is gone: libusb reports the failed
  // open in usb_strerror and still hands out a handle.
  const bool no_descriptor = d->gone;
  if (no_descriptor) {
    SetError("failed to open /dev/bus/usb/%s/%s: %s", d->dev.bus->dirname, d->dev.filename,
             std::strerror(ENOENT));
  }
  g_bus->handles.push_back(std::make_unique<usb_dev_handle>(usb_dev_handle{d, no_descriptor}));
  ++g_bus->opens;
  return g_bus->handles.back().get();
}

int usb_close(usb_dev_handle *dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_bus) return -EBADF;
  ++g_bus->closes;
  for (auto it = g_bus->handles.begin(); it != g_bus->handles.end(); ++it) {
    if (it->get() != dev) continue;
    if ((*it)->device->claimed_by == dev) (*it)->device->claimed_by = nullptr;
    g_bus->handles.erase(it);
    return 0;
  }
  SetError("usb_close: invalid device handle");
  return -EBADF;
}

struct usb_device *usb_device(usb_dev_handle *dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  usb_dev_handle *h = FindHandle(dev);
  return h != nullptr ? &h->device->dev : nullptr;
}

int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_bus) return -EBADF;
  return vtoken::bus_detail::ControlTransfer(dev, requesttype, request, value, index, bytes, size,
                                             timeout);
}

int usb_claim_interface(usb_dev_handle *dev, int interface) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not claim interface");
  if (check != 0) return check;
  if (interface != vtoken::bus_detail::kInterface) {
    SetError("could not claim interface %d: %s", interface, std::strerror(EINVAL));
    return -EINVAL;
  }
  Device *d = dev->device;
  if (d->claimed_by != nullptr && d->claimed_by != dev) {
    SetError("could not claim interface %d: %s", interface, std::strerror(EBUSY));
    return -EBUSY;
  }
  d->claimed_by = dev;
  return 0;
}

int usb_release_interface(usb_dev_handle *dev, int interface) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const usb_dev_handle *h = FindHandle(dev);
  if (h != nullptr && h->device->claimed_by == dev && interface == vtoken::bus_detail::kInterface) {
    h->device->claimed_by = nullptr;
  }
  const int check = CheckHandle(dev, "could not release interface");
  if (check != 0) return check;
  if (interface != vtoken::bus_detail::kInterface) {
    SetError("could not release interface %d: %s", interface, std::strerror(EINVAL));
    return -EINVAL;
  }
  return 0;
}

int usb_detach_kernel_driver_np(usb_dev_handle *dev, int interface) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not detach kernel driver");
  if (check != 0) return check;
  if (interface != vtoken::bus_detail::kInterface) return -EINVAL;
  // The first detach succeeds; later ones find no driver, as on a real system.
  if (!dev->device->driver_attached) {
    SetError("could not detach kernel driver from interface %d: %s", interface,
             std::strerror(ENODATA));
    return -ENODATA;
  }
  dev->device->driver_attached = false;
  return 0;
}

int usb_get_driver_np(usb_dev_handle *dev, int interface, char *name, unsigned int namelen) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not get bound driver");
  if (check != 0) return check;
  if (interface != vtoken::bus_detail::kInterface || name == nullptr || namelen == 0) {
    return -EINVAL;
  }
  if (!dev->device->driver_attached) {
    SetError("could not get bound driver: %s", std::strerror(ENODATA));
    return -ENODATA;
  }
  std::snprintf(name, namelen, "%s", vtoken::bus_detail::kKernelDriver);
  return 0;
}

int usb_set_configuration(usb_dev_handle *dev, int configuration) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not set config");
  if (check != 0) return check;
  return configuration == vtoken::bus_detail::kConfiguration ? 0 : -EINVAL;
}

int usb_set_altinterface(usb_dev_handle *dev, int alternate) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not set alt intf");
  if (check != 0) return check;
  // As libusb: an alternate setting needs a claimed interface.
  if (dev->device->claimed_by != dev) return -EINVAL;
  return alternate == 0 ? 0 : -EINVAL;
}

int usb_resetep(usb_dev_handle *dev, unsigned int ep) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not reset ep");
  if (check != 0) return check;
  return ep == vtoken::bus_detail::kInterruptInEndpoint ? 0 : -EINVAL;
}

int usb_clear_halt(usb_dev_handle *dev, unsigned int ep) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not clear halt");
  if (check != 0) return check;
  return ep == vtoken::bus_detail::kInterruptInEndpoint ? 0 : -EINVAL;
}

int usb_reset(usb_dev_handle *dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CheckHandle(dev, "could not reset");
}

int usb_bulk_write(usb_dev_handle *dev, int, const char *, int, int) {
  return vtoken::bus_detail::RejectDataTransfer(dev);
}
int usb_bulk_read(usb_dev_handle *dev, int, char *, int, int) {
  return vtoken::bus_detail::RejectDataTransfer(dev);
}
int usb_interrupt_write(usb_dev_handle *dev, int, const char *, int, int) {
  return vtoken::bus_detail::RejectDataTransfer(dev);
}
int usb_interrupt_read(usb_dev_handle *dev, int, char *, int, int) {
  return vtoken::bus_detail::RejectDataTransfer(dev);
}

int usb_get_string(usb_dev_handle *dev, int index, int langid, char *buf, size_t buflen) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not get string");
  if (check != 0) return check;
  if (buf == nullptr) return -EINVAL;
  return vtoken::bus_detail::StringDescriptor(dev->device, index, langid,
                                              reinterpret_cast<unsigned char *>(buf), buflen);
}

int usb_get_string_simple(usb_dev_handle *dev, int index, char *buf, size_t buflen) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(dev, "could not get string");
  if (check != 0) return check;
  if (buf == nullptr || buflen == 0) return -EINVAL;
  const std::string text = vtoken::bus_detail::StringFor(dev->device, index);
  if (index == 0 || text.empty()) {
    SetError("could not get string descriptor: %s", std::strerror(EPIPE));
    return -EPIPE;
  }
  const size_t n = text.size() < buflen - 1 ? text.size() : buflen - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

int usb_get_descriptor(usb_dev_handle *udev, unsigned char type, unsigned char index, void *buf,
                       int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int check = CheckHandle(udev, "could not get descriptor");
  if (check != 0) return check;
  if (buf == nullptr || size < 0) return -EINVAL;
  const Device *d = udev->device;
  unsigned char desc[USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + USB_DT_ENDPOINT_SIZE];
  size_t length = 0;
  if (type == USB_DT_STRING) {
    return vtoken::bus_detail::StringDescriptor(d, index, vtoken::bus_detail::kLangEnglishUs,
                                                static_cast<unsigned char *>(buf),
                                                static_cast<size_t>(size));
  }
  if (type == USB_DT_DEVICE && index == 0) {
    static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE, "packed descriptor");
    std::memcpy(desc, &d->dev.descriptor, USB_DT_DEVICE_SIZE);  // little-endian host
    length = USB_DT_DEVICE_SIZE;
  } else if (type == USB_DT_CONFIG && index == 0) {
    const usb_config_descriptor &c = d->config;
    const usb_interface_descriptor &i = d->altsetting;
    const usb_endpoint_descriptor &e = d->endpoint;
    const unsigned char bytes[] = {c.bLength,
                                   c.bDescriptorType,
                                   static_cast<unsigned char>(c.wTotalLength & 0xFF),
                                   static_cast<unsigned char>(c.wTotalLength >> 8),
                                   c.bNumInterfaces,
                                   c.bConfigurationValue,
                                   c.iConfiguration,
                                   c.bmAttributes,
                                   c.MaxPower,
                                   i.bLength,
                                   i.bDescriptorType,
                                   i.bInterfaceNumber,
                                   i.bAlternateSetting,
                                   i.bNumEndpoints,
                                   i.bInterfaceClass,
                                   i.bInterfaceSubClass,
                                   i.bInterfaceProtocol,
                                   i.iInterface,
                                   e.bLength,
                                   e.bDescriptorType,
                                   e.bEndpointAddress,
                                   e.bmAttributes,
                                   static_cast<unsigned char>(e.wMaxPacketSize & 0xFF),
                                   static_cast<unsigned char>(e.wMaxPacketSize >> 8),
                                   e.bInterval};
    static_assert(sizeof bytes == sizeof desc, "descriptor size");
    std::memcpy(desc, bytes, sizeof bytes);
    length = sizeof bytes;
  } else {
    return -EPIPE;
  }
  const size_t n = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size);
  std::memcpy(buf, desc, n);
  return static_cast<int>(n);
}

int usb_get_descriptor_by_endpoint(usb_dev_handle *udev, int ep, unsigned char type,
                                   unsigned char index, void *buf, int size) {
  if (ep != 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int check = CheckHandle(udev, "could not get descriptor");
    return check != 0 ? check : -EPIPE;
  }
  return usb_get_descriptor(udev, type, index, buf, size);
}

char *usb_strerror(void) { return vtoken::bus_detail::g_error; }
