#include "vl340hid.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desen.h"
#include "vl_result.h"

VL_DEVICE m_vllist[MAX_DEVICE];
int m_vlnum = 0;

const unsigned short VL_VendorID = 0x1209;
const unsigned short VL_ProductID = 0x4C40;

unsigned char g_CommPassword[16] = {0x3F, 0x8A, 0x21, 0xC7, 0x5E, 0x90, 0xD4, 0x6B,
                                    0x1C, 0xE3, 0x77, 0x08, 0xA9, 0x52, 0xBD, 0x46};

long g_LockTimeoutMs = 25000;
int g_PollIntervalMs = 500;
int g_ExchangeTimeoutMs = 20000;
int g_RequestTimeoutMs = 25000;
int g_FindPauseMs = 1000;
int g_LockReportIntervalMs = 60000;

namespace {

// HID class requests on interface 0, feature report with report ID 0.
constexpr int kSetReportType = 0x21;  // host to device, class, interface
constexpr int kGetReportType = 0xA1;  // device to host, class, interface
constexpr int kSetReport = 0x09;
constexpr int kGetReport = 0x01;
constexpr int kFeatureReport0 = 0x0300;
constexpr int kInterface = 0;
// No single transfer is given more, whatever time its exchange has left.
constexpr int kTransferTimeoutMs = 20000;
// Polls of GET_REPORT before the exchange gives up: at the default interval
// this matches the transfer timeout, so a vanished token costs what one
// stalled transfer would.
constexpr int kMaxPolls = 40;

// Command codes (request byte 0).
constexpr unsigned char kCmdGenRandom = 0x3A;
constexpr unsigned char kCmdRead = 0x3C;
constexpr unsigned char kCmdWrite = 0x3D;
constexpr unsigned char kCmdSetKey = 0x3E;
constexpr unsigned char kCmdSetUserPIN = 0x3F;
constexpr unsigned char kCmdMD5 = 0x40;
constexpr unsigned char kCmdVerifyPIN = 0x41;
constexpr unsigned char kCmdLogOff = 0x42;
constexpr unsigned char kCmdGetHSN = 0x43;
constexpr unsigned char kCmdSetToken = 0x44;
constexpr unsigned char kCmdSetPID = 0x45;
constexpr unsigned char kCmdGetPID = 0x46;
constexpr unsigned char kCmdSessionKey = 0xA0;

constexpr int kData = 4;  // first data byte of a report

enum class LockState { kHeld, kNone, kTimedOut };

// No deadline: the request's end while none runs.
constexpr long long kNoDeadline = -1;

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The running request: how deeply begun, and when its time ends.
int g_requestDepth = 0;
long long g_requestEnd = kNoDeadline;

bool RequestSpent() { return g_requestEnd != kNoDeadline && NowMs() >= g_requestEnd; }

// The earlier of a bound and the request's end.
long long Earlier(long long bound) {
  return g_requestEnd != kNoDeadline && g_requestEnd < bound ? g_requestEnd : bound;
}

// A transfer's timeout for the time left before end: never 0, which libusb
// reads as "wait for ever", never above one transfer's own bound.
int TransferTimeout(long long end) {
  const long long left = end - NowMs();
  if (left < 1) return 1;
  return static_cast<int>(left < kTransferTimeoutMs ? left : kTransferTimeoutMs);
}

VL_LogFunc g_log = nullptr;
void *g_logContext = nullptr;
// When the lock report was last written, or kNoDeadline for never.
long long g_lockReportedAt = kNoDeadline;

// Another process has kept the lock past a wait's bound: every exchange of
// this one now fails. Said once per interval, so a lock that stays held
// leaves one line a minute, not one per request.
void ReportLockHeld() {
  if (g_log == nullptr) return;
  const long long now = NowMs();
  if (g_lockReportedAt != kNoDeadline && now - g_lockReportedAt < g_LockReportIntervalMs) return;
  g_lockReportedAt = now;
  char line[200];
  std::snprintf(line, sizeof line,
                "token lock held too long by another process: token requests fail until it is "
                "released (System V semaphore key %d, see ipcs -s)",
                VL_SEM_KEY);
  g_log(g_logContext, line);
}

// The lock's semaphore set as last found, or -1: looking it up costs a system
// call, and the set outlives every exchange. It can still be removed (and
// another made under the key) while this process runs; a call on the old
// identifier then fails with EIDRM or EINVAL, and the set is looked up again.
int g_lockSet = -1;

// Each entry's channel schedules, built from its ChannelKey on first use and
// again whenever that key has changed; wiped when the entry is closed.
TDesChannel g_channels[MAX_DEVICE];

// Takes the inter-process lock. A set that does not exist, or a semaphore
// call that fails for any reason but the bound running out, leaves the
// exchange to run unserialised, as other users of the set expect. The bound
// (and the request's end) keeps a holder that never lets go from freezing
// this process for good.
LockState TakeLock(int *set) {
  if (g_lockSet < 0) g_lockSet = semget(VL_SEM_KEY, 1, 0);
  if (g_lockSet < 0) return LockState::kNone;
  bool looked_again = false;
  const long long deadline = Earlier(NowMs() + (g_LockTimeoutMs > 0 ? g_LockTimeoutMs : 0));
  for (;;) {
    long long left = deadline - NowMs();
    if (left < 0) left = 0;
    timespec wait;
    wait.tv_sec = static_cast<time_t>(left / 1000);
    wait.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
    sembuf lock = {0, -1, SEM_UNDO};
    if (semtimedop(g_lockSet, &lock, 1, &wait) == 0) {
      *set = g_lockSet;
      return LockState::kHeld;
    }
    if (errno == EINTR) continue;
    if ((errno == EIDRM || errno == EINVAL) && !looked_again) {
      // The set is gone: the exchange goes on as a fresh lookup decides.
      looked_again = true;
      g_lockSet = semget(VL_SEM_KEY, 1, 0);
      if (g_lockSet < 0) return LockState::kNone;
      continue;
    }
    return errno == EAGAIN ? LockState::kTimedOut : LockState::kNone;
  }
}

void ReleaseLock(int set) {
  sembuf unlock = {0, 1, SEM_UNDO | IPC_NOWAIT};
  semop(set, &unlock, 1);
}

bool AllZero(const unsigned char *p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Closes the entry's handle, if any, so no path that forgets a handle leaks it.
void DropHandle(VL_DEVICE &e) {
  if (e.hDevice != nullptr) usb_close(e.hDevice);
  e.hDevice = nullptr;
}

// The common tail of every command: one exchange, then the returned bytes
// (response bytes 4 onwards) to out when it succeeded.
int Exchange(int index, unsigned char request[VL_REPORT_SIZE], unsigned char *out, int out_len) {
  unsigned char response[VL_REPORT_SIZE] = {};
  const int r = CommandReport(index, request, response);
  if (r == VL_OK && out != nullptr && out_len > 0) std::memcpy(out, response + kData, out_len);
  return r;
}

// Data of length bytes into the request's data area; nothing when length <= 0.
void PutData(unsigned char request[VL_REPORT_SIZE], const unsigned char *data, int length) {
  if (length > 0) std::memcpy(request + kData, data, length);
}

// A length the data area can carry; data must be there whenever something is
// to be copied from it. The length travels as one byte, so a negative one
// would reach the token as a large length: it never leaves the host.
bool DataFits(int length, const void *data) {
  return length >= 0 && length <= VL_REPORT_DATA && (length == 0 || data != nullptr);
}

// The last token number handed out; 0 stands for "no token".
unsigned int g_lastTokenId = 0;

unsigned int NextTokenId() {
  if (++g_lastTokenId == 0) ++g_lastTokenId;
  return g_lastTokenId;
}

// The length of a bus or device path as the entry keeps it: cut to the field
// (libusb's own arrays have the field's size, so a real path is never cut).
size_t PathLength(const char *path) {
  return path != nullptr ? strnlen(path, LIBUSB_PATH_MAX - 1) : 0;
}

bool SamePath(const char *kept, const char *path) {
  const size_t n = PathLength(path);
  return strnlen(kept, LIBUSB_PATH_MAX) == n && (n == 0 || std::memcmp(kept, path, n) == 0);
}

void KeepPath(char (&kept)[LIBUSB_PATH_MAX], const char *path) {
  const size_t n = PathLength(path);
  if (n > 0) std::memcpy(kept, path, n);
  kept[n] = '\0';
}

// Gives entry e, about to record the token on dev under pid, its token
// number: the one it had when it held this very device and PID before, so
// handles opened on the token stay good across a discovery, else a new one.
// Paths are compared as copied strings: the usb_device the entry was filled
// from may be gone since.
void Identify(VL_DEVICE &e, const struct usb_device *dev, const unsigned char pid[4]) {
  const char *bus = dev->bus != nullptr ? dev->bus->dirname : nullptr;
  if (e.dwTokenId != 0 && SamePath(e.szBusPath, bus) && SamePath(e.szDevicePath, dev->filename) &&
      std::memcmp(e.dwPID, pid, 4) == 0) {
    return;
  }
  KeepPath(e.szBusPath, bus);
  KeepPath(e.szDevicePath, dev->filename);
  e.dwTokenId = NextTokenId();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void VL_SetCommPassword(const unsigned char key[16]) { std::memcpy(g_CommPassword, key, 16); }

void VL_BeginRequest() {
  if (g_requestDepth++ == 0) {
    g_requestEnd = NowMs() + (g_RequestTimeoutMs > 0 ? g_RequestTimeoutMs : 0);
  }
}

void VL_EndRequest() {
  if (g_requestDepth > 0 && --g_requestDepth == 0) g_requestEnd = kNoDeadline;
}

void VL_SetLog(VL_LogFunc log, void *context) {
  g_log = log;
  g_logContext = context;
}

unsigned int VL_TokenId(int index) {
  if (index < 0 || index >= MAX_DEVICE) return 0;
  return m_vllist[index].dwTokenId;
}

bool VL_ParseCommPassword(const char *text, unsigned char key[16]) {
  if (text == nullptr) return false;
  unsigned char parsed[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = HexDigit(text[2 * i]);
    if (hi < 0) return false;
    const int lo = HexDigit(text[2 * i + 1]);
    if (lo < 0) return false;
    parsed[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (text[32] != '\0') return false;
  std::memcpy(key, parsed, 16);
  return true;
}

int GetStatusCode(const unsigned char response[64]) {
  switch (response[0]) {
    case 0x8C:
      return VL_OK;
    case 0xEA:
      return 23;
    case 0xEB:
      return 20;
    case 0xED:
      return 25;
    case 0xEE:
      return 19;
    case 0xEF:
      return 18;
    case 0xF0:
      return 17;
    case 0xF1:
      return 16;
    case 0xF2:
      return static_cast<unsigned char>(response[4] | 0xF0);  // low nibble: tries left
    case 0xF3:
      return VL_ERR_PIN_LOCKED;
    case 0xF4:
      return VL_ERR_ACCESS;
    case 0xF5:
      return VL_ERR_NO_KEY;
    case 0xF6:
    case 0xF7:
      return 0xF0;
    case 0xF8:
    case 0xF9:
    case 0xFA:
      return VL_ERR_PARAM;
    case 0xFB:
      return VL_ERR_ACCESS;
    case 0xFE:
      return 24;
    default:
      return VL_ERR_UNKNOWN_STATUS;
  }
}

int CommandReport(int index, unsigned char request[64], unsigned char response[64]) {
  if (index < 0 || index >= MAX_DEVICE || m_vllist[index].hDevice == nullptr) {
    return VL_ERR_DEVICE;
  }
  VL_DEVICE &e = m_vllist[index];
  // A request whose time is spent starts nothing more.
  if (RequestSpent()) return VL_ERR_TIMEOUT;

  int set = -1;
  const long long wait_start = NowMs();
  const LockState lock = TakeLock(&set);
  if (lock == LockState::kTimedOut) {
    // Held longer than any exchange may hold it: its holder is stuck or is
    // not a well-behaved user of the lock. A shorter wait only ran out of
    // its request's time.
    if (NowMs() - wait_start >= g_ExchangeTimeoutMs) ReportLockHeld();
    return VL_ERR_LOCK_TIMEOUT;
  }
  // The exchange's own time starts once the lock is held: SET_REPORT and
  // every poll end by then, and by the request's end.
  const long long end = Earlier(NowMs() + (g_ExchangeTimeoutMs > 0 ? g_ExchangeTimeoutMs : 1));
  if (end <= NowMs()) {
    // The wait took the request's last moment: nothing is sent.
    if (lock == LockState::kHeld) ReleaseLock(set);
    return VL_ERR_TIMEOUT;
  }

  unsigned char received[VL_REPORT_SIZE] = {};
  usb_claim_interface(e.hDevice, kInterface);  // a failed claim still lets the transfers try
  if (e.bIs340OrNot) g_channels[index].Encrypt(request + 1, e.ChannelKey);

  int result;
  const int sent =
      usb_control_msg(e.hDevice, kSetReportType, kSetReport, kFeatureReport0, kInterface,
                      reinterpret_cast<char *>(request), VL_REPORT_SIZE, TransferTimeout(end));
  if (sent != VL_REPORT_SIZE) {
    result = sent < 0 ? sent : VL_ERR_SHORT_SEND;
  } else {
    // Polls are bounded in number (for fetches that fail at once) and in
    // time (for fetches that each stall until their own timeout).
    int got = -ETIMEDOUT;
    for (int poll = 1; NowMs() < end; ++poll) {
      got =
          usb_control_msg(e.hDevice, kGetReportType, kGetReport, kFeatureReport0, kInterface,
                          reinterpret_cast<char *>(received), VL_REPORT_SIZE, TransferTimeout(end));
      if (got >= 0 || poll >= kMaxPolls) break;
      const long long left = end - NowMs();
      if (left <= 0) break;
      usleep(static_cast<useconds_t>(g_PollIntervalMs < left ? g_PollIntervalMs : left) * 1000);
    }
    if (got < 0) {
      result = got;
    } else {
      // A short answer keeps its missing bytes zero: no status byte reads as 7.
      std::memcpy(response, received, VL_REPORT_SIZE);
      if (e.bIs340OrNot) g_channels[index].Decrypt(response + 1, e.ChannelKey);
      result = GetStatusCode(response);
    }
  }

  usb_release_interface(e.hDevice, kInterface);
  if (lock == LockState::kHeld) ReleaseLock(set);
  return result;
}

int VL_GetSessionKey3(int index, unsigned char key[16]) {
  if (index < 0) return VL_ERR_DEVICE;
  unsigned char request[VL_REPORT_SIZE] = {kCmdSessionKey};
  unsigned char wrapped[16];
  const int r = Exchange(index, request, wrapped, sizeof wrapped);
  if (r != VL_OK) return r;
  TDesDecrypt2(wrapped, key, sizeof wrapped, g_CommPassword);
  return VL_OK;
}

int VL_CloseHandle(int index) {
  if (index < 0) return VL_ERR_DEVICE;
  if (index >= MAX_DEVICE) return VL_ERR_HANDLE;
  VL_DEVICE &e = m_vllist[index];
  if (e.wOpened != 0 && e.hDevice != nullptr) {
    VL_LogOff(index, 1);  // the token forgets its verified PINs; a failure changes nothing here
    DropHandle(e);
    g_channels[index].Clear();
    e.wOpened = 0;
    return VL_OK;
  }
  e.wOpened = 0;
  DropHandle(e);  // a handle left by a failed open
  g_channels[index].Clear();
  return VL_ERR_HANDLE;
}

int CloseAllDevice() {
  int r = VL_OK;
  for (int i = 0; i < MAX_DEVICE; ++i) r = VL_CloseHandle(i);
  return r;
}

namespace {

// Discovery proper: VL_Find runs it as one request.
int Discover(const unsigned char pid[4], unsigned int *count) {
  *count = 0;
  m_vlnum = 0;
  CloseAllDevice();

  usb_init();
  usb_find_busses();
  usb_find_devices();
  usleep(static_cast<useconds_t>(g_FindPauseMs) * 1000);
  usb_find_devices();

  int result = VL_ERR_DEVICE;
  // A candidate left unprobed, or whose probe ran out of time, may have
  // carried the PID: a discovery that recorded nothing must then say it ran
  // out of time, never that no token carries the PID.
  bool out_of_time = false;
  for (usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor != VL_VendorID || dev->descriptor.idProduct != VL_ProductID) {
        continue;
      }
      // A full table leaves further tokens untouched: never opened, never probed.
      if (m_vlnum >= MAX_DEVICE) continue;
      // So does a discovery whose time is spent: the page hears back in time.
      if (RequestSpent()) {
        out_of_time = true;
        continue;
      }
      VL_DEVICE &e = m_vllist[m_vlnum];
      e.bcdDevice = dev->descriptor.bcdDevice;
      usb_dev_handle *h = usb_open(dev);
      if (h == nullptr) continue;
      if (dev->descriptor.iProduct == 0) {
        usb_close(h);
        e.wOpened = 0;
        e.hDevice = nullptr;
        continue;
      }
      usb_detach_kernel_driver_np(h, kInterface);

      e.bIs340OrNot = 0;  // the session-key request always travels in clear
      e.hDevice = h;
      std::memset(e.SessionKey, 0, sizeof e.SessionKey);
      if (VL_GetSessionKey3(m_vlnum, e.SessionKey) == VL_OK) {
        e.bIs340OrNot = 1;
        std::memcpy(e.ChannelKey, e.SessionKey, 16);
        std::memcpy(e.ChannelKey + 16, e.SessionKey, 8);
      } else {
        e.bIs340OrNot = 0;
        std::memset(e.SessionKey, 0, sizeof e.SessionKey);
        std::memset(e.ChannelKey, 0, sizeof e.ChannelKey);
      }

      unsigned char found[4];
      result = VL_GetPID(m_vlnum, found);
      if (result == VL_ERR_TIMEOUT) out_of_time = true;
      if (result != VL_OK || std::memcmp(found, pid, 4) != 0) {
        DropHandle(e);
        continue;
      }
      Identify(e, dev, pid);
      std::memcpy(e.dwPID, pid, 4);
      e.pDevice = dev;
      ++m_vlnum;
      *count = static_cast<unsigned int>(m_vlnum);
      DropHandle(e);
    }
  }
  // Entries past the last one recorded hold no token any more.
  for (int i = m_vlnum; i < MAX_DEVICE; ++i) m_vllist[i].dwTokenId = 0;
  if (m_vlnum == 0 && out_of_time) return VL_ERR_TIMEOUT;
  if (result != VL_OK && m_vlnum == 0) return VL_ERR_PARAM;
  return result;
}

}  // namespace

int VL_Find(const unsigned char pid[4], unsigned int *count) {
  if (pid == nullptr || count == nullptr) return VL_ERR_PARAM;
  VL_BeginRequest();
  const int r = Discover(pid, count);
  VL_EndRequest();
  return r;
}

int VL_Open(int index, int *handle, const unsigned char pid[4]) {
  if (index < 0 || index >= m_vlnum || pid == nullptr || handle == nullptr) return VL_ERR_DEVICE;
  VL_DEVICE &e = m_vllist[index];
  e.bIs340OrNot = AllZero(e.ChannelKey, sizeof e.ChannelKey) ? 0 : 1;
  DropHandle(e);  // opening again replaces the earlier handle instead of leaking it
  e.hDevice = usb_open(e.pDevice);
  if (e.hDevice == nullptr) {
    *handle = -1;
    e.wOpened = 0;
    return VL_ERR_DEVICE;
  }
  unsigned char found[4];
  if (VL_GetPID(index, found) != VL_OK || std::memcmp(found, pid, 4) != 0) {
    // libusb 0.1 hands out a handle even for a token that is gone; kept, it
    // would leave the entry marked open on a handle every exchange fails on.
    DropHandle(e);
    e.wOpened = 0;
    return VL_ERR_PARAM;
  }
  e.wOpened = 1;
  *handle = index;
  return VL_OK;
}

int VL_GenRandom(int index, unsigned char out[16]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (out == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdGenRandom};
  return Exchange(index, request, out, 16);
}

int VL_MD5(int index, int slot, int length, const unsigned char *data, unsigned char out[16]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (!DataFits(length, data) || out == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdMD5, static_cast<unsigned char>(slot),
                                           static_cast<unsigned char>(length)};
  PutData(request, data, length);
  return Exchange(index, request, out, 16);
}

int VL_Write(int index, unsigned short address, int length, const unsigned char *data) {
  if (index < 0) return VL_ERR_DEVICE;
  if (!DataFits(length, data)) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdWrite, static_cast<unsigned char>(length),
                                           static_cast<unsigned char>(address >> 8),
                                           static_cast<unsigned char>(address & 0xFF)};
  PutData(request, data, length);
  return Exchange(index, request, nullptr, 0);
}

int VL_Read(int index, unsigned short address, int length, unsigned char *out) {
  if (index < 0) return VL_ERR_DEVICE;
  if (!DataFits(length, out)) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdRead, static_cast<unsigned char>(length),
                                           static_cast<unsigned char>(address >> 8),
                                           static_cast<unsigned char>(address & 0xFF)};
  return Exchange(index, request, out, length);
}

int VL_SetPID(int index, int seed_length, const unsigned char *seed, unsigned char out[4]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (!DataFits(seed_length, seed) || out == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdSetPID, static_cast<unsigned char>(seed_length)};
  PutData(request, seed, seed_length);
  return Exchange(index, request, out, 4);
}

int VL_GetPID(int index, unsigned char out[4]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (out == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdGetPID};
  return Exchange(index, request, out, 4);
}

int VL_SetToken(int index, unsigned char first, unsigned char second, unsigned char flag) {
  if (index < 0) return VL_ERR_DEVICE;
  // The second value goes in unmasked, as the token expects it.
  unsigned char request[VL_REPORT_SIZE] = {kCmdSetToken,
                                           static_cast<unsigned char>((first & 0x0F) << 4 | second),
                                           static_cast<unsigned char>(flag == 1 ? 0x80 : 0)};
  return Exchange(index, request, nullptr, 0);
}

int VL_SetUserPIN(int index, const unsigned char pin[8]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (pin == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdSetUserPIN};
  PutData(request, pin, 8);
  return Exchange(index, request, nullptr, 0);
}

int VL_VerifyPIN(int index, int kind, const unsigned char pin[8]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (pin == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdVerifyPIN, static_cast<unsigned char>(kind)};
  PutData(request, pin, 8);
  return Exchange(index, request, nullptr, 0);
}

int VL_GetHSN(int index, unsigned char out[8]) {
  if (index < 0) return VL_ERR_DEVICE;
  if (out == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdGetHSN};
  return Exchange(index, request, out, 8);
}

int VL_LogOff(int index, int end_flag) {
  if (index < 0) return VL_ERR_DEVICE;
  // The ending log-off travels in clear, and so does all that follows with
  // this token until an open or a discovery chooses its channel again.
  if (end_flag != 0 && index < MAX_DEVICE) m_vllist[index].bIs340OrNot = 0;
  unsigned char request[VL_REPORT_SIZE] = {kCmdLogOff,
                                           static_cast<unsigned char>(end_flag != 0 ? 1 : 0)};
  return Exchange(index, request, nullptr, 0);
}

int VL_SetKeyEx(int index, int kind, int slot, const unsigned char *key) {
  if (index < 0) return VL_ERR_DEVICE;
  if (slot == 0) return VL_ERR_SLOT_ZERO;
  if (slot > 8) return VL_ERR_SLOT_TOO_HIGH;
  if (key == nullptr) return VL_ERR_PARAM;
  unsigned char request[VL_REPORT_SIZE] = {kCmdSetKey, static_cast<unsigned char>(slot),
                                           static_cast<unsigned char>(kind)};
  PutData(request, key, kind == 0 ? 32 : 16);
  return Exchange(index, request, nullptr, 0);
}
