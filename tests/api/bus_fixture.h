// Shared helpers: a token found and opened on a fresh virtual bus, and the
// requests the host put on the wire.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "virtual_bus.h"
#include "vl340api.h"
#include "vl340hid.h"

namespace apitest {

constexpr int kSetReport = 0x09;
constexpr const char *kPid = "0123ABCD";
constexpr const char *kUserPin = "1111111111111111";
constexpr const char *kSoPin = "2222222222222222";
// A token spoken to in clear, so request bytes can be read off the wire.
constexpr const char *kClearToken = "no_session_key";

// The 64-byte request reports sent so far, optionally only those of one command.
inline std::vector<std::vector<uint8_t>> Requests(int code = -1) {
  std::vector<std::vector<uint8_t>> out;
  for (const vtoken::Transfer &t : vtoken::Transfers()) {
    if (t.request != kSetReport || t.bytes.size() != 64) continue;
    if (code < 0 || t.bytes[0] == code) out.push_back(t.bytes);
  }
  return out;
}

// A fresh bus and registry; the first token found and opened as handle h.
class BusTest : public ::testing::Test {
 protected:
  void Fresh(const char *config = nullptr) {
    // The pause between device scans lets real hardware settle; a virtual
    // bus has nothing to wait for.
    g_FindPauseMs = 0;
    ASSERT_TRUE(vtoken::Reset(config));
    memset(g_dwThreadId, 0, sizeof g_dwThreadId);
    vtoken::ClearTransfers();
  }
  void Open(const char *config = nullptr) {
    Fresh(config);
    unsigned count = 0;
    ASSERT_EQ(vl_FindToken(kPid, &count), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(vl_OpenToken(&h, kPid, 1), 0);
    ASSERT_EQ(h, 0);
    vtoken::ClearTransfers();
  }
  int h = -1;
};

}  // namespace apitest
