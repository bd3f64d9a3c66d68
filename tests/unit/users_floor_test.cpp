#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "users/sha256.h"
#include "users/user_info.h"

namespace liftpass::users {
namespace {

TEST(FloorFromDigestByte, TakesTheByteUnsignedModThirty) {
  struct Case {
    std::uint8_t byte;
    std::int64_t floor;
  };
  const Case cases[] = {{0, 0},    {1, 1},   {29, 29},  {30, 0},  {31, 1},
                        {239, 29}, {240, 0}, {254, 14}, {255, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(FloorFromDigestByte(c.byte), c.floor) << "byte " << int{c.byte};
  }
}

TEST(FloorFromDigestByte, EveryByteGivesAFloorInRange) {
  int perFloor[30] = {};
  for (int b = 0; b < 256; ++b) {
    const std::int64_t floor = FloorFromDigestByte(static_cast<std::uint8_t>(b));
    ASSERT_GE(floor, 0);
    ASSERT_LT(floor, 30);
    ++perFloor[floor];
  }
  // 256 = 8 * 30 + 16: floors 0..15 come from nine byte values, 16..29 from eight.
  for (int f = 0; f < 30; ++f) EXPECT_EQ(perFloor[f], f < 16 ? 9 : 8) << "floor " << f;
}

// Expected first digest bytes computed independently (Python hashlib) over
// "19870615-<name>-<data>".
struct Known {
  const char* name;
  const char* data;
  int firstByte;
  std::int64_t floor;
};

// Names each case after its first digest byte, so test names stay the same from build to build.
void PrintTo(const Known& k, std::ostream* os) { *os << "first byte " << k.firstByte; }

class GetFlourKnown : public testing::TestWithParam<Known> {};

TEST_P(GetFlourKnown, MatchesSha256OfPrefixedText) {
  const Known& k = GetParam();
  UserInfo user{"id-1", k.name, k.data};
  EXPECT_EQ(user.GetFlour(), k.floor);
  EXPECT_EQ(FloorFromDigestByte(static_cast<std::uint8_t>(k.firstByte)), k.floor);
}

INSTANTIATE_TEST_SUITE_P(
    Digests, GetFlourKnown,
    testing::Values(Known{"", "", 0x87, 15},          // input "19870615--"
                    Known{"alice", "ops", 0xfc, 12},  // first byte above 240
                    Known{"alice", "OPS", 0x1e, 0},   // byte 30, no case folding
                    Known{"A", "ops", 0x8f, 23}, Known{"x", "y", 0x08, 8},
                    Known{"user606", "x", 0xff, 15},  // byte 255
                    Known{"user266", "x", 0x1d, 29},  // byte 29
                    Known{"Bob", "  data with spaces ", 0xc1, 13},
                    Known{"张三", "三楼 办公室", 0x7a, 2}));  // UTF-8 bytes as held

TEST(GetFlour, HyphensAreNotEscaped) {
  UserInfo left{"1", "a-b", "c"};
  UserInfo right{"2", "a", "b-c"};
  EXPECT_EQ(left.GetFlour(), 25);
  EXPECT_EQ(right.GetFlour(), 25);
}

TEST(GetFlour, IdTakesNoPartAndCallsRepeat) {
  UserInfo user{"first", "alice", "ops"};
  const std::int64_t floor = user.GetFlour();
  EXPECT_EQ(floor, 12);
  EXPECT_EQ(user.GetFlour(), floor);
  for (const std::string id : {"", "second", "1234567890123456789", "ид"}) {
    user.ID = id;
    EXPECT_EQ(user.GetFlour(), floor) << "id " << id;
  }
  EXPECT_EQ(user.Name, "alice");
  EXPECT_EQ(user.UserData, "ops");
}

TEST(Sha256, DigestsFromItsOwnDefaultProvider) {
  // FIPS 180-4 example: SHA-256("abc").
  const Sha256Digest abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  const Sha256 own("default");
  for (const Sha256* sha : {&Sha256::Shared(), &own}) {
    const base::Result<Sha256Digest> out = sha->Digest("abc");
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.value, abc);
  }
}

// The "base" provider holds no digests: the fetch fails for real, as it does for the
// whole process when the environment's OpenSSL configuration activates only "base".
TEST(Sha256, DigestWithoutAProviderOfItReportsWhy) {
  const Sha256 baseOnly("base");
  const base::Error err = baseOnly.Digest("abc").err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("SHA-256"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("\"base\""), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("unsupported"), std::string::npos) << err.Text();
  // Reported again on every call, not only the first.
  EXPECT_EQ(baseOnly.Digest("abc").err.Text(), err.Text());

  const Sha256 missing("no-such-provider");
  const base::Error loadErr = missing.Digest("abc").err;
  ASSERT_TRUE(loadErr);
  EXPECT_NE(loadErr.Text().find("\"no-such-provider\""), std::string::npos) << loadErr.Text();
}

TEST(DeriveFloor, ReportsAFailedDigestInsteadOfAFloor) {
  const UserInfo user{"id-1", "alice", "ops"};
  const base::Result<std::int64_t> ok = user.DeriveFloor();
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.value, 12);
  EXPECT_EQ(user.GetFlour(), 12);

  const Sha256 baseOnly("base");
  const base::Result<std::int64_t> failed = user.DeriveFloor(baseOnly);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Text(), baseOnly.Digest("x").err.Text());
  EXPECT_EQ(failed.value, 0);
}

}  // namespace
}  // namespace liftpass::users
