// A program over the token library and the real libusb 0.1, for tests that
// put several processes on one emulated token.
//
//   vl40_token_driver hammer TAG ROUNDS
//     Finds and opens the token of the default PID, verifies the user PIN, then
//     ROUNDS times writes 60 bytes of its own (TAG 0..9 picks the place and the
//     filler) and reads them back, and reads the serial number. Exits 0 when
//     every answer was its own and right, 1 at the first that was not.
//   vl40_token_driver stop-after-set
//     Finds and opens the token, prints "open", then stops itself (SIGSTOP)
//     right after the SET_REPORT of its next exchange returns, holding the
//     token lock; continued, it finishes that exchange and exits 0.
//
// Diagnostics go to standard error; "done" goes to standard output at the end.
#include <dlfcn.h>
#include <signal.h>
#include <usb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vl340api.h"
#include "vl340hid.h"
#include "vl_result.h"

namespace {

constexpr const char *kPid = "0123ABCD";
constexpr const char *kUserPin = "1111111111111111";
constexpr int kUserPinKind = 0;
constexpr int kSetReportType = 0x21;
constexpr int kPiece = 60;
constexpr int kMaxTag = 9;
// "VT000001": the serial number of the first token of a bus.
constexpr unsigned char kSerial[8] = {0x56, 0x54, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};

bool g_stop_after_set = false;

int Fail(const char *what, int result) {
  std::fprintf(stderr, "vl40_token_driver: %s: %d\n", what, result);
  return 1;
}

int Open(int *handle) {
  unsigned count = 0;
  int r = vl_FindToken(kPid, &count);
  if (r != VL_OK || count < 1) return Fail("find", r != VL_OK ? r : -1);
  r = vl_OpenToken(handle, kPid, 1);
  if (r != VL_OK) return Fail("open", r);
  return 0;
}

// 60 bytes no other tag and no other round writes: the tag, the round, a filler.
std::string Piece(int tag, int round) {
  char head[16];
  std::snprintf(head, sizeof head, "%d:%06d:", tag, round);
  std::string s = head;
  s.resize(kPiece, static_cast<char>('a' + tag));
  return s;
}

int Hammer(int tag, int rounds) {
  int handle = -1;
  if (Open(&handle) != 0) return 1;
  int r = vl_Verify(handle, kUserPinKind, kUserPin);
  if (r != VL_OK) return Fail("verify", r);
  const unsigned short offset = static_cast<unsigned short>(tag * kPiece);
  for (int round = 0; round < rounds; ++round) {
    const std::string piece = Piece(tag, round);
    r = vl_Write(handle, offset, kPiece, piece.c_str());
    if (r != VL_OK) return Fail("write", r);
    char back[kPiece + 1] = {};
    r = vl_Read(handle, offset, kPiece, back);
    if (r != VL_OK) return Fail("read", r);
    if (piece != back) {
      std::fprintf(stderr, "vl40_token_driver: round %d read '%s', wrote '%s'\n", round, back,
                   piece.c_str());
      return 1;
    }
    unsigned char sn[sizeof kSerial] = {};
    r = vl_GetSN(handle, sn);
    if (r != VL_OK) return Fail("serial number", r);
    if (std::memcmp(sn, kSerial, sizeof kSerial) != 0) {
      std::fprintf(stderr, "vl40_token_driver: round %d: another serial number\n", round);
      return 1;
    }
  }
  // No close: its log-off would clear the PIN the other process verified.
  return 0;
}

int StopAfterSet() {
  int handle = -1;
  if (Open(&handle) != 0) return 1;
  std::printf("open\n");
  std::fflush(stdout);
  g_stop_after_set = true;
  unsigned char sn[sizeof kSerial] = {};
  const int r = vl_GetSN(handle, sn);
  if (r != VL_OK) return Fail("serial number", r);
  if (std::memcmp(sn, kSerial, sizeof kSerial) != 0) return Fail("serial number", -1);
  return 0;
}

}  // namespace

// Stands between the token library and libusb: the token library calls the
// libusb 0.1 API by name, so this definition takes its calls and hands them on.
extern "C" int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value,
                               int index, char *bytes, int size, int timeout) {
  using Fn = int (*)(usb_dev_handle *, int, int, int, int, char *, int, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usb_control_msg"));
  if (real == nullptr) return -ENOSYS;
  const int r = real(dev, requesttype, request, value, index, bytes, size, timeout);
  if (g_stop_after_set && requesttype == kSetReportType) {
    g_stop_after_set = false;
    raise(SIGSTOP);
  }
  return r;
}

int main(int argc, char **argv) {
  // Tests need no settle pause between the two scans of a discovery.
  g_FindPauseMs = 0;
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "hammer" && argc == 4) {
    const int tag = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    if (tag < 0 || tag > kMaxTag || rounds < 1) return 2;
    status = Hammer(tag, rounds);
  } else if (mode == "stop-after-set" && argc == 2) {
    status = StopAfterSet();
  } else {
    std::fprintf(stderr, "usage: vl40_token_driver hammer TAG ROUNDS | stop-after-set\n");
    return 2;
  }
  if (status == 0) std::printf("done\n");
  return status;
}
