// Handle registry, hex conversions and first-use initialisation.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/sem.h>
#include <unistd.h>

#include "bus_fixture.h"
#include "vl340api.h"

namespace {

// Pins the table that maps each handle to the process ids registered on it, the hex helpers, and
// what a first find sets up. The registry tests call AddThread, CheckThread, RemoveThread and
// CheckOpen directly and also read g_dwThreadId, the global those calls share; the fixture zeroes
// it on both sides of a test so that no entry carries over. The hex tests need no table, and the
// last one goes through the virtual bus to show the order in which PID text becomes bytes.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { memset(g_dwThreadId, 0, sizeof g_dwThreadId); }
  void TearDown() override { memset(g_dwThreadId, 0, sizeof g_dwThreadId); }
  const unsigned id = static_cast<unsigned>(getpid());
};

TEST_F(RegistryTest, CheckOpenAcceptsOnlyRegisteredHandlesInRange) {
  ASSERT_EQ(AddThread(0, id), 0);
  ASSERT_EQ(AddThread(31, id), 0);
  struct Row {
    int handle;
    unsigned id;
    int want;
  } rows[] = {
      {0, id, 0},        {31, id, 0},       {1, id, -1},     {32, id, -1}, {-1, id, -1},
      {INT_MIN, id, -1}, {INT_MAX, id, -1}, {0, id + 1, -1}, {1, 0, -1},  // 0 marks a free entry,
                                                                          // never an opener
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "handle " << r.handle << " id " << r.id);
    EXPECT_EQ(CheckOpen(r.handle, r.id), r.want);
  }
}

TEST_F(RegistryTest, AddThreadIsIdempotentAndFillsFirstFreeEntry) {
  EXPECT_EQ(AddThread(3, id), 0);
  EXPECT_EQ(AddThread(3, id), 0);
  EXPECT_EQ(RemoveThread(3, id), 0);
  EXPECT_EQ(CheckThread(3, id), -1) << "a second add must not leave a second entry";

  // Id 1000 + i lands at index i - 1, so 1050 sits at 49. That index is what RemoveThread returns
  // below, and the freed entry is where 9999 then goes.
  for (unsigned i = 1; i <= MAX_THREAD; ++i) ASSERT_EQ(AddThread(5, 1000 + i), 0) << i;
  EXPECT_EQ(AddThread(5, 9999), 28);
  EXPECT_EQ(CheckThread(5, 9999), -1);
  EXPECT_EQ(AddThread(5, 1050), 0) << "an id already in a full row is not an error";
  EXPECT_EQ(RemoveThread(5, 1050), 49);
  EXPECT_EQ(AddThread(5, 9999), 0);
  EXPECT_EQ(CheckThread(5, 9999), 49);
  // The rows on either side would show a write that ran past the end of row 5.
  for (int row : {4, 6}) {
    for (int i = 0; i < MAX_THREAD; ++i) EXPECT_EQ(g_dwThreadId[row][i], 0u);
  }
}

TEST_F(RegistryTest, OutOfRangeHandlesTouchNoRow) {
  for (int handle : {-1, 32, INT_MIN}) {
    EXPECT_EQ(AddThread(handle, id), 2);
    EXPECT_EQ(CheckThread(handle, id), -1);
    EXPECT_EQ(RemoveThread(handle, id), -1);
  }
  // Return codes alone would not reveal a handle folded into a valid row, such as 32 masked to 0,
  // so the whole table is read.
  for (const auto &row : g_dwThreadId) {
    for (unsigned e : row) ASSERT_EQ(e, 0u);
  }
}

TEST_F(RegistryTest, RemoveThreadClearsOnlyItsEntry) {
  ASSERT_EQ(AddThread(7, 11), 0);
  ASSERT_EQ(AddThread(7, 22), 0);
  EXPECT_EQ(RemoveThread(7, 33), -1);
  EXPECT_EQ(RemoveThread(7, 11), 0);
  EXPECT_EQ(RemoveThread(7, 11), -1);
  EXPECT_EQ(g_dwThreadId[7][0], 0u);
  EXPECT_EQ(g_dwThreadId[7][1], 22u);
}

TEST(HexText, A2iValues) {
  // A character that is no hex digit gives 0, the same as '0', so a2i cannot be used to validate
  // text. 0xC1 is 'A' with the top bit set, and is negative where char is signed.
  struct {
    char c;
    int want;
  } rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'A', 10}, {'f', 15},  {'F', 15},
              {'g', 0}, {'G', 0}, {' ', 0},  {'\0', 0}, {'\xC1', 0}};
  for (const auto &r : rows) EXPECT_EQ(a2i(r.c), r.want) << static_cast<int>(r.c);
}

TEST(HexText, I2aHexWritesTwoUpperCaseDigitsAndNoTerminator) {
  struct {
    unsigned char b;
    const char *want;
  } rows[] = {{0xA5, "A5"}, {0x00, "00"}, {0xFF, "FF"}, {0x0F, "0F"}, {0xB0, "B0"}};
  for (const auto &r : rows) {
    // The third 'x' would be overwritten by a terminator; without one, the string below has to be
    // built with an explicit length of 2.
    char out[3] = {'x', 'x', 'x'};
    EXPECT_EQ(i2aHex(r.b, out), out);
    EXPECT_EQ(std::string(out, 2), r.want);
    EXPECT_EQ(out[2], 'x');
  }
}

// The PID text is read left to right, either case: a token whose PID bytes
// are 0A 1B 2C 3D is found by the text 0a1B2c3D. The first find also sets up
// the device lock.
TEST(HexText, PidTextSelectsTokenByBytesInOrder) {
  ASSERT_TRUE(vtoken::Reset("pid=0A1B2C3D"));
  unsigned count = 99;
  EXPECT_EQ(vl_FindToken("0a1B2c3D", &count), 0);
  EXPECT_EQ(count, 1u);
  // The same four bytes in reverse order match nothing, which is still a successful find with a
  // count of 0.
  EXPECT_EQ(vl_FindToken("3D2C1B0A", &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bInit, 1);
  EXPECT_GE(semid, 0);
  // Without IPC_CREAT semget only looks up an existing set, so equality proves that semid is the
  // one held under key 340.
  EXPECT_EQ(semid, semget(340, 1, 0));
}

}  // namespace
