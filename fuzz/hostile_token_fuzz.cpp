// The device layer against a hostile token: the bus (hostile_bus.cpp) takes
// the place of libusb and of the firmware, and answers discovery, the
// session-key request and every command from the fuzzer's bytes: statuses,
// short and oversized counts, transfer errors, failed opens and claims.
//
// Each input: the bus's devices, then a script of device-layer calls, each
// an operation byte and its arguments, with the answers interleaved as the
// exchanges ask for them. After every call: outputs are written only on
// success and only within their buffers (each is allocated at its exact
// size), the result is a code the layer may return, no interface stays
// claimed; after a discovery no probe handle stays open.
#include <string.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostile_bus.h"
#include "reply_check.h"
#include "vl340hid.h"
#include "vl_result.h"

namespace {

using fuzzcheck::Require;

constexpr size_t kMaxCallsPerInput = 64;
constexpr uint8_t kCanary = 0xA5;

// Codes a command can produce: status-byte codes, the layer's own refusals,
// and transfer errors as the bus returned them.
bool IsLayerCode(int code) {
  if (code < 0) return hostile::IsBusError(code);
  static const int kCodes[] = {VL_OK,
                               VL_ERR_ACCESS,
                               VL_ERR_HANDLE,
                               VL_ERR_PARAM,
                               VL_ERR_PIN_LOCKED,
                               VL_ERR_DEVICE,
                               VL_ERR_NO_KEY,
                               VL_ERR_UNKNOWN_STATUS,
                               16,
                               17,
                               18,
                               19,
                               20,
                               23,
                               24,
                               25,
                               VL_ERR_SLOT_TOO_HIGH,
                               VL_ERR_SLOT_ZERO};
  for (int c : kCodes) {
    if (code == c) return true;
  }
  return code >= 0xF0 && code <= 0xFF;  // wrong PIN: tries left in the low nibble
}

// An output buffer of exactly n bytes (so a write past it trips the address
// sanitizer), filled with a canary that must survive a failed call.
class Output {
 public:
  explicit Output(size_t n) : bytes_(n > 0 ? n : 1, kCanary), n_(n) {}
  unsigned char *data() { return n_ > 0 ? bytes_.data() : nullptr; }
  bool Untouched() const {
    for (uint8_t b : bytes_) {
      if (b != kCanary) return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t n_;
};

// Input bytes as a data buffer of exactly n bytes.
std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (auto &b : d) b = hostile::Byte();
  return d;
}

// An index around the table: -1 .. MAX_DEVICE + 1.
int Index() { return static_cast<int>(hostile::Byte() % (MAX_DEVICE + 3)) - 1; }

// A length around the data area: -1 .. VL_REPORT_DATA + 1.
int Length() { return static_cast<int>(hostile::Byte() % (VL_REPORT_DATA + 3)) - 1; }

void AfterCall(const char *what, int rc) {
  Require(IsLayerCode(rc), "a result code the layer does not define",
          what + (" " + std::to_string(rc)));
  Require(hostile::ClaimedInterfaces() == 0, "an interface left claimed", what);
}

void CheckOutput(const char *what, int rc, const Output &out) {
  AfterCall(what, rc);
  if (rc != VL_OK) Require(out.Untouched(), "a failed call wrote its output", what);
}

void Find() {
  unsigned char pid[4];
  for (auto &b : pid) b = hostile::Byte();
  unsigned count = 12345;
  const int rc = VL_Find(pid, &count);
  AfterCall("VL_Find", rc);
  Require(m_vlnum >= 0 && m_vlnum <= MAX_DEVICE, "device table overrun", "VL_Find");
  Require(count == static_cast<unsigned>(m_vlnum), "count is not the table's", "VL_Find");
  Require(hostile::OpenHandles() == 0, "discovery left a handle open", "VL_Find");
  for (int i = 0; i < m_vlnum; ++i) {
    Require(hostile::IsBusDevice(m_vllist[i].pDevice), "a recorded device not on the bus",
            "VL_Find");
    Require(memcmp(m_vllist[i].dwPID, pid, 4) == 0, "a recorded token of another PID", "VL_Find");
  }
}

void Open() {
  const int index = Index();
  unsigned char pid[4];
  for (auto &b : pid) b = hostile::Byte();
  int handle = 12345;
  const int rc = VL_Open(index, &handle, pid);
  AfterCall("VL_Open", rc);
  Require(rc == VL_OK || rc == VL_ERR_PARAM || rc == VL_ERR_DEVICE, "VL_Open code",
          std::to_string(rc));
  if (rc == VL_OK) Require(handle == index, "VL_Open gave another handle", "");
}

void Close() {
  const int index = Index();
  const int rc = VL_CloseHandle(index);
  AfterCall("VL_CloseHandle", rc);
  if (index >= 0 && index < MAX_DEVICE) {
    Require(m_vllist[index].hDevice == nullptr && m_vllist[index].wOpened == 0,
            "a closed entry keeps its handle", "VL_CloseHandle");
  }
}

void Command(uint8_t op) {
  const int index = Index();
  switch (op) {
    case 0: {
      Output out(16);
      CheckOutput("VL_GenRandom", VL_GenRandom(index, out.data()), out);
      break;
    }
    case 1: {
      const int slot = hostile::Byte();
      const int length = Length();
      std::vector<uint8_t> data = Data(length > 0 ? length : 0);
      Output out(16);
      CheckOutput("VL_MD5",
                  VL_MD5(index, slot, length, data.empty() ? nullptr : data.data(), out.data()),
                  out);
      break;
    }
    case 2: {
      const unsigned short address =
          static_cast<unsigned short>(hostile::Byte() << 8 | hostile::Byte());
      const int length = Length();
      std::vector<uint8_t> data = Data(length > 0 ? length : 0);
      AfterCall("VL_Write", VL_Write(index, address, length, data.empty() ? nullptr : data.data()));
      break;
    }
    case 3: {
      const unsigned short address =
          static_cast<unsigned short>(hostile::Byte() << 8 | hostile::Byte());
      const int length = Length();
      Output out(length > 0 ? length : 0);
      CheckOutput("VL_Read", VL_Read(index, address, length, out.data()), out);
      break;
    }
    case 4: {
      const int length = Length();
      std::vector<uint8_t> seed = Data(length > 0 ? length : 0);
      Output out(4);
      CheckOutput("VL_SetPID",
                  VL_SetPID(index, length, seed.empty() ? nullptr : seed.data(), out.data()), out);
      break;
    }
    case 5: {
      Output out(4);
      CheckOutput("VL_GetPID", VL_GetPID(index, out.data()), out);
      break;
    }
    case 6: {
      const uint8_t first = hostile::Byte(), second = hostile::Byte(), flag = hostile::Byte();
      AfterCall("VL_SetToken", VL_SetToken(index, first, second, flag));
      break;
    }
    case 7: {
      std::vector<uint8_t> pin = Data(8);
      AfterCall("VL_SetUserPIN", VL_SetUserPIN(index, pin.data()));
      break;
    }
    case 8: {
      const int kind = hostile::Byte();
      std::vector<uint8_t> pin = Data(8);
      AfterCall("VL_VerifyPIN", VL_VerifyPIN(index, kind, pin.data()));
      break;
    }
    case 9: {
      Output out(8);
      CheckOutput("VL_GetHSN", VL_GetHSN(index, out.data()), out);
      break;
    }
    case 10:
      AfterCall("VL_LogOff", VL_LogOff(index, hostile::Byte() & 1));
      break;
    case 11: {
      const int kind = hostile::Byte() % 3;
      const int slot = static_cast<int>(hostile::Byte() % 11) - 1;
      // The layer reads a full key field: 32 bytes for kind 0, 16 otherwise.
      std::vector<uint8_t> key = Data(kind == 0 ? 32 : 16);
      AfterCall("VL_SetKeyEx", VL_SetKeyEx(index, kind, slot, key.data()));
      break;
    }
    default: {
      Output out(16);
      CheckOutput("VL_GetSessionKey3", VL_GetSessionKey3(index, out.data()), out);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A hostile token answers at once; waiting between polls only slows the run.
  g_FindPauseMs = 0;
  g_PollIntervalMs = 0;
  // The layer still sleeps (for 0 ms) between polls; without slack those
  // sleeps return at once instead of costing 50 us each.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The device table belongs to the previous input's bus, which is gone.
  memset(m_vllist, 0, sizeof m_vllist);
  m_vlnum = 0;
  hostile::Start(data, size);
  constexpr int kCommands = 13;
  for (size_t calls = 0; calls < kMaxCallsPerInput && !hostile::Exhausted(); ++calls) {
    const uint8_t op = hostile::Byte() % (3 + kCommands);
    if (op == 0) {
      Find();
    } else if (op == 1) {
      Open();
    } else if (op == 2) {
      Close();
    } else {
      Command(static_cast<uint8_t>(op - 3));
    }
  }
  return 0;
}
