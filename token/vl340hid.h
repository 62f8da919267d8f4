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
  unsigned short wOpened;  // 1 while open through VL_Open
  // Channel flag: exchanges with this token encipher bytes 1..63 while it is
  // set. It is the token's own, not the process's: another token opened,
  // closed or probed in between never changes how this one is spoken to.
  int bIs340OrNot;
  unsigned char SessionKey[16];  // all zero when the token gave none
  unsigned char ChannelKey[24];  // SessionKey 0-7, 8-15, 0-7
  // The token the entry holds, as discovery recorded it: its USB device (bus
  // and device path, copied, since libusb may free the usb_device on a later
  // scan) and the PID above. dwTokenId numbers that token: a discovery keeps
  // the number while the index holds the same device and PID, draws a fresh
  // one when it holds another, and leaves 0 in entries it did not record. A
  // handle is only good for the token it was opened on (VL_TokenId).
  char szBusPath[LIBUSB_PATH_MAX];
  char szDevicePath[LIBUSB_PATH_MAX];
  unsigned int dwTokenId;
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
// with VL_ERR_LOCK_TIMEOUT, touching no token. Above g_ExchangeTimeoutMs, so
// a waiter outlasts one whole exchange of another process. Within a request
// the wait also ends with the request's time.
extern long g_LockTimeoutMs;  // 25000
// Pause between two GET_REPORT polls while the token is not ready. After 40
// failed polls, or once the exchange's time has passed, the exchange ends with
// the last transfer error.
extern int g_PollIntervalMs;  // 500
// How long one exchange takes at most, from the start of its SET_REPORT to the
// end of its last GET_REPORT: each transfer gets no more than the time left,
// so a token that stalls holds the lock (and the caller) for this long at most.
extern int g_ExchangeTimeoutMs;  // 20000
// How long one request takes at most: every exchange between VL_BeginRequest
// and VL_EndRequest, lock waits included, ends by then, and an exchange that
// would start later fails with VL_ERR_TIMEOUT before it takes the lock. A
// discovery is one request of its own, pause and every probe included: tokens
// it has no time left for are skipped and not recorded.
extern int g_RequestTimeoutMs;  // 25000
// Pause of discovery between its two device scans.
extern int g_FindPauseMs;  // 1000
// The lock report (VL_SetLog) is written at most once in this interval.
extern int g_LockReportIntervalMs;  // 60000

// Starts one request's time; the matching VL_EndRequest ends it. Calls nest:
// an inner request keeps the outer one's end. Outside any request only the
// bounds of the exchange and of the lock wait apply.
void VL_BeginRequest();
void VL_EndRequest();

// Where the layer reports what the service's administrator must hear of: a
// lock wait that ran out (another process holds the lock too long). line is a
// terminated text without newline, valid during the call; context is passed
// back as given. Null (the default) reports nothing. Called on the thread of
// the exchange, at most once per g_LockReportIntervalMs.
typedef void (*VL_LogFunc)(void *context, const char *line);
void VL_SetLog(VL_LogFunc log, void *context);

// The number of the token that entry index holds since the last discovery,
// or 0 when the index is outside the table or the discovery recorded nothing
// there. Numbers are never 0 for a recorded token.
unsigned int VL_TokenId(int index);

// One exchange: SET_REPORT of request (enciphered in place while the entry's
// channel flag is set), then GET_REPORT into response, which is written only when a
// response arrived. An index outside 0..31 or an entry without an open handle
// answers 5 without any transfer; a SET_REPORT that moved fewer than 64 bytes
// answers VL_ERR_SHORT_SEND (a negative transfer error passes unchanged). A
// lock wait that runs out answers VL_ERR_LOCK_TIMEOUT, a request whose time is
// spent VL_ERR_TIMEOUT, both without any transfer; an exchange that runs out
// of its own time answers its last transfer's error (-ETIMEDOUT when the
// token held the transfer past it).
int CommandReport(int index, unsigned char request[64], unsigned char response[64]);
int GetStatusCode(const unsigned char response[64]);

// Discovery and session keys. VL_Find: 0, 3, VL_ERR_TIMEOUT (the time ran
// out before any token was recorded), or the failed PID query's code;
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
