// The token method dispatcher: one per connection. Maps a method name and its
// parameter text onto one token API call and writes a short result text.
#pragma once

class VL40 {
 public:
  VL40();
  virtual ~VL40();

  // Stores a fresh 128-byte, zero-terminated result buffer in *out on every
  // path (the caller owns it and releases it with MyFree), then dispatches.
  // Returns 0 for success, 3 for a refused parameter or an unknown method,
  // otherwise the token API's code. method and param must be non-null.
  int myInvoke(const char *method, const char *param, char **out);
  // Releases *out when it is non-null; leaves *out as it was. Returns 0.
  int MyFree(char **out);

 private:
  int m_handle;
};
