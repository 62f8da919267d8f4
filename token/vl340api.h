// Token API layer: token handles, the per-process registry of open handles and
// the token operations that the method dispatcher calls.
//
// Every operation returns an int result code (token/vl_result.h): 0 on success,
// 2 (VL_ERR_HANDLE) when the handle is outside 0..31 or not open in this
// process, 3 (VL_ERR_PARAM) when an argument is refused, any other code as the
// device layer returned it. Checks run handle first, then arguments, then
// device calls; a refusal (2 or 3) changes nothing and reaches no token.
// Outputs are written only by device calls that succeed. Each operation is
// one request of the device layer: its exchanges end within
// g_RequestTimeoutMs, and one that cannot start in time fails with
// VL_ERR_TIMEOUT. Nothing here is thread-safe: one thread at a time.
#pragma once

// Handles the layer accepts: 0 .. VL_MAX_HANDLE - 1, one per device table entry.
inline constexpr int VL_MAX_HANDLE = 32;
// Registry entries per handle.
inline constexpr int MAX_THREAD = 100;
// Storage as the token offers it; one device request carries at most 60 bytes.
inline constexpr int VL_STORAGE_SIZE = 6144;
inline constexpr int VL_PIECE_SIZE = 60;

// The registry: for each handle the process identifiers (getpid) that opened
// it; 0 marks a free entry.
extern unsigned int g_dwThreadId[VL_MAX_HANDLE][MAX_THREAD];
// 1 once the first find has initialised the library.
extern int bInit;
// The inter-process semaphore set, or -1 when it could not be opened.
extern int semid;

// Index of the first entry of handle's row equal to id, or -1. A handle
// outside 0..31 has no row: -1.
int CheckThread(int handle, unsigned id);
// 0 when id is in the row already or was stored in a free entry; 28 when the
// row is full; 2 for a handle outside 0..31.
int AddThread(int handle, unsigned id);
// Clears the entry holding id and returns its index; -1 (nothing changed) when
// id is not in the row or the handle is outside 0..31.
int RemoveThread(int handle, unsigned id);
// 0 when handle is 0..31 and id (non-zero) is registered for it, else -1.
int CheckOpen(int handle, unsigned id);
// Value of a hex digit character (either case); 0 for any other character.
unsigned char a2i(char c);
// Writes the two upper-case hex digits of b to out[0] and out[1], no
// terminator. Returns out.
char *i2aHex(unsigned char b, char *out);

// Lists the tokens carrying the PID (8 hex digits) and stores how many in
// *count. Closes every token of the process and forgets every registration,
// whatever the device layer answers once the PID text has passed.
int vl_FindToken(const char *pid, unsigned *count);
// Opens the token at position (1 = first) of the last find, checks its PID and
// registers the handle, written to *handle, for this process.
int vl_OpenToken(int *handle, const char *pid, int position);
// The number of the token that handle addresses since the last find: never 0
// for a token the find recorded, 0 for any other handle. A find keeps the
// number while the same USB device with the same PID stands at that place,
// so a holder of a handle who kept the number from its open can tell that a
// later find put another token there: the handle is then void.
unsigned vl_TokenId(int handle);
// Drops this process's registration; closes the token when none is left.
int vl_CloseToken(int handle);
// kind 0 user PIN, 1 SO PIN. Only the first 16 characters of pin are read and
// must be hex digits.
int vl_Verify(int handle, int kind, const char *pin);
// Both PINs exactly 16 hex digits. The new PIN is sent only after the current
// one verified as the user PIN.
int vl_ChangeUserPIN(int handle, const char *current, const char *new_pin);
// key: a text of at most 32 characters, zero-padded to the key field (32 bytes
// for kind 0, 16 otherwise). slot 1..8.
int vl_SetKeyEx(int handle, int kind, int slot, const char *key);
int vl_SetKey(int handle, int slot, const char *key);
// HMAC-MD5 in the token of the first length bytes of message (a text of at
// most 51 characters; 0 <= length <= its length) under the key in slot 1..8.
// digest: 16 bytes.
int vl_HMAC_MD5(int handle, int slot, int length, const char *message, unsigned char *digest);
// Storage transfers of 0 <= length, offset + length <= 6144, cut into requests
// of 60 bytes in offset order; the first failing piece ends the transfer and
// its code is returned (earlier pieces stay done). buffer: length bytes.
int vl_Read(int handle, unsigned short offset, int length, char *buffer);
// data: a text of at least length characters.
int vl_Write(int handle, unsigned short offset, int length, const char *data);
// New PID from a seed text (seed_length <= 51 and <= its length). pid_text
// receives 8 upper-case hex digits, no terminator.
int vl_GenPID(int handle, unsigned seed_length, const char *seed, char *pid_text);
// high, low 0..15; flag 0 or 1; reserved 0.
int vl_SetupToken(int handle, unsigned char high, unsigned char low, unsigned char flag,
                  unsigned char reserved);
// serial: 8 bytes.
int vl_GetSN(int handle, unsigned char *serial);
// random: 16 bytes.
int vl_GenRandom(int handle, unsigned char *random);
