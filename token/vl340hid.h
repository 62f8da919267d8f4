// Device protocol layer: discovery, session keys, the command exchange and the
// command set of VL40 tokens over USB HID feature reports (libusb 0.1).
//
// Every function returns an int result code (token/vl_result.h): 0 on success,
// a status-byte code, or a negative libusb transfer error. Outputs are written
// only when the result is 0. Nothing here is thread-safe: the process-wide
// tables below belong to one thread at a time; exchanges are serialised between
// processes by the System V semaphore with key VL_SEM_KEY.
#pragma once

#include <usb.h>

#define MAX_DEVICE 32
#define VL_REPORT_SIZE 64
#define VL_REPORT_DATA 60  // data bytes 4..63 of a report
#define VL_SEM_KEY 340

struct VL_DEVICE {
  struct usb_device *pDevice;  // enumerated device, set by discovery
  usb_dev_handle *hDevice;     // open handle, or null
  unsigned char dwPID[4];
  unsigned short bcdDevice;
  unsigned short wOpened;        // 1 while open through VL_Open
  // Channel flag: exchanges with this token encipher bytes 1..63 while it is
  // set. It is the token's own, not the process's: another token opened,
  // closed or probed in between never changes how this one is spoken to.
  int bIs340OrNot;
  unsigned char SessionKey[16];  // all zero when the token gave none
  unsigned char ChannelKey[24];  // SessionKey 0-7, 8-15, 0-7
};

extern VL_DEVICE m_vllist[MAX_DEVICE];
extern int m_vlnum;

extern const unsigned short VL_VendorID;   // 0x1209
extern const unsigned short VL_ProductID;  // 0x4C40

// Communication key shared with the token firmware, wrapping session keys.
// Starts as the built-in default; VL_SetCommPassword replaces it.
extern unsigned char g_CommPassword[16];
void VL_SetCommPassword(const unsigned char key[16]);
// Parses 32 hex digits (either case) into key. Returns false, leaving key
// untouched, for any other text.
bool VL_ParseCommPassword(const char *text, unsigned char key[16]);

// How long an exchange waits for the inter-process lock before it gives up
// with VL_ERR_LOCK_TIMEOUT, touching no token.
extern long g_LockTimeoutMs;  // 60000
// Pause between two GET_REPORT polls while the token is not ready. After 40
// failed polls, or once the response bound has passed since the request was
// sent, the exchange ends with the last transfer error.
extern int g_PollIntervalMs;  // 500
// How long an exchange waits for its response in all. Each GET_REPORT gets at
// most the time that is left, so a token that stalls every fetch holds the
// lock (and the caller) for about this long, not for 40 full transfer timeouts.
extern int g_ResponseTimeoutMs;  // 20000
// Pause of discovery between its two device scans.
extern int g_FindPauseMs;  // 1000

// One exchange: SET_REPORT of request (enciphered in place while the entry's
// channel flag is set), then GET_REPORT into response, which is written only when a
// response arrived. An index outside 0..31 or an entry without an open handle
// answers 5 without any transfer; a SET_REPORT that moved fewer than 64 bytes
// answers VL_ERR_SHORT_SEND (a negative transfer error passes unchanged).
int CommandReport(int index, unsigned char request[64], unsigned char response[64]);
int GetStatusCode(const unsigned char response[64]);

// Discovery and session keys. VL_Find: 0, 3, or the failed PID query's code;
// records at most MAX_DEVICE tokens. VL_Open: 0, 5 (bad index or PID, or the
// device cannot be opened: *handle = -1), 3 (PID unreadable or different; the
// entry is then closed and its handle released).
// VL_CloseHandle: 0 (closed an open entry), 2 (was not open), 5 (negative).
int VL_Find(const unsigned char pid[4], unsigned int *count);
int VL_Open(int index, int *handle, const unsigned char pid[4]);
int VL_CloseHandle(int index);
int CloseAllDevice();
int VL_GetSessionKey3(int index, unsigned char key[16]);

// Command set. A negative index answers 5 without an exchange; a negative
// length, one above the 60 data bytes of a report, or a missing buffer answers
// 3 without an exchange. A length of 0 sends (VL_Read: returns) no data bytes.
int VL_GenRandom(int index, unsigned char out[16]);
int VL_MD5(int index, int slot, int length, const unsigned char *data, unsigned char out[16]);
int VL_Write(int index, unsigned short address, int length, const unsigned char *data);
int VL_Read(int index, unsigned short address, int length, unsigned char *out);
int VL_SetPID(int index, int seed_length, const unsigned char *seed, unsigned char out[4]);
int VL_GetPID(int index, unsigned char out[4]);
int VL_SetToken(int index, unsigned char first, unsigned char second, unsigned char flag);
int VL_SetUserPIN(int index, const unsigned char pin[8]);
int VL_VerifyPIN(int index, int kind, const unsigned char pin[8]);
int VL_GetHSN(int index, unsigned char out[8]);
int VL_LogOff(int index, int end_flag);
// Reads 32 key bytes for kind 0, 16 for any other kind.
int VL_SetKeyEx(int index, int kind, int slot, const unsigned char *key);
