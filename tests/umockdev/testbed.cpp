// An emulated VL40 token for the real libusb 0.1: umockdev's testbed holds a
// device file per token under /dev/bus/usb/001 (the descriptors libusb reads
// from it while it enumerates) and answers the usbdevfs ioctls libusb issues
// with the same firmware model the virtual bus carries. Programs run under
// LD_PRELOAD=libumockdev-preload.so.0 with the UMOCKDEV_DIR this prints.
//
//   vl40_testbed [--log PATH] [--mode OCTAL]
//
// Tokens come from VL40_VTOKEN (the virtual bus's syntax; latency_us, busy and
// unplug_after act on the device as there), the communication key from
// VL40D_COMM_KEY. --mode sets the device files' permission bits. Once ready,
// one line "UMOCKDEV_DIR=<root>" goes to standard output; SIGTERM, SIGINT or
// the parent's end stop it and remove the testbed.
//
// The log (--log) has one line per opened device file, per ioctl and per close,
// of "name=value" fields: t (CLOCK_MONOTONIC, µs), pid (the client process, -1
// when unknown), client (one per open), token (0-based), op, and for control
// transfers type, req, value, index, len, result (-errno on failure) and data
// (the report as it went on the wire, hex).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib-unix.h>
#include <linux/usbdevice_fs.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "token_config.h"
#include "virtual_token.h"

namespace {

using Report = vtoken::VirtualToken::Report;

// What a token reports in its descriptors: the virtual bus's values.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x4C40;
constexpr uint16_t kBcdDevice = 0x0100;
constexpr uint8_t kProductStringIndex = 1;
constexpr uint8_t kSerialStringIndex = 2;
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr const char *kProductName = "VL40 virtual token";
constexpr const char *kKernelDriver = "usbhid";
constexpr const char *kUsbfsDriver = "usbfs";  // what the kernel names a claim through usbfs
constexpr uint8_t kInterface = 0;
constexpr uint16_t kHidReportDescriptorLength = 34;

// Control transfers: the feature reports a token answers, and descriptor reads.
constexpr int kSetReportType = 0x21;  // host to device, class, interface
constexpr int kGetReportType = 0xA1;  // device to host, class, interface
constexpr int kSetReport = 0x09;
constexpr int kGetReport = 0x01;
constexpr int kFeatureReport0 = 0x0300;
constexpr int kStandardDeviceIn = 0x80;
constexpr int kGetDescriptor = 0x06;
constexpr int kRecipientMask = 0x1F;
constexpr int kRecipientInterface = 0x01;
constexpr int kDescriptorDevice = 1;
constexpr int kDescriptorConfig = 2;
constexpr int kDescriptorString = 3;

constexpr const char *kBusDir = "/dev/bus/usb/001";
// umockdev's socket for a device lives at <root>/ioctl/<node>; a Unix socket
// path holds at most 107 characters.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr const char *kRootTemplate = "/umockdev.XXXXXX/ioctl";

// Who holds interface 0, as the kernel sees it.
enum class Owner { kKernelDriver, kNobody, kClient };

struct Token {
  std::unique_ptr<vtoken::VirtualToken> model;
  std::string node;  // as clients name it: /dev/bus/usb/001/NNN
  std::string file;  // the same under the testbed root
  int position = 0;
  int devnum = 0;
  bool gone = false;
  bool awaiting_get = false;
  int busy_left = 0;
  long exchanges = 0;
  Report last_response{};
  Owner owner = Owner::kKernelDriver;
  int owner_client = 0;
  int state_lock = -1;  // flock on STATE.lock, as the virtual bus takes it
};

struct Client {
  int id = 0;
  pid_t pid = -1;
  bool read_only = false;  // libusb fell back to O_RDONLY: the kernel refuses every ioctl
  Token *token = nullptr;
  bool closed = false;
};

struct Peer {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Everything below runs on umockdev's one worker thread, except the set-up
// before the first client and the teardown after the main loop ended.
std::vector<std::unique_ptr<Token>> g_tokens;
std::set<ino_t> g_known_sockets;
FILE *g_transfer_log = nullptr;
int g_next_client = 1;
const char *kClientKey = "vl40-client";

long long NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string Hex(const uint8_t *p, size_t n) { return vtoken::ToHex(p, n); }

void Log(const Client &c, const char *op, const std::string &rest = std::string()) {
  if (g_transfer_log == nullptr) return;
  std::fprintf(g_transfer_log, "t=%lld pid=%d client=%d token=%d op=%s%s%s\n", NowUs(),
               static_cast<int>(c.pid), c.id, c.token != nullptr ? c.token->position : -1, op,
               rest.empty() ? "" : " ", rest.c_str());
  std::fflush(g_transfer_log);
}

// umockdev does not say which process a client is. Its listener accepts one
// connection at a time and announces it before the next accept, so the one
// socket of ours that is new since the last announcement, and whose peer is
// another process, is this client's; the kernel names that peer.
Peer NewPeer() {
  Peer found;
  int candidates = 0;
  std::set<ino_t> now;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    now.insert(st.st_ino);
    if (g_known_sockets.count(st.st_ino) != 0) continue;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) continue;
    if (cred.pid == 0 || cred.pid == getpid()) continue;  // listeners and our own pairs
    ++candidates;
    found = Peer{cred.pid, cred.uid, cred.gid};
  }
  closedir(dir);
  g_known_sockets.swap(now);
  return candidates == 1 ? found : Peer{};
}

// Whether a process with these credentials could have opened the file for
// writing; libusb 0.1 opens read-only otherwise, and the kernel then refuses
// every ioctl on that descriptor with EPERM.
bool MayWrite(const std::string &file, const Peer &peer) {
  if (peer.pid < 0 || peer.uid == 0) return true;
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return false;
  if (st.st_uid == peer.uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == peer.gid) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

Token *TokenOfNode(const char *node) {
  for (auto &t : g_tokens) {
    if (node != nullptr && t->node == node) return t.get();
  }
  return nullptr;
}

// A closed or killed client gives up its claim, as the kernel's release of
// the file does.
void ClientGone(Client *c) {
  if (c->closed) return;
  c->closed = true;
  Token *t = c->token;
  if (t != nullptr && t->owner == Owner::kClient && t->owner_client == c->id) {
    t->owner = Owner::kNobody;
  }
  Log(*c, "close");
}

void OnClientFinalized(gpointer data) {
  Client *c = static_cast<Client *>(data);
  ClientGone(c);
  delete c;
}

void OnConnectedChanged(GObject *object, GParamSpec *, gpointer) {
  auto *client = UMOCKDEV_IOCTL_CLIENT(object);
  if (umockdev_ioctl_client_get_connected(client)) return;
  auto *c = static_cast<Client *>(g_object_get_data(object, kClientKey));
  if (c != nullptr) ClientGone(c);
}

void OnClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
  auto *c = new Client;
  c->id = g_next_client++;
  c->token = TokenOfNode(umockdev_ioctl_client_get_devnode(client));
  const Peer peer = NewPeer();
  c->pid = peer.pid;
  // no_access stands for a file this user may not write, whoever runs the test.
  c->read_only = c->token != nullptr &&
                 (c->token->model->config().no_access || !MayWrite(c->token->file, peer));
  // The data's destroy runs when umockdev drops the client; the notify comes
  // sooner, when its socket closes.
  g_object_set_data_full(G_OBJECT(client), kClientKey, c, OnClientFinalized);
  g_signal_connect(client, "notify::connected", G_CALLBACK(OnConnectedChanged), nullptr);
  Log(*c, "open", std::string("mode=") + (c->read_only ? "ro" : "rw"));
}

// What libusb reads first from the device file, and a GET_DESCRIPTOR returns.
std::vector<uint8_t> DeviceDescriptor() {
  return {18,
          kDescriptorDevice,
          0x10,
          0x01,  // USB 1.1
          0,
          0,
          0,   // class per interface
          64,  // control endpoint packet size
          kVendorId & 0xFF,
          kVendorId >> 8,
          kProductId & 0xFF,
          kProductId >> 8,
          kBcdDevice & 0xFF,
          kBcdDevice >> 8,
          0,
          kProductStringIndex,
          kSerialStringIndex,
          1};  // one configuration
}

// Configuration 1: interface 0 (HID, no boot protocol) with its HID descriptor
// and one interrupt IN endpoint, as a HID token presents it.
std::vector<uint8_t> ConfigDescriptor() {
  std::vector<uint8_t> interface = {9, 4, kInterface, 0, 1, 3, 0, 0, 0};
  std::vector<uint8_t> hid = {9,
                              0x21,
                              0x11,
                              0x01,
                              0,
                              1,
                              0x22,
                              kHidReportDescriptorLength & 0xFF,
                              kHidReportDescriptorLength >> 8};
  std::vector<uint8_t> endpoint = {7, 5, 0x81, 3, 64, 0, 10};
  const uint16_t total = static_cast<uint16_t>(9 + interface.size() + hid.size() + endpoint.size());
  std::vector<uint8_t> config = {
      9,    kDescriptorConfig, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8),
      1,     // interfaces
      1,     // configuration value
      0,     // no string
      0x80,  // bus powered
      50};   // 100 mA
  config.insert(config.end(), interface.begin(), interface.end());
  config.insert(config.end(), hid.begin(), hid.end());
  config.insert(config.end(), endpoint.begin(), endpoint.end());
  return config;
}

// A string descriptor as the device sends it, or empty when it would stall.
std::vector<uint8_t> StringDescriptor(const Token &t, int index, int langid) {
  std::vector<uint8_t> d = {0, kDescriptorString};
  if (index == 0) {
    d.push_back(kLangEnglishUs & 0xFF);
    d.push_back(kLangEnglishUs >> 8);
  } else {
    std::string text;
    if (index == kProductStringIndex) text = kProductName;
    if (index == kSerialStringIndex) {
      const auto sn = t.model->serial();
      text = Hex(sn.data(), sn.size());
    }
    if (text.empty() || langid != kLangEnglishUs) return {};
    for (char ch : text) {
      d.push_back(static_cast<uint8_t>(ch));
      d.push_back(0);
    }
  }
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

void Unplug(Token *t) {
  t->gone = true;
  // libusb enumerates by listing the bus folder: a removed file is an unplugged device.
  unlink(t->file.c_str());
}

// A feature-report transfer or a descriptor read; returns bytes moved or -errno.
// Mirrors the virtual bus: a slow token cannot outlast the transfer's timeout,
// wrong parameters stall (EPIPE), busy makes the first fetches fail.
int Control(Client &c, Token &t, usbdevfs_ctrltransfer &ctrl, uint8_t *data) {
  const long latency = t.model->config().latency_us;
  const long bound_us = ctrl.timeout > 0 ? static_cast<long>(ctrl.timeout) * 1000L : latency;
  if (latency > bound_us) {
    usleep(static_cast<useconds_t>(bound_us));
    return -ETIMEDOUT;
  }
  if (latency > 0) usleep(static_cast<useconds_t>(latency));

  const int type = ctrl.bRequestType;
  if ((type & kRecipientMask) == kRecipientInterface) {
    // The kernel claims an unclaimed interface for a transfer that names it,
    // and refuses one that another holder has.
    if (t.owner == Owner::kNobody) {
      t.owner = Owner::kClient;
      t.owner_client = c.id;
    } else if (t.owner != Owner::kClient || t.owner_client != c.id) {
      return -EBUSY;
    }
  }
  const bool report = ctrl.wValue == kFeatureReport0 && ctrl.wIndex == kInterface &&
                      ctrl.wLength == vtoken::kReportSize && data != nullptr;
  if (report && type == kSetReportType && ctrl.bRequest == kSetReport) {
    Report in{};
    std::memcpy(in.data(), data, in.size());
    t.last_response = t.model->Process(in);
    t.awaiting_get = true;
    t.busy_left = t.model->config().busy;
    return vtoken::kReportSize;
  }
  if (report && type == kGetReportType && ctrl.bRequest == kGetReport) {
    if (t.awaiting_get && t.busy_left > 0) {
      --t.busy_left;
      return -EAGAIN;
    }
    std::memcpy(data, t.last_response.data(), t.last_response.size());
    if (t.awaiting_get) {
      t.awaiting_get = false;
      ++t.exchanges;
      const long after = t.model->config().unplug_after;
      if (after >= 0 && t.exchanges >= after) Unplug(&t);
    }
    return vtoken::kReportSize;
  }
  if (type == kStandardDeviceIn && ctrl.bRequest == kGetDescriptor && data != nullptr) {
    std::vector<uint8_t> d;
    const int kind = ctrl.wValue >> 8;
    if (kind == kDescriptorDevice) d = DeviceDescriptor();
    if (kind == kDescriptorConfig) d = ConfigDescriptor();
    if (kind == kDescriptorString) d = StringDescriptor(t, ctrl.wValue & 0xFF, ctrl.wIndex);
    if (d.empty()) return -EPIPE;
    const size_t n = d.size() < ctrl.wLength ? d.size() : ctrl.wLength;
    std::memcpy(data, d.data(), n);
    return static_cast<int>(n);
  }
  return -EPIPE;
}

std::string ControlFields(const usbdevfs_ctrltransfer &ctrl, int result, const uint8_t *data) {
  char head[160];
  std::snprintf(head, sizeof head, "type=%02X req=%02X value=%04X index=%04X len=%u result=%d",
                ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, ctrl.wLength, result);
  std::string s = head;
  // What went on the wire: the request sent, or the bytes delivered.
  const bool in = (ctrl.bRequestType & 0x80) != 0;
  const int n = in ? (result > 0 ? result : 0) : (result >= 0 ? ctrl.wLength : 0);
  if (data != nullptr && n > 0) s += " data=" + Hex(data, static_cast<size_t>(n));
  return s;
}

const char *OpName(unsigned long request) {
  switch (request) {
    case USBDEVFS_CONTROL:
      return "control";
    case USBDEVFS_CLAIMINTERFACE:
      return "claim";
    case USBDEVFS_RELEASEINTERFACE:
      return "release";
    case USBDEVFS_CONNECTINFO:
      return "connectinfo";
    case USBDEVFS_GETDRIVER:
      return "getdriver";
    default:
      return "ioctl";
  }
}

// Answers one ioctl; returns false when the client went away mid-call.
bool HandleIoctl(Client &c, UMockdevIoctlClient *client, long *result, int *error) {
  Token *t = c.token;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  GError *err = nullptr;
  auto fail = [&](int e, const char *op) {
    *result = -1;
    *error = e;
    char text[40];
    std::snprintf(text, sizeof text, "result=%d", -e);
    Log(c, op, text);
    return true;
  };
  // The kernel's order: a read-only descriptor first, then a vanished device.
  if (c.read_only) return fail(EPERM, OpName(request));
  if (t == nullptr || t->gone) return fail(ENODEV, OpName(request));

  if (request == USBDEVFS_CONTROL) {
    UMockdevIoctlData *ctrl_data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &err);
    if (ctrl_data == nullptr) {
      g_clear_error(&err);
      return false;
    }
    auto *ctrl = reinterpret_cast<usbdevfs_ctrltransfer *>(ctrl_data->data);
    UMockdevIoctlData *buffer = nullptr;
    if (ctrl->wLength > 0) {
      buffer = umockdev_ioctl_data_resolve(ctrl_data, offsetof(usbdevfs_ctrltransfer, data),
                                           ctrl->wLength, &err);
      if (buffer == nullptr && err != nullptr) {
        g_clear_error(&err);
        g_object_unref(ctrl_data);
        return false;
      }
    }
    uint8_t *data = buffer != nullptr ? buffer->data : nullptr;
    const int r = Control(c, *t, *ctrl, data);
    Log(c, "control", ControlFields(*ctrl, r, data));
    *result = r < 0 ? -1 : r;
    *error = r < 0 ? -r : 0;
    if (buffer != nullptr) g_object_unref(buffer);
    g_object_unref(ctrl_data);
    return true;
  }

  // Requests whose argument is one interface number, or a small structure.
  auto resolve = [&](size_t size) -> UMockdevIoctlData * {
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, size, &err);
    if (d == nullptr) g_clear_error(&err);
    return d;
  };
  if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
    const bool claim = request == USBDEVFS_CLAIMINTERFACE;
    UMockdevIoctlData *d = resolve(sizeof(unsigned int));
    if (d == nullptr) return false;
    const unsigned int ifno = *reinterpret_cast<unsigned int *>(d->data);
    g_object_unref(d);
    const char *op = claim ? "claim" : "release";
    if (ifno != kInterface) return fail(ENOENT, op);
    const bool mine = t->owner == Owner::kClient && t->owner_client == c.id;
    if (claim && !mine) {
      if (t->owner != Owner::kNobody) return fail(EBUSY, op);
      t->owner = Owner::kClient;
      t->owner_client = c.id;
    } else if (!claim) {
      if (!mine) return fail(EINVAL, op);
      t->owner = Owner::kNobody;
    }
    Log(c, op, "result=0");
    *result = 0;
    *error = 0;
    return true;
  }
  if (request == USBDEVFS_CONNECTINFO) {
    UMockdevIoctlData *d = resolve(sizeof(usbdevfs_connectinfo));
    if (d == nullptr) return false;
    auto *info = reinterpret_cast<usbdevfs_connectinfo *>(d->data);
    info->devnum = static_cast<unsigned int>(t->devnum);
    info->slow = 0;
    g_object_unref(d);
    *result = 0;
    *error = 0;
    return true;
  }
  if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData *d = resolve(sizeof(usbdevfs_getdriver));
    if (d == nullptr) return false;
    auto *drv = reinterpret_cast<usbdevfs_getdriver *>(d->data);
    const bool bound = drv->interface == kInterface && t->owner != Owner::kNobody;
    if (bound) {
      std::snprintf(drv->driver, sizeof drv->driver, "%s",
                    t->owner == Owner::kKernelDriver ? kKernelDriver : kUsbfsDriver);
    }
    g_object_unref(d);
    if (!bound) return fail(ENODATA, "getdriver");
    *result = 0;
    *error = 0;
    return true;
  }
  if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData *d = resolve(sizeof(usbdevfs_ioctl));
    if (d == nullptr) return false;
    const usbdevfs_ioctl cmd = *reinterpret_cast<usbdevfs_ioctl *>(d->data);
    g_object_unref(d);
    if (cmd.ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT)) {
      // The hub port query of a second scan: a token is no hub.
      return fail(ENOTTY, "ioctl");
    }
    if (cmd.ifno != kInterface) return fail(EINVAL, "disconnect");
    // Whoever holds the interface lets go, another process's claim included.
    if (t->owner == Owner::kNobody) return fail(ENODATA, "disconnect");
    t->owner = Owner::kNobody;
    Log(c, "disconnect", "result=0");
    *result = 0;
    *error = 0;
    return true;
  }
  return fail(ENOTTY, "ioctl");
}

gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
  auto *c = static_cast<Client *>(g_object_get_data(G_OBJECT(client), kClientKey));
  if (c == nullptr) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  long result = -1;
  int error = EIO;
  if (!HandleIoctl(*c, client, &result, &error)) {
    // The client died in the middle of its call: nobody is waiting for an answer.
    ClientGone(c);
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

bool TakeStateLock(Token *t, std::string *error) {
  const std::string &state = t->model->config().state;
  if (state.empty()) return true;
  const std::string path = state + ".lock";
  t->state_lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (t->state_lock < 0 || flock(t->state_lock, LOCK_EX | LOCK_NB) != 0) {
    *error = "state file '" + state + "' cannot be locked: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes, mode_t mode) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok && chmod(path.c_str(), mode) == 0;
}

// Another user must reach the device files and umockdev's sockets: the
// permission under test is the device file's own, nothing on the way to it.
int OpenUp(const char *path, const struct stat *st, int, FTW *) {
  if (S_ISDIR(st->st_mode)) chmod(path, 0755);
  if (S_ISSOCK(st->st_mode)) chmod(path, 0777);
  return 0;
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

int Usage() {
  std::fprintf(stderr, "usage: vl40_testbed [--log PATH] [--mode OCTAL]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const char *log_path = nullptr;
  mode_t mode = 0664;  // as udev makes USB device files: root's, group-writable
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--mode" && i + 1 < argc) {
      char *end = nullptr;
      const long m = std::strtol(argv[++i], &end, 8);
      if (*end != '\0' || m < 0 || m > 0777) return Usage();
      mode = static_cast<mode_t>(m);
    } else {
      return Usage();
    }
  }
  // A test that dies must not leave its testbed (and its folder) behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The firmware model draws random bytes on umockdev's worker thread, which
  // is still winding down when main returns: OpenSSL's exit-time cleanup would
  // race that thread's own release of its OpenSSL state (a double free).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  const char *tmp = std::getenv("TMPDIR");
  const std::string tmpdir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string longest_socket =
      tmpdir + kRootTemplate + kBusDir + "/" + std::to_string(vtoken::kMaxTokens);
  if (longest_socket.size() > kMaxSocketPath) {
    // umockdev would only warn, and every ioctl would then reach a plain file.
    std::fprintf(stderr,
                 "vl40_testbed: TMPDIR '%s' is too long for umockdev's socket; "
                 "use a short one such as TMPDIR=/tmp\n",
                 tmpdir.c_str());
    return 2;
  }

  std::string error;
  vtoken::CommKey comm_key{};
  std::vector<vtoken::TokenConfig> configs;
  if (!vtoken::ParseCommKey(std::getenv(vtoken::kCommKeyVariable), &comm_key, &error) ||
      !vtoken::ParseTokenConfig(std::getenv(vtoken::kConfigVariable), &configs, &error)) {
    std::fprintf(stderr, "vl40_testbed: %s\n", error.c_str());
    return 2;
  }
  if (log_path != nullptr) {
    g_transfer_log = std::fopen(log_path, "w");
    if (g_transfer_log == nullptr) {
      std::fprintf(stderr, "vl40_testbed: cannot write '%s': %s\n", log_path, std::strerror(errno));
      return 2;
    }
  }

  UMockdevTestbed *testbed = umockdev_testbed_new();
  gchar *root = umockdev_testbed_get_root_dir(testbed);
  const std::string bus_dir = std::string(root) + kBusDir;
  int status = 0;
  if (g_mkdir_with_parents(bus_dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "vl40_testbed: cannot make %s\n", bus_dir.c_str());
    status = 1;
  }
  UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "client-connected", G_CALLBACK(OnClientConnected), nullptr);
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), nullptr);
  for (size_t i = 0; status == 0 && i < configs.size(); ++i) {
    configs[i].comm_key = comm_key;
    auto t = std::make_unique<Token>();
    t->model = std::make_unique<vtoken::VirtualToken>(configs[i]);
    t->position = static_cast<int>(i);
    t->devnum = static_cast<int>(i) + 1;
    char name[16];
    std::snprintf(name, sizeof name, "/%03d", t->devnum);
    t->node = std::string(kBusDir) + name;
    t->file = std::string(root) + t->node;
    if (!TakeStateLock(t.get(), &error) || !t->model->LoadState(&error)) {
      std::fprintf(stderr, "vl40_testbed: token %zu: %s\n", i + 1, error.c_str());
      status = 1;
      break;
    }
    std::vector<uint8_t> file = DeviceDescriptor();
    const std::vector<uint8_t> config = ConfigDescriptor();
    file.insert(file.end(), config.begin(), config.end());
    GError *err = nullptr;
    if (!WriteFile(t->file, file, mode) ||
        !umockdev_testbed_attach_ioctl(testbed, t->node.c_str(), handler, &err)) {
      std::fprintf(stderr, "vl40_testbed: cannot emulate %s: %s\n", t->node.c_str(),
                   err != nullptr ? err->message : std::strerror(errno));
      g_clear_error(&err);
      status = 1;
      break;
    }
    const std::string socket = std::string(root) + "/ioctl" + t->node;
    struct stat st;
    if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "vl40_testbed: no ioctl socket at %s\n", socket.c_str());
      status = 1;
      break;
    }
    // A token configured as unplugged from the start is never seen.
    if (configs[i].unplug_after == 0) Unplug(t.get());
    g_tokens.push_back(std::move(t));
  }

  if (status == 0) {
    nftw(root, OpenUp, 16, FTW_PHYS);
    chmod(root, 0755);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, Quit, loop);
    g_unix_signal_add(SIGINT, Quit, loop);
    std::printf("UMOCKDEV_DIR=%s\n", root);
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }

  g_object_unref(testbed);  // detaches the handler and removes the root folder
  g_object_unref(handler);
  g_free(root);
  for (auto &t : g_tokens) {
    if (t->state_lock >= 0) close(t->state_lock);
  }
  if (FILE *log = g_transfer_log) {
    g_transfer_log = nullptr;
    std::fclose(log);
  }
  return status;
}
