// Token API layer: handle registry, hex texts and the token operations.
//
// Every text argument is measured with a bounded scan before use, and every
// length is checked against the text it describes, so no caller-supplied
// value can make the layer read past a text or send the token a length it
// cannot carry.
#include "vl340api.h"

#include <pthread.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include "vl340hid.h"
#include "vl_result.h"

unsigned int g_dwThreadId[VL_MAX_HANDLE][MAX_THREAD];
int bInit = 0;
// -1 until the first find: the device layer then runs without the lock.
int semid = -1;

namespace {

constexpr int PID_BYTES = 4;
constexpr int PIN_BYTES = 8;
constexpr int PID_DIGITS = 2 * PID_BYTES;
constexpr int PIN_DIGITS = 2 * PIN_BYTES;
constexpr int MAX_KEY_TEXT = 32;  // longest key field (kind 0)
constexpr int MAX_MESSAGE_TEXT = 51;
constexpr unsigned MAX_SEED = 51;
constexpr int MAX_SLOT = 8;
constexpr unsigned MAX_PIN_KIND = 1;  // 0 user PIN, 1 SO PIN
constexpr int SERIAL_BYTES = 8;
constexpr int RANDOM_BYTES = 16;
constexpr key_t SEM_KEY = VL_SEM_KEY;

bool IsHexDigit(char c) {
  if (c >= '0' && c <= '9') return true;
  // Clearing bit 5 folds a-f onto A-F; no other byte lands in A..F.
  const unsigned char upper = static_cast<unsigned char>(c) & 0xDF;
  return upper >= 'A' && upper <= 'F';
}

// The first count characters must all be hex digits. Stops at the first that
// is not, so a terminator ends the scan before anything past the text is read.
bool AllHex(const char *text, int count) {
  for (int i = 0; i < count; ++i) {
    if (!IsHexDigit(text[i])) return false;
  }
  return true;
}

// Caller has checked that text holds 2 * n hex digits.
void HexToBytes(const char *text, int n, unsigned char *out) {
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<unsigned char>((a2i(text[2 * i]) << 4) | a2i(text[2 * i + 1]));
  }
}

// True when text is exactly len characters long (reads at most len + 1 bytes).
bool HasLength(const char *text, size_t len) { return strnlen(text, len + 1) == len; }

// This process's identifier, taken once: getpid() is a system call and every
// token method checks its handle against it. A forked child is another
// process, with none of the parent's registrations: the fork handler takes the
// child's own identifier before the child's code goes on.
unsigned g_processId = 0;

void TakeProcessId() { g_processId = static_cast<unsigned>(getpid()); }

unsigned ProcessId() {
  // Without the fork handler a child would pass for its parent: ask every time.
  static const bool kept = pthread_atfork(nullptr, nullptr, TakeProcessId) == 0;
  if (!kept) return static_cast<unsigned>(getpid());
  if (g_processId == 0) TakeProcessId();
  return g_processId;
}

bool IsOpenHere(int handle) { return CheckOpen(handle, ProcessId()) == 0; }

// Opens the inter-process device lock, creating it free when no process has
// yet. An existing set keeps its value: another process may hold the lock.
void InitLibrary() {
  semid = semget(SEM_KEY, 1, 0);
  if (semid == -1) {
    semid = semget(SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semid != -1) {
      semctl(semid, 0, SETVAL, 1);
    } else {
      // Lost a creation race: the winner has set it up; just open it.
      semid = semget(SEM_KEY, 1, 0);
    }
  }
  bInit = 1;
}

// One operation is one request of the device layer: its exchanges, however
// many, end within the request's time, so no caller is held up for longer.
class Request {
 public:
  Request() { VL_BeginRequest(); }
  ~Request() { VL_EndRequest(); }
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
};

// vl_Read and vl_Write: 60-byte pieces in offset order, then the remainder.
// The first failing piece ends the transfer; earlier pieces stay done. A
// piece the request has no time left for fails with VL_ERR_TIMEOUT.
template <typename Piece, typename Ptr>
int Transfer(int handle, unsigned short offset, int length, Ptr ptr, Piece piece) {
  const int n = length / VL_PIECE_SIZE;
  for (int i = 0; i < n; ++i) {
    const int r = piece(handle, static_cast<unsigned short>(offset + VL_PIECE_SIZE * i),
                        VL_PIECE_SIZE, ptr + VL_PIECE_SIZE * i);
    if (r != VL_OK) return r;
  }
  const int rest = length - VL_PIECE_SIZE * n;
  if (rest == 0) return VL_OK;
  return piece(handle, static_cast<unsigned short>(offset + VL_PIECE_SIZE * n), rest,
               ptr + VL_PIECE_SIZE * n);
}

// Refuses storage ranges the token does not have, and negative lengths (the
// device carries a length as one byte: -1 would read as 255).
bool StorageRangeOk(unsigned short offset, int length) {
  if (static_cast<long long>(offset) + length > VL_STORAGE_SIZE) return false;
  return length >= 0;
}

}  // namespace

int CheckThread(int handle, unsigned id) {
  if (static_cast<unsigned>(handle) >= static_cast<unsigned>(VL_MAX_HANDLE)) return -1;
  for (int i = 0; i < MAX_THREAD; ++i) {
    if (g_dwThreadId[handle][i] == id) return i;
  }
  return -1;
}

int AddThread(int handle, unsigned id) {
  if (static_cast<unsigned>(handle) >= static_cast<unsigned>(VL_MAX_HANDLE)) return VL_ERR_HANDLE;
  if (CheckThread(handle, id) >= 0) return VL_OK;
  for (int i = 0; i < MAX_THREAD; ++i) {
    if (g_dwThreadId[handle][i] == 0) {
      g_dwThreadId[handle][i] = id;
      return VL_OK;
    }
  }
  return VL_ERR_REGISTRY_FULL;
}

int RemoveThread(int handle, unsigned id) {
  const int i = CheckThread(handle, id);
  if (i < 0) return -1;
  g_dwThreadId[handle][i] = 0;
  return i;
}

int CheckOpen(int handle, unsigned id) {
  if (static_cast<unsigned>(handle) >= static_cast<unsigned>(VL_MAX_HANDLE)) return -1;
  // 0 marks a free entry; it never names an opener.
  if (id == 0) return -1;
  return CheckThread(handle, id) >= 0 ? 0 : -1;
}

unsigned char a2i(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

char *i2aHex(unsigned char b, char *out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[b >> 4];
  out[1] = kDigits[b & 0x0F];
  return out;
}

int vl_FindToken(const char *pid, unsigned *count) {
  if (pid == nullptr || count == nullptr) return VL_ERR_PARAM;
  if (!HasLength(pid, PID_DIGITS)) return VL_ERR_PARAM;
  if (!AllHex(pid, PID_DIGITS)) return VL_ERR_PARAM;
  unsigned char bytes[PID_BYTES];
  HexToBytes(pid, PID_BYTES, bytes);

  if (!bInit) InitLibrary();
  // The device layer closes every token below; no handle may outlive that.
  memset(g_dwThreadId, 0, sizeof g_dwThreadId);
  return VL_Find(bytes, count);
}

unsigned vl_TokenId(int handle) { return VL_TokenId(handle); }

int vl_OpenToken(int *handle, const char *pid, int position) {
  if (handle == nullptr || pid == nullptr) return VL_ERR_PARAM;
  if (!HasLength(pid, PID_DIGITS)) return VL_ERR_PARAM;
  if (position < 1) return VL_ERR_PARAM;
  if (!AllHex(pid, PID_DIGITS)) return VL_ERR_PARAM;
  unsigned char bytes[PID_BYTES];
  HexToBytes(pid, PID_BYTES, bytes);

  const unsigned id = ProcessId();
  const Request request;
  const int r = VL_Open(position - 1, handle, bytes);
  // A full registry row leaves the token open but unusable here (every later
  // operation answers 2); the open itself still succeeded.
  if (r == VL_OK) AddThread(*handle, id);
  return r;
}

int vl_CloseToken(int handle) {
  const unsigned id = ProcessId();
  if (CheckOpen(handle, id) != 0) return VL_ERR_HANDLE;
  RemoveThread(handle, id);
  for (int i = 0; i < MAX_THREAD; ++i) {
    if (g_dwThreadId[handle][i] != 0) return VL_OK;
  }
  const Request request;
  return VL_CloseHandle(handle);
}

int vl_Verify(int handle, int kind, const char *pin) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (pin == nullptr) return VL_ERR_PARAM;
  if (static_cast<unsigned>(kind) > MAX_PIN_KIND) return VL_ERR_PARAM;
  // Only the first 16 characters count; a shorter text fails at its terminator.
  if (!AllHex(pin, PIN_DIGITS)) return VL_ERR_PARAM;
  unsigned char bytes[PIN_BYTES];
  HexToBytes(pin, PIN_BYTES, bytes);
  const Request request;
  const int r = VL_VerifyPIN(handle, kind, bytes);
  explicit_bzero(bytes, sizeof bytes);
  return r;
}

int vl_ChangeUserPIN(int handle, const char *current, const char *new_pin) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (current == nullptr || new_pin == nullptr) return VL_ERR_PARAM;
  if (!HasLength(current, PIN_DIGITS) || !HasLength(new_pin, PIN_DIGITS)) return VL_ERR_PARAM;
  for (int i = 0; i < PIN_DIGITS; ++i) {
    if (!IsHexDigit(current[i]) || !IsHexDigit(new_pin[i])) return VL_ERR_PARAM;
  }
  unsigned char bytes[PIN_BYTES];
  HexToBytes(current, PIN_BYTES, bytes);
  const Request request;
  int r = VL_VerifyPIN(handle, 0, bytes);
  if (r == VL_OK) {
    HexToBytes(new_pin, PIN_BYTES, bytes);
    r = VL_SetUserPIN(handle, bytes);
  }
  explicit_bzero(bytes, sizeof bytes);
  return r;
}

int vl_SetKeyEx(int handle, int kind, int slot, const char *key) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (key == nullptr) return VL_ERR_PARAM;
  const size_t len = strnlen(key, MAX_KEY_TEXT + 1);
  if (len > static_cast<size_t>(MAX_KEY_TEXT)) return VL_ERR_PARAM;
  if (slot < 1 || slot > MAX_SLOT) return VL_ERR_PARAM;
  // The device reads a full key field (32 bytes for kind 0, 16 otherwise):
  // hand it one that holds the text and zeros, never bytes past the text.
  unsigned char field[MAX_KEY_TEXT] = {};
  memcpy(field, key, len);
  const Request request;
  const int r = VL_SetKeyEx(handle, kind, slot, field);
  explicit_bzero(field, sizeof field);
  return r;
}

int vl_SetKey(int handle, int slot, const char *key) { return vl_SetKeyEx(handle, 0, slot, key); }

int vl_HMAC_MD5(int handle, int slot, int length, const char *message, unsigned char *digest) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (slot < 1 || slot > MAX_SLOT) return VL_ERR_PARAM;
  if (message == nullptr) return VL_ERR_PARAM;
  const size_t text_len = strnlen(message, MAX_MESSAGE_TEXT + 1);
  if (text_len > static_cast<size_t>(MAX_MESSAGE_TEXT)) return VL_ERR_PARAM;
  // The device copies length bytes of the message into its request.
  if (length < 0 || static_cast<size_t>(length) > text_len) return VL_ERR_PARAM;
  if (digest == nullptr) return VL_ERR_PARAM;
  const Request request;
  return VL_MD5(handle, slot, length, reinterpret_cast<const unsigned char *>(message), digest);
}

int vl_Read(int handle, unsigned short offset, int length, char *buffer) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (!StorageRangeOk(offset, length)) return VL_ERR_PARAM;
  if (buffer == nullptr) return VL_ERR_PARAM;
  const Request request;
  return Transfer(handle, offset, length, reinterpret_cast<unsigned char *>(buffer), VL_Read);
}

int vl_Write(int handle, unsigned short offset, int length, const char *data) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (!StorageRangeOk(offset, length)) return VL_ERR_PARAM;
  if (data == nullptr) return VL_ERR_PARAM;
  // Bytes past the end of the text are not the caller's data.
  if (strnlen(data, static_cast<size_t>(length)) < static_cast<size_t>(length)) {
    return VL_ERR_PARAM;
  }
  const Request request;
  return Transfer(handle, offset, length, reinterpret_cast<const unsigned char *>(data), VL_Write);
}

int vl_GenPID(int handle, unsigned seed_length, const char *seed, char *pid_text) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (seed_length > MAX_SEED) return VL_ERR_PARAM;
  if (seed == nullptr) return VL_ERR_PARAM;
  if (strnlen(seed, seed_length) < seed_length) return VL_ERR_PARAM;
  if (pid_text == nullptr) return VL_ERR_PARAM;
  unsigned char pid[PID_BYTES];
  const Request request;
  const int r = VL_SetPID(handle, static_cast<int>(seed_length),
                          reinterpret_cast<const unsigned char *>(seed), pid);
  if (r != VL_OK) return r;
  for (int i = 0; i < PID_BYTES; ++i) i2aHex(pid[i], pid_text + 2 * i);
  return VL_OK;
}

int vl_SetupToken(int handle, unsigned char high, unsigned char low, unsigned char flag,
                  unsigned char reserved) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (reserved != 0) return VL_ERR_PARAM;
  if (high > 15 || low > 15) return VL_ERR_PARAM;
  if (flag > 1) return VL_ERR_PARAM;
  const Request request;
  return VL_SetToken(handle, high, low, flag);
}

int vl_GetSN(int handle, unsigned char *serial) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (serial == nullptr) return VL_ERR_PARAM;
  unsigned char sn[SERIAL_BYTES];
  const Request request;
  const int r = VL_GetHSN(handle, sn);
  if (r == VL_OK) memcpy(serial, sn, sizeof sn);
  return r;
}

int vl_GenRandom(int handle, unsigned char *random) {
  if (!IsOpenHere(handle)) return VL_ERR_HANDLE;
  if (random == nullptr) return VL_ERR_PARAM;
  unsigned char bytes[RANDOM_BYTES];
  const Request request;
  const int r = VL_GenRandom(handle, bytes);
  if (r == VL_OK) memcpy(random, bytes, sizeof bytes);
  return r;
}
