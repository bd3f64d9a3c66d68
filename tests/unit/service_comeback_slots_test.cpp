// Come-backs for turned-away queries: a burst told in one moment is spread a hold apart,
// bookings expire as time passes, the horizon caps the spread, and no client is told to
// come back before its place at the gate opens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "service/comeback_slots.h"

namespace liftpass::service {
namespace {

using Clock = ComeBackSlots::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kHold{4};

struct Step {
  std::int64_t atMs;          // when the client is turned away, from the start of the case
  std::int64_t untilPlaceMs;  // how long until its place at the gate opens
  std::int64_t told;          // the Retry-After it is told
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::size_t bookedAfter;  // bookings left after the last step
  seconds horizon = ComeBackSlots::kHorizon;
  seconds maxWait{40};  // the limit that turned them away
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ComeBackSlotsCases : public ::testing::TestWithParam<Case> {};

TEST_P(ComeBackSlotsCases, ToldAndBooked) {
  const Case& c = GetParam();
  ComeBackSlots slots(kHold, c.horizon);
  const Clock::time_point start{};
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    EXPECT_EQ(
        slots.Book(start + milliseconds(s.atMs), milliseconds(s.untilPlaceMs), c.maxWait).count(),
        s.told)
        << "step " << i;
  }
  EXPECT_EQ(slots.Bookings().size(), c.bookedAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ComeBackSlotsCases,
    ::testing::Values(
        // A second after its place opens, rounded up to whole seconds.
        Case{"LoneClientASecondAfterItsPlace", {{0, 1, 2}}, 1},
        Case{"LoneClientPlaceOnAWholeSecond", {{0, 3000, 4}}, 1},
        Case{"PlaceAlreadyOpenStillAtLeastOneSecond", {{0, 0, 1}}, 1},
        // Told in one moment: successive holds, not one shared wait.
        Case{"BurstInOneMomentGetsSuccessiveSlots",
             {{0, 4000, 5}, {0, 4000, 9}, {0, 4000, 13}, {0, 4000, 17}},
             4},
        // A burst that takes a few milliseconds to arrive still lands a hold apart: the
        // same place seen a little later is a little nearer.
        Case{
            "BurstOverMillisecondsStaysAHoldApart", {{0, 3990, 5}, {3, 3987, 9}, {7, 3983, 13}}, 3},
        // A later place than the bookings' is not pulled forward into a free earlier slot.
        Case{"NeverBeforeItsPlace", {{0, 0, 1}, {0, 8000, 9}, {0, 0, 5}}, 3},
        // A gap of two holds between bookings takes a client whose place falls in it.
        Case{"GapBetweenBookingsIsFilled", {{0, 4000, 5}, {0, 12000, 13}, {0, 4500, 9}}, 3},
        // Bookings a hold in the past are dropped; the rest still count.
        Case{"SlotsExpireAsTimePasses",
             {{0, 4000, 5}, {0, 4000, 9}, {6000, 0, 7}, {9500, 0, 8}, {30000, 1000, 2}},
             1},
        // Up to the horizon (12 s here) each gets a slot of its own; past it, the horizon
        // is told and nothing is booked.
        Case{"TheCap", {{0, 4000, 5}, {0, 4000, 9}, {0, 4000, 12}, {0, 4000, 12}}, 2, seconds{12}},
        // A place that opens past the horizon is told as it is, never earlier.
        Case{"PlacePastTheCapToldAsItIs", {{0, 20000, 21}, {0, 20000, 21}}, 0, seconds{12}},
        // Under a limit of less than two holds the gate may be empty when a client comes
        // back: come-backs a hold and the lead apart. From two holds on, a hold apart.
        Case{"LimitOfOneHold",
             {{0, 4000, 5}, {0, 4000, 10}, {0, 4000, 15}},
             3,
             ComeBackSlots::kHorizon,
             seconds{4}},
        Case{"LimitJustUnderTwoHolds",
             {{0, 4000, 5}, {0, 4000, 10}},
             2,
             ComeBackSlots::kHorizon,
             seconds{7}},
        Case{"LimitOfTwoHolds",
             {{0, 4000, 5}, {0, 4000, 9}},
             2,
             ComeBackSlots::kHorizon,
             seconds{8}},
        // Once time has passed, the horizon reaches further and books again.
        Case{"CapMovesWithTime",
             {{0, 4000, 5}, {0, 4000, 9}, {0, 4000, 12}, {4000, 4000, 9}},
             3,
             seconds{12}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The shipped horizon: a burst of 200 in one moment gets 149 distinct slots, a hold apart,
// and the rest are told the horizon.
TEST(ComeBackSlotsTest, ShippedHorizonSpreadsABurstOfTwoHundred) {
  ComeBackSlots slots(kHold);
  const Clock::time_point now{};
  std::vector<std::int64_t> told;
  for (int i = 0; i < 200; ++i)
    told.push_back(slots.Book(now, milliseconds(3998), seconds{40}).count());
  for (std::size_t i = 0; i < 149; ++i) EXPECT_EQ(told[i], 5 + 4 * static_cast<int>(i)) << i;
  for (std::size_t i = 149; i < told.size(); ++i) EXPECT_EQ(told[i], 600) << i;
  EXPECT_EQ(slots.Bookings().size(), 149u);
}

// Whatever the order of arrivals and places: never before the place, never past the
// horizon unless the place is, bookings a hold apart, and never more of them than the
// horizon has holds.
TEST(ComeBackSlotsTest, InvariantsUnderAMixedStream) {
  ComeBackSlots slots(kHold);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> step(0, 1500), place(0, 60000);
  Clock::time_point now{};
  const std::size_t most = static_cast<std::size_t>((ComeBackSlots::kHorizon + kHold) / kHold) + 1;
  for (int i = 0; i < 5000; ++i) {
    now += milliseconds(step(random));
    // Now and then a far place, as when the limit was lowered under a long queue.
    const milliseconds untilPlace(i % 97 == 0 ? 700000 : place(random));
    // Now and then a limit under two holds.
    const seconds told = slots.Book(now, untilPlace, seconds{i % 11 == 0 ? 4 : 40});
    EXPECT_GE(told, untilPlace + ComeBackSlots::kLead) << i;
    if (untilPlace + ComeBackSlots::kLead <= ComeBackSlots::kHorizon) {
      EXPECT_LE(told, ComeBackSlots::kHorizon) << i;
    }
    const auto& booked = slots.Bookings();
    ASSERT_LE(booked.size(), most) << i;
    for (std::size_t b = 1; b < booked.size(); ++b) {
      ASSERT_GE(booked[b] - booked[b - 1], kHold) << i;
    }
  }
}

}  // namespace
}  // namespace liftpass::service
