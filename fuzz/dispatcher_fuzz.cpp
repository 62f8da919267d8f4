// The method dispatcher over the virtual token: each input is a session of
// calls, one a line, "Method<TAB>Param" (no tab: no parameters, "{}"). A
// method field of one byte below 0x20 names a known method by number, so the
// fuzzer reaches every method without having to spell it. An optional first
// line "@N" picks the bus the session runs on.
//
// After every call: the result buffer holds a terminated text within its 128
// bytes, the text is the one the result code calls for (success texts by
// method, the decimal code otherwise), and the reply the service writes from
// them says success exactly when the code is 0.
#include <string.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "envelope.h"
#include "reply_check.h"
#include "virtual_bus.h"
#include "vl340api.h"
#include "vl340hid.h"
#include "vl40.h"

namespace {

using fuzzcheck::Require;

constexpr size_t kResultSize = 128;       // what myInvoke promises the buffer holds
constexpr size_t kLongestText = 60;       // its longest text
constexpr size_t kMaxCallsPerInput = 64;  // keeps one input's run short

const char *const kMethods[] = {
    "VL40_FindToken", "VL40_OpenToken", "VL40_Verify",        "VL40_SetKey", "VL40_HMAC_MD5",
    "VL40_Read",      "VL40_Write",     "VL40_ChangeUserPIN", "VL40_GenPID", "VL40_SetupToken",
    "VL40_GetSN",     "VL40_GenRandom", "VL40_CloseToken",
};
constexpr size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

// Buses a session may run on. None keeps state in a file or sleeps: an input
// must not leave anything behind or take long.
const char *const kBuses[] = {
    "",       "no_session_key", "pid=0123ABCD;pid=0123ABCD,no_session_key,sn=0011223344556677",
    "busy=3", "unplug_after=4", "tries=1",
};
constexpr size_t kBusCount = sizeof kBuses / sizeof kBuses[0];

bool IsUpperHex(const std::string &text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool IsCount(const std::string &text) {
  for (unsigned n = 0; n <= MAX_DEVICE; ++n) {
    if (text == std::to_string(n)) return true;
  }
  return false;
}

// Whether text is what a successful call of method may answer.
bool IsSuccessText(const std::string &method, const std::string &text, const std::string &param) {
  if (method == "VL40_FindToken") return IsCount(text);
  if (method == "VL40_HMAC_MD5" || method == "VL40_GenRandom") return IsUpperHex(text, 32);
  if (method == "VL40_GetSN") return IsUpperHex(text, 16);
  if (method == "VL40_GenPID") return IsUpperHex(text, 8);
  if (method == "VL40_Read") {
    // The bytes read up to the first zero: never more than asked for. The
    // length is the second number of the parameter array.
    const size_t comma = param.find(',');
    const long asked =
        comma == std::string::npos ? -1 : strtol(param.c_str() + comma + 1, nullptr, 10);
    return asked >= 0 && text.size() <= static_cast<size_t>(asked);
  }
  return text == "0";
}

void ResetDeviceLayer(const char *bus) {
  // Handles of the last input go back to the bus that gave them out before it
  // is replaced, so nothing of one input reaches the next.
  CloseAllDevice();
  Require(vtoken::Reset(bus), "a session bus failed to build", bus);
  memset(m_vllist, 0, sizeof m_vllist);
  m_vlnum = 0;
  memset(g_dwThreadId, 0, sizeof g_dwThreadId);
}

void Call(VL40 &vl, const std::string &method, const std::string &param) {
  char *out = nullptr;
  const int rc = vl.myInvoke(method.c_str(), param.c_str(), &out);
  Require(out != nullptr, "myInvoke left no result buffer", method);
  // Reading past the 128 bytes trips the address sanitizer.
  const void *end = memchr(out, 0, kResultSize);
  Require(end != nullptr, "result text not terminated within its buffer", method);
  const std::string text(out);
  Require(text.size() <= kLongestText, "result text longer than promised", text);

  const std::string call = method + " " + param + " -> " + std::to_string(rc) + " " + text;
  if (rc == 0) {
    Require(IsSuccessText(method, text, param), "code 0 with a text that is not a success", call);
  } else {
    // A failed GenPID keeps its text empty; every other failure is its code.
    const bool empty_pid = method == "VL40_GenPID" && text.empty();
    Require(text == std::to_string(rc) || empty_pid, "failure text is not the code", call);
  }
  // The service's reply from the same outcome, as the plugin writes it.
  const bool ok = rc == 0;
  fuzzcheck::CheckReply(plugin::SerializeReply("1", ok, text), "1", ok, text);
  char *kept = out;
  Require(vl.MyFree(&out) == 0 && out == kept, "MyFree changed the caller's pointer", method);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Nothing on a virtual bus needs time to settle or to get ready.
  g_FindPauseMs = 0;
  g_PollIntervalMs = 0;
  // The layer still sleeps (for 0 ms) between polls and scans; without slack
  // those sleeps return at once instead of costing 50 us each.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> lines;
  const std::string input(reinterpret_cast<const char *>(data), size);
  for (size_t start = 0; start <= input.size() && lines.size() < kMaxCallsPerInput + 1;) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  size_t first = 0;
  size_t bus = 0;
  if (!lines.empty() && lines[0].size() >= 2 && lines[0][0] == '@') {
    bus = static_cast<unsigned char>(lines[0][1]) % kBusCount;
    first = 1;
  }
  ResetDeviceLayer(kBuses[bus]);

  VL40 vl;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    const size_t tab = line.find('\t');
    std::string method = line.substr(0, tab);
    // Texts travel NUL-terminated: what follows a NUL never arrives.
    method = method.substr(0, method.find('\0'));
    std::string param = tab == std::string::npos ? std::string("{}") : line.substr(tab + 1);
    param = param.substr(0, param.find('\0'));
    if (method.size() == 1 && static_cast<unsigned char>(method[0]) < 0x20) {
      method = kMethods[static_cast<unsigned char>(method[0]) % kMethodCount];
    }
    Call(vl, method, param);
  }
  return 0;
}
