// Test-side view of the virtual USB bus: what the host sent, and control over
// the bus. The libusb 0.1 functions themselves are declared in <usb.h>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

class VirtualToken;

// One usb_control_msg call as the bus received it.
struct Transfer {
  int token;                   // 0-based position of the addressed token on the bus
  int requesttype;             // bmRequestType
  int request;                 // bRequest
  int value;                   // wValue
  int index;                   // wIndex
  int size;                    // wLength
  int timeout;                 // milliseconds
  std::vector<uint8_t> bytes;  // wire bytes: sent (SET_REPORT) or delivered (GET_REPORT)
  int result;                  // what usb_control_msg returned
};

// Builds a fresh bus from a VL40_VTOKEN-style configuration (nullptr or ""
// gives one default token) and forgets every record. Existing handles become
// invalid. Returns false and holds no token when the text is malformed, or a
// state file is malformed, unreadable or in use: a token with state=PATH holds
// an exclusive lock on PATH.lock for as long as the bus holds it, and the old
// bus lets go of its locks before the new one takes them.
bool Reset(const char *config);

std::vector<Transfer> Transfers();  // in order received
void ClearTransfers();
// usb_open calls that handed out a handle since Reset. As libusb 0.1 on Linux,
// the bus hands one out for an unplugged token too; every call on that handle
// fails with -EBADF, and usb_close releases it.
int OpenCount();
int CloseCount();   // usb_close calls since Reset
int OpenHandles();  // handles open right now
int TokenCount();
// The firmware model of token i (0-based), for tests that inspect or change it.
VirtualToken *Token(int i);

// Transfers that failed with -EPIPE because of wrong parameters (request type,
// request, value, index, length other than 64, no buffer) or because they were
// bulk or interrupt transfers, which a token never answers. Since Reset.
int RejectedTransfers();
// Fault for the host's handling of a failed send: from now on every SET_REPORT
// that would succeed returns count (any value; a negative one is an error code,
// -errno) and its report does not reach the token, so a GET_REPORT after it
// returns the previous response. Transfers with wrong parameters, on a stale
// handle or to an unplugged token fail as before. SetSendCount(64) or Reset
// ends the fault.
void SetSendCount(int count);
// False once token i has been unplugged (unplug_after) or when there is no token i.
bool Present(int i);

}  // namespace vtoken
