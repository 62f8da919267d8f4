// Report building and bus helpers shared by the virtual token tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <usb.h>

#include "virtual_token.h"

namespace vtoken_test {

using Report = vtoken::VirtualToken::Report;

inline Report Request(uint8_t command, uint8_t p1 = 0, uint8_t p2 = 0, uint8_t p3 = 0,
                      const std::vector<uint8_t> &data = {}) {
  Report r{};
  r[0] = command;
  r[1] = p1;
  r[2] = p2;
  r[3] = p3;
  const size_t n = data.size() < size_t{vtoken::kMaxData} ? data.size() : size_t{vtoken::kMaxData};
  if (n > 0) std::memcpy(r.data() + vtoken::kDataOffset, data.data(), n);
  return r;
}

inline std::vector<uint8_t> Bytes(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> Repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

inline std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  vtoken::ParseHex(hex, out.data(), out.size());
  return out;
}

inline std::string Hex(const uint8_t *bytes, size_t n) { return vtoken::ToHex(bytes, n); }

// Feature-report transfers as the host makes them.
constexpr int kSetType = 0x21, kSetReport = 9, kGetType = 0xA1, kGetReport = 1;
constexpr int kFeature0 = 0x0300;
constexpr int kTimeout = 20000;

// Every device on the bus, in scan order, after a fresh scan.
inline std::vector<struct usb_device *> Enumerate() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  std::vector<struct usb_device *> found;
  for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      found.push_back(dev);
    }
  }
  return found;
}

}  // namespace vtoken_test
