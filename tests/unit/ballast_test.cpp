/*
 * Checks the buffers NewMemoryCat fills and the copying walk MemoryCat makes over them. A cat of
 * count n has n + 1 buffers: buffer 0 is zero and buffer j + 1 holds the pattern of factor j,
 * which pattern() rebuilds for holds() to compare. Step(i) copies buffer i + 1 into buffer i and
 * returns the index for the next call, so the tests feed each result back in, starting from 0. Run
 * makes the same walk without returning, so its test watches from another thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ballast/memory_cat.h"

namespace liftpass::ballast {
namespace {

// Byte k is the factor times k + 1, modulo 199, so it repeats every 199 bytes and fits a byte.
// With factor 4, k = 49 gives 200 % 199 = 1; factor 0 gives zeros throughout.
std::uint8_t expectedByte(std::uint64_t factor, std::uint64_t k) {
  return static_cast<std::uint8_t>((factor * (k + 1)) % 199);
}

std::vector<std::uint8_t> pattern(std::uint64_t factor, std::uint64_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::uint64_t k = 0; k < size; ++k) out[k] = expectedByte(factor, k);
  return out;
}

bool holds(const MemoryCat& cat, std::uint64_t index, const std::vector<std::uint8_t>& want) {
  return std::memcmp(cat.content[index], want.data(), cat.size) == 0;
}

// Small enough to be quick, long enough for the pattern to wrap several times
// and for the tail after the last whole tile to be odd-sized.
constexpr std::uint64_t kSmall = 199 * 1024 * 3 + 77;

TEST(NewMemoryCat, SmallBuffersHoldThePattern) {
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{198}, std::uint64_t{199},
                             std::uint64_t{200}, std::uint64_t{4096}, kSmall}) {
    MemoryCat cat = NewMemoryCat(size, 5);
    ASSERT_EQ(cat.count, 5u);
    ASSERT_EQ(cat.size, size);
    ASSERT_EQ(cat.content.size(), 6u);
    EXPECT_TRUE(holds(cat, 0, std::vector<std::uint8_t>(size, 0))) << "size " << size;
    for (std::uint64_t j = 0; j < 5; ++j) {
      EXPECT_TRUE(holds(cat, j + 1, pattern(j, size))) << "size " << size << " buffer " << j + 1;
    }
  }
}

TEST(NewMemoryCat, BuffersAreDistinctAndDoNotOverlap) {
  MemoryCat cat = NewMemoryCat(kSmall, 5);
  std::vector<std::uint8_t*> starts = cat.content;
  std::sort(starts.begin(), starts.end(), std::less<>());
  for (std::size_t n = 1; n < starts.size(); ++n) {
    EXPECT_GE(starts[n], starts[n - 1] + cat.size);
  }
}

TEST(NewMemoryCat, CountIsAParameter) {
  MemoryCat cat = NewMemoryCat(1000, 7);
  ASSERT_EQ(cat.content.size(), 8u);
  EXPECT_TRUE(holds(cat, 7, pattern(6, 1000)));
}

TEST(NewMemoryCatDeathTest, EndsTheProcessWhenMemoryIsRefused) {
  // EXPECT_EXIT runs the call in a child process and matches its stderr. The message gives the
  // size of one buffer, 1 << 62, though count 1 needs two.
  EXPECT_EXIT(NewMemoryCat(std::uint64_t{1} << 62, 1), testing::ExitedWithCode(1),
              "cannot allocate 4611686018427387904 bytes");
}

TEST(MemoryCatStep, WalksOneToCountThenRestartsAtOne) {
  MemoryCat cat = NewMemoryCat(kSmall, 5);
  const std::vector<std::uint8_t> fifth = pattern(4, kSmall);
  // The index before each step. 0 occurs once, so only the first step writes buffer 0; after index
  // 4 comes 1.
  const std::uint64_t order[] = {0, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1};
  std::uint64_t i = 0;
  for (std::size_t step = 0; step < 40; ++step) {
    if (step < std::size(order)) {
      ASSERT_EQ(i, order[step]) << "step " << step + 1;
    }
    ASSERT_LT(i, cat.count);
    const std::vector<std::uint8_t> source(cat.content[i + 1], cat.content[i + 1] + kSmall);
    const std::uint64_t next = cat.Step(i);
    EXPECT_TRUE(holds(cat, i, source)) << "step " << step + 1 << " copied " << i + 1 << "->" << i;
    EXPECT_TRUE(holds(cat, 5, fifth)) << "buffer 5 changed at step " << step + 1;
    i = next;
  }
}

TEST(MemoryCatStep, SixthCopyGoesFromTwoIntoOne) {
  MemoryCat cat = NewMemoryCat(kSmall, 5);
  std::uint64_t i = 0;
  for (int step = 0; step < 5; ++step) i = cat.Step(i);
  // Buffer 0 has now been written once, with zeros; step 6 must leave it alone.
  std::memset(cat.content[0], 0xAB, kSmall);
  const std::vector<std::uint8_t> two(cat.content[2], cat.content[2] + kSmall);
  EXPECT_EQ(cat.Step(i), 2u);
  EXPECT_TRUE(holds(cat, 1, two));
  EXPECT_TRUE(holds(cat, 0, std::vector<std::uint8_t>(kSmall, 0xAB)));
}

// Each round moves the patterns down one buffer. Buffer 1 receives factor 1 at step 2, 2 at step
// 6, 3 at step 10 and 4 at step 14, the last to change; buffers 2, 3 and 4 first hold factor 4 at
// steps 11, 8 and 5.
TEST(MemoryCatStep, ReachesSteadyStateAtStepFourteen) {
  MemoryCat cat = NewMemoryCat(kSmall, 5);
  const std::vector<std::uint8_t> fourth = pattern(4, kSmall);
  const std::vector<std::uint8_t> zero(kSmall, 0);
  auto steady = [&] {
    for (std::uint64_t b = 1; b <= 5; ++b) {
      if (!holds(cat, b, fourth)) return false;
    }
    return holds(cat, 0, zero);
  };
  std::uint64_t i = 0;
  for (int step = 1; step <= 13; ++step) i = cat.Step(i);
  EXPECT_FALSE(steady());
  i = cat.Step(i);
  EXPECT_TRUE(steady());
  for (int step = 15; step <= 30; ++step) i = cat.Step(i);
  EXPECT_TRUE(steady());
}

TEST(MemoryCatStep, StaysInsideContentForEveryCount) {
  struct Case {
    std::uint64_t count;
    std::vector<std::uint64_t> indices;  // index before each of the first steps
  };
  // Each index must stay below count because Step reads buffer i + 1, and the last buffer is
  // number count. Count 1 cannot restart at 1, so it stays at 0; count 2 stays at 1.
  const Case cases[] = {
      {1, {0, 0, 0, 0}},
      {2, {0, 1, 1, 1}},
      {3, {0, 1, 2, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    MemoryCat cat = NewMemoryCat(300, c.count);
    std::uint64_t i = 0;
    for (std::uint64_t want : c.indices) {
      ASSERT_EQ(i, want) << "count " << c.count;
      i = cat.Step(i);
      ASSERT_LT(i, c.count);
    }
  }
  MemoryCat empty = NewMemoryCat(300, 0);
  EXPECT_EQ(empty.content.size(), 1u);
  EXPECT_EQ(empty.Step(0), 0u);
}

TEST(MemoryCatRun, FirstCopyAtOnceThenWalks) {
  // Run never returns, so it gets a cat of its own that outlives the test, and so does
  // what its thread shares with the test.
  auto* cat = new MemoryCat(NewMemoryCat(4096, 5));
  // Buffers 0 and 1 both start as zeros, which would hide the first copy; different fills make it
  // visible.
  std::memset(cat->content[0], 0xFF, cat->size);
  std::memset(cat->content[1], 0x11, cat->size);
  const std::vector<std::uint8_t> two = pattern(1, 4096);
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, bool>> steps;  // next index, buffers as expected
  };
  auto* seen = new Seen;
  // The buffers are read on the walk's thread, between its steps.
  std::thread([cat, seen, two] {
    // The callback gets the next index, so 1 means that 1 was just copied into 0, and 2 that 2
    // went into 1. Other values record false, and only the first two entries are checked.
    cat->Run([cat, seen, two](std::uint64_t next) {
      bool expected = false;
      if (next == 1) expected = holds(*cat, 0, std::vector<std::uint8_t>(4096, 0x11));
      if (next == 2) expected = holds(*cat, 1, two);
      {
        std::lock_guard<std::mutex> lock(seen->mu);
        seen->steps.emplace_back(next, expected);
      }
      seen->changed.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }).detach();

  // The lock is held again when the wait ends and stays held for the reads below, since the walk
  // keeps appending and may move the vector's storage.
  std::unique_lock<std::mutex> lock(seen->mu);
  ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(10),
                                     [seen] { return seen->steps.size() >= 2; }));
  // First 1 into 0, then 2 into 1.
  EXPECT_EQ(seen->steps[0], std::make_pair(std::uint64_t{1}, true));
  EXPECT_EQ(seen->steps[1], std::make_pair(std::uint64_t{2}, true));
}

// The real thing: six buffers of 100 MiB.
TEST(NewMemoryCat, FullSizeBuffers) {
  const std::uint64_t size = 104857600;
  MemoryCat cat = NewMemoryCat();
  ASSERT_EQ(cat.count, 5u);
  ASSERT_EQ(cat.size, size);
  ASSERT_EQ(cat.content.size(), 6u);
  const auto& c = cat.content;

  EXPECT_EQ(c[2][198], 0);
  EXPECT_EQ(c[2][199], 1);
  EXPECT_EQ(c[3][98], 198);
  EXPECT_EQ(c[3][99], 1);
  // 104857600 % 199 is 122, so factors 0 to 4 end in 0, 122, 244 % 199 = 45, 366 % 199 = 167 and
  // 488 % 199 = 90.
  const int last[] = {0, 122, 45, 167, 90};
  for (int b = 1; b <= 5; ++b) EXPECT_EQ(c[b][size - 1], last[b - 1]) << "buffer " << b;
  const int first[4][6] = {
      {1, 2, 3, 4, 5, 6}, {2, 4, 6, 8, 10, 12}, {3, 6, 9, 12, 15, 18}, {4, 8, 12, 16, 20, 24}};
  for (int b = 2; b <= 5; ++b) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ(c[b][k], first[b - 2][k]) << "buffer " << b << " k " << k;
  }

  // Whole-buffer checks, a chunk at a time: 0 and 1 all zero, 2..5 the pattern throughout.
  const std::uint64_t chunk = 199 * 5000;
  const std::vector<std::uint8_t> zero(chunk, 0);
  for (int b = 0; b <= 5; ++b) {
    const std::vector<std::uint8_t> want = b <= 1 ? zero : pattern(b - 1, chunk);
    bool same = true;
    // The chunk is a multiple of 199, so each one starts at the same point of the pattern and one
    // expected chunk serves for all; the last is shorter, 382600 bytes, hence the min.
    for (std::uint64_t off = 0; off < size && same; off += chunk) {
      same = std::memcmp(c[b] + off, want.data(), std::min(chunk, size - off)) == 0;
    }
    EXPECT_TRUE(same) << "buffer " << b;
  }
}

}  // namespace
}  // namespace liftpass::ballast
