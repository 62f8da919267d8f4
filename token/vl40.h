// The token/ room, on the ground floor: the token library. The method
// dispatcher (this header), the token API (vl340api.h), the device layer
// over libusb 0.1 (vl340hid.h), the channel cipher (desen.h) and the JSON
// text of lone surrogates (json_text.h). It includes no other room; plugin/,
// host/ and tools/ build on it, and virtual_token/ speaks its channel.
//
// The token method dispatcher: one per connection. Maps a method name and its
// parameter text onto one token API call and writes a short result text.
#pragma once

#include <string>

class VL40 {
 public:
  // site: the label of the site whose pages this dispatcher serves, compared
  // as given (the empty label is a site of its own). A token's session
  // belongs to the site that opened it: the handles of every other site's
  // dispatchers address no token from then on.
  explicit VL40(std::string site = std::string());
  virtual ~VL40();

  // Stores a fresh 128-byte, zero-terminated result buffer in *out on every
  // path (the caller owns it and releases it with MyFree), then dispatches.
  // Returns 0 for success; 3 (text "3") for a refused parameter, a method name
  // that no list holds, or a method given the wrong form of parameter text
  // ("{}" for the no-parameter methods, a JSON array for the others); otherwise
  // the token API's code. method and param must be non-null, zero-terminated
  // texts (a null one answers 3).
  int myInvoke(const char *method, const char *param, char **out);
  // Releases *out when it is non-null; leaves *out as it was. Returns 0.
  int MyFree(char **out);

  // For the host, which ends a site's sessions once none of its pages has
  // been open for a while. Logs off and closes every token whose session
  // `site` holds, as a close of one of its pages would: the handles of that
  // site's dispatchers answer 2 from then on, until a page of the site opens
  // the token again (and must verify its PINs again). One request of the
  // token library, however many tokens: it ends within one request's time.
  // Returns how many sessions it ended.
  static int EndSessionsOf(const std::string &site);
  // Whether `site` holds the session of a token open in this process. Asks
  // no token.
  static bool HoldsSessions(const std::string &site);

 private:
  // The connection's token handle; -1 (no token) until "VL40_OpenToken".
  int m_handle;
  // The number of the token m_handle was opened on (vl_TokenId), 0 before
  // an open. Once a find puts another token at the handle's place, every
  // method answers as with no handle, until the page opens again.
  unsigned m_tokenId;
  // The site this dispatcher acts for. The handle is usable only while the
  // process-wide record names this site as the holder of its session: once a
  // page of another site opens the token, every method answers as with no
  // handle, until a page of this site opens it again.
  std::string m_site;
};
