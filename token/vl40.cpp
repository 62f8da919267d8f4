// The token method dispatcher: method lists, parameter forms and result texts.
#include "vl40.h"

#include <ctype.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "json_text.h"
#include "vl340api.h"
#include "vl340hid.h"
#include "vl_result.h"

namespace {

using rapidjson::SizeType;
using rapidjson::Value;

// Every text written here is at most 60 characters; the buffer leaves room.
constexpr size_t RESULT_SIZE = 128;
constexpr int MAX_STORAGE_PIECE = 60;
// The marker of a call without parameters, byte for byte.
constexpr char NO_PARAMS[] = "{}";
constexpr size_t PID_TEXT = 8;

// What one call may use of its dispatcher: the handle it may use (-1 when it
// may use none), the number of the token that handle was opened on, and the
// site it acts for. Only an open sets the first two.
struct Session {
  int handle;
  unsigned token;
  const std::string &site;
};

// Which site holds the session on each handle, and on which token. The token
// library registers handles for the whole process, so every connection would
// otherwise share every session, and one site's verified PIN would sign for
// another site's page. Handles belong to the process: so does this table.
struct Holder {
  std::string site;
  unsigned token = 0;  // vl_TokenId when the site opened it; 0: no holder
};
Holder g_holders[VL_MAX_HANDLE];

bool Holds(int handle, const std::string &site, unsigned token) {
  if (handle < 0 || handle >= VL_MAX_HANDLE || token == 0) return false;
  return g_holders[handle].token == token && g_holders[handle].site == site;
}

// The PID text the library accepts. Checked before anything else happens,
// so that an open the library would refuse ends nobody's session.
bool PidText(const char *pid) {
  if (strnlen(pid, PID_TEXT + 1) != PID_TEXT) return false;
  for (size_t i = 0; i < PID_TEXT; ++i) {
    if (!isxdigit(static_cast<unsigned char>(pid[i]))) return false;
  }
  return true;
}

// The process holds one registration per handle (an open registers its
// process once, however many pages open it): one close empties the row, so
// the library logs the token off and closes it, as a page's close does.
// The log-off makes the token forget the PINs the holder verified.
void EndSession(int handle) {
  vl_CloseToken(handle);
  g_holders[handle] = Holder();
}

// An open of a token that is open already reads its PID again, and refuses
// (3) one that carries another PID only after it has dropped the USB handle
// the token's session runs on: that session's pages would reach nothing, and
// the token would keep their verified PINs for whoever opens it next. So the
// token is asked first, through the open handle, which costs the session
// nothing (asked, not the PID the find saw: a page may have given it a new
// one since). When another site holds the session, it ends next, so the
// newcomer inherits nothing; pages of the holder's own site share it,
// verified PINs included. Returns 0 when the open may go on, or what the open
// answers instead.
int BeforeOpen(int handle, const std::string &site, const char *pid) {
  if (CheckOpen(handle, static_cast<unsigned>(getpid())) != 0) return VL_OK;
  unsigned char asked[PID_TEXT / 2];
  for (size_t i = 0; i < sizeof asked; ++i) {
    asked[i] = static_cast<unsigned char>(a2i(pid[2 * i]) << 4 | a2i(pid[2 * i + 1]));
  }
  unsigned char found[sizeof asked];
  const int r = VL_GetPID(handle, found);
  if (r == VL_OK && memcmp(found, asked, sizeof asked) != 0) return VL_ERR_PARAM;
  // A token that cannot say its PID now (gone, or busy past the request's
  // time) fails the open too. The holder's own pages let the open go on: on
  // a token that is gone it drops the handle, so they find none rather than
  // a dead one. Another site's session stays, for only an open that succeeds
  // may end it.
  if (Holds(handle, site, vl_TokenId(handle))) return VL_OK;
  // VL_ERR_DEVICE: an open that failed on the device left no USB handle to
  // ask through (nor to log off through); the open opens the device anew.
  if (r != VL_OK && r != VL_ERR_DEVICE) return VL_ERR_PARAM;
  EndSession(handle);
  return VL_OK;
}

// One page request is one request of the device layer, however many
// exchanges it takes: the page hears back within one request's time.
class Request {
 public:
  Request() { VL_BeginRequest(); }
  ~Request() { VL_EndRequest(); }
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
};

// The handles whose session `site` holds on a token open in this process.
template <typename Each>
void ForEachSessionOf(const std::string &site, Each each) {
  for (int handle = 0; handle < VL_MAX_HANDLE; ++handle) {
    if (CheckOpen(handle, static_cast<unsigned>(getpid())) == 0 &&
        Holds(handle, site, vl_TokenId(handle))) {
      each(handle);
    }
  }
}

int Refuse(char *text) {
  snprintf(text, RESULT_SIZE, "%d", VL_ERR_PARAM);
  return VL_ERR_PARAM;
}

// The result code as the text: "0" on success, the decimal code otherwise.
int Code(int r, char *text) {
  snprintf(text, RESULT_SIZE, "%d", r);
  return r;
}

int Hex(int r, const unsigned char *bytes, int n, char *text) {
  if (r != VL_OK) return Code(r, text);
  for (int i = 0; i < n; ++i) i2aHex(bytes[i], text + 2 * i);
  text[2 * n] = '\0';
  return r;
}

bool Int(const Value &params, SizeType i, int *out) {
  if (i >= params.Size() || !params[i].IsInt()) return false;
  *out = params[i].GetInt();
  return true;
}

bool Str(const Value &params, SizeType i, const char **out, SizeType *len = nullptr) {
  if (i >= params.Size() || !params[i].IsString()) return false;
  *out = params[i].GetString();
  if (len != nullptr) *len = params[i].GetStringLength();
  return true;
}

// ---- array list --------------------------------------------------------

int FindToken(Session &, const Value &p, char *text) {
  const char *pid;
  if (!Str(p, 0, &pid)) return Refuse(text);
  unsigned count = 0;
  const int r = vl_FindToken(pid, &count);
  if (r != VL_OK) return Code(r, text);
  snprintf(text, RESULT_SIZE, "%d", static_cast<int>(count));
  return r;
}

int OpenToken(Session &s, const Value &p, char *text) {
  const char *pid;
  int position;
  if (!Str(p, 0, &pid) || !Int(p, 1, &position)) return Refuse(text);
  const Request request;
  if (position >= 1 && PidText(pid)) {
    const int refused = BeforeOpen(position - 1, s.site, pid);
    if (refused != VL_OK) return Code(refused, text);
  }
  const int r = vl_OpenToken(&s.handle, pid, position);
  if (r == VL_OK) {
    // The handle is good for this token only, whatever a later find puts at
    // its place, and for this site only, until another site opens it.
    s.token = vl_TokenId(s.handle);
    g_holders[s.handle] = Holder{s.site, s.token};
  }
  return Code(r, text);
}

int Verify(Session &s, const Value &p, char *text) {
  int kind;
  const char *pin;
  if (!Int(p, 0, &kind) || !Str(p, 1, &pin)) return Refuse(text);
  return Code(vl_Verify(s.handle, kind, pin), text);
}

int SetKey(Session &s, const Value &p, char *text) {
  int slot;
  const char *key;
  if (!Int(p, 0, &slot) || !Str(p, 1, &key)) return Refuse(text);
  return Code(vl_SetKey(s.handle, slot, key), text);
}

int HmacMd5(Session &s, const Value &p, char *text) {
  int slot, length;
  const char *message;
  if (!Int(p, 0, &slot) || !Int(p, 1, &length) || !Str(p, 2, &message)) return Refuse(text);
  unsigned char digest[16] = {};
  return Hex(vl_HMAC_MD5(s.handle, slot, length, message, digest), digest, 16, text);
}

int Read(Session &s, const Value &p, char *text) {
  int length;
  if (!Int(p, 1, &length) || length > MAX_STORAGE_PIECE) return Refuse(text);
  int offset;
  if (!Int(p, 0, &offset)) return Refuse(text);
  char buffer[MAX_STORAGE_PIECE + 1] = {};
  const int r = vl_Read(s.handle, static_cast<unsigned short>(offset), length, buffer);
  if (r != VL_OK) return Code(r, text);
  // The bytes read are the text: up to the first zero byte.
  memcpy(text, buffer, strnlen(buffer, MAX_STORAGE_PIECE));
  return r;
}

int Write(Session &s, const Value &p, char *text) {
  int offset, length;
  const char *data;
  SizeType data_len;
  if (!Int(p, 0, &offset) || !Int(p, 1, &length) || !Str(p, 2, &data, &data_len)) {
    return Refuse(text);
  }
  if (length > MAX_STORAGE_PIECE || data_len == 0) return Refuse(text);
  return Code(vl_Write(s.handle, static_cast<unsigned short>(offset), length, data), text);
}

int ChangeUserPIN(Session &s, const Value &p, char *text) {
  const char *current, *new_pin;
  if (!Str(p, 0, &current) || !Str(p, 1, &new_pin)) return Refuse(text);
  return Code(vl_ChangeUserPIN(s.handle, current, new_pin), text);
}

int GenPID(Session &s, const Value &p, char *text) {
  const char *seed;
  SizeType seed_len;
  if (!Str(p, 0, &seed, &seed_len)) return Refuse(text);
  char pid[16] = {};
  const int r = vl_GenPID(s.handle, seed_len, seed, pid);
  // A failure travels only in the return value; the text stays empty.
  if (r == VL_OK) memcpy(text, pid, 8);
  return r;
}

int SetupToken(Session &s, const Value &p, char *text) {
  int high, low, flag;
  if (!Int(p, 0, &high) || !Int(p, 1, &low) || !Int(p, 2, &flag)) return Refuse(text);
  return Code(vl_SetupToken(s.handle, static_cast<unsigned char>(high),
                            static_cast<unsigned char>(low), static_cast<unsigned char>(flag), 0),
              text);
}

// ---- no-parameter list -------------------------------------------------

int GetSN(int handle, char *text) {
  unsigned char serial[8] = {};
  return Hex(vl_GetSN(handle, serial), serial, 8, text);
}

int GenRandom(int handle, char *text) {
  unsigned char random[16] = {};
  return Hex(vl_GenRandom(handle, random), random, 16, text);
}

// A page can close only its own site's session: through a handle that is
// void for it, this answers 2 and closes nothing.
int CloseToken(int handle, char *text) { return Code(vl_CloseToken(handle), text); }

struct ArrayMethod {
  const char *name;
  int (*run)(Session &session, const Value &params, char *text);
};

struct PlainMethod {
  const char *name;
  int (*run)(int handle, char *text);
};

// Names are compared in this order; the first equal one runs.
const ArrayMethod kArrayMethods[] = {
    {"VL40_FindToken", FindToken}, {"VL40_OpenToken", OpenToken},
    {"VL40_Verify", Verify},       {"VL40_SetKey", SetKey},
    {"VL40_HMAC_MD5", HmacMd5},    {"VL40_Read", Read},
    {"VL40_Write", Write},         {"VL40_ChangeUserPIN", ChangeUserPIN},
    {"VL40_GenPID", GenPID},       {"VL40_SetupToken", SetupToken},
};

const PlainMethod kPlainMethods[] = {
    {"VL40_GetSN", GetSN},
    {"VL40_GenRandom", GenRandom},
    {"VL40_CloseToken", CloseToken},
};

}  // namespace

// No token until the first open: -1 makes every method that uses it answer 2.
VL40::VL40(std::string site) : m_handle(-1), m_tokenId(0), m_site(std::move(site)) {}

VL40::~VL40() = default;

int VL40::myInvoke(const char *method, const char *param, char **out) {
  if (out == nullptr) return VL_ERR_PARAM;
  // Zero-filled: every path leaves a terminated text, the empty one included.
  char *text = new char[RESULT_SIZE]();
  *out = text;
  if (method == nullptr || param == nullptr) return Refuse(text);

  // Another page's find may have put another token at the handle's place
  // since this page opened it, or a page of another site may have opened the
  // token since: the handle then addresses no token at all, so nothing this
  // page sends can reach the other page's token or use its verified PINs.
  const bool usable = vl_TokenId(m_handle) == m_tokenId && Holds(m_handle, m_site, m_tokenId);
  const int handle = usable ? m_handle : -1;

  if (strcmp(param, NO_PARAMS) == 0) {
    for (const PlainMethod &m : kPlainMethods) {
      if (strcmp(method, m.name) == 0) return m.run(handle, text);
    }
    // Unknown, or a method that needs parameters: the page must hear of it.
    return Refuse(text);
  }

  // The parser refuses a lone high-surrogate escape, which a page's
  // JSON.stringify writes for an unpaired surrogate: given its internal form
  // instead, a string parameter keeps it and the page reads back what it wrote.
  std::string rewritten;
  const char *json = param;
  if (json_text::LoneHighSurrogatesToBytes(param, strlen(param), &rewritten)) {
    json = rewritten.c_str();
  }
  // Iterative parsing: a deeply nested text must not exhaust the stack.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json);
  if (doc.HasParseError() || !doc.IsArray()) return Refuse(text);
  for (const Value &element : doc.GetArray()) {
    if (element.IsNull()) return Refuse(text);
  }
  for (const ArrayMethod &m : kArrayMethods) {
    if (strcmp(method, m.name) == 0) {
      Session session{handle, m_tokenId, m_site};
      const int r = m.run(session, doc, text);
      // Only an open that succeeds changes them. A handle void for now is
      // kept: it comes back to life once a page of this site opens the same
      // token again.
      if (m.run == OpenToken && r == VL_OK) {
        m_handle = session.handle;
        m_tokenId = session.token;
      }
      return r;
    }
  }
  return Refuse(text);
}

int VL40::MyFree(char **out) {
  if (out != nullptr && *out != nullptr) delete[] * out;
  return VL_OK;
}

int VL40::EndSessionsOf(const std::string &site) {
  const Request request;
  int ended = 0;
  ForEachSessionOf(site, [&ended](int handle) {
    EndSession(handle);
    ++ended;
  });
  return ended;
}

bool VL40::HoldsSessions(const std::string &site) {
  bool holds = false;
  ForEachSessionOf(site, [&holds](int) { holds = true; });
  return holds;
}
