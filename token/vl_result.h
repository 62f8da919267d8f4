// Result codes of the token library. 0 is success; the numbers are part of
// what a web page sees, so they never change.
#pragma once

#include <errno.h>

enum {
  VL_OK = 0,
  VL_ERR_ACCESS = 1,          // token refused: access denied (status 0xF4, 0xFB)
  VL_ERR_HANDLE = 2,          // handle outside 0..31 or not open in this process
  VL_ERR_PARAM = 3,           // argument refused, PID not found or not matching
  VL_ERR_PIN_LOCKED = 4,      // status 0xF3
  VL_ERR_DEVICE = 5,          // no token at that index, or its USB device failed to open
  VL_ERR_NO_KEY = 6,          // status 0xF5
  VL_ERR_UNKNOWN_STATUS = 7,  // status byte outside the table
  VL_ERR_SLOT_TOO_HIGH = 26,  // VL_SetKeyEx: key slot above 8
  VL_ERR_SLOT_ZERO = 27,      // VL_SetKeyEx: key slot 0
  VL_ERR_REGISTRY_FULL = 28,  // AddThread: all entries of the row taken

  // Negative codes are transfer errors as libusb returns them (-errno). The
  // exchange produces these of its own:
  VL_ERR_SHORT_SEND = -EIO,          // SET_REPORT moved fewer than 64 bytes
  VL_ERR_LOCK_TIMEOUT = -ETIMEDOUT,  // device lock still held by another after g_LockTimeoutMs
  // The request's time (g_RequestTimeoutMs) was spent before the exchange
  // could start: no lock taken, nothing sent. The same number as a transfer
  // that timed out, so callers see one code for "too slow".
  VL_ERR_TIMEOUT = -ETIMEDOUT,
};
