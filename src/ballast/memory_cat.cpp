// The memory ballast: building its buffers and the loop that keeps copying them.
#include "ballast/memory_cat.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "notice/catalogue.h"
#include "notice/standard_error.h"

namespace liftpass::ballast {
namespace {

// The fill pattern (factor * (k + 1)) mod 199 repeats every 199 bytes.
constexpr std::uint64_t kPeriod = 199;
// A whole number of periods, small enough to stay in cache while it is copied
// along the buffer, so filling costs little more than the stores themselves.
constexpr std::uint64_t kTile = kPeriod * 1024;
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

// Keeps the compiler from treating stores into a buffer that nothing reads as dead.
inline void keepStores(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

[[noreturn]] void outOfMemory(std::uint64_t size, int err) {
  notice::Tell(
      notice::Format(notice::kOutOfMemory.text, {std::to_string(size), std::strerror(err)}));
  std::exit(1);
}

// Zeroed memory from the kernel, 2 MiB aligned and marked for transparent huge
// pages, so that first touching 100 MiB costs 50 faults rather than 25600.
std::uint8_t* allocate(std::uint64_t size) {
  if (size > SIZE_MAX - 2 * kHugePage) outOfMemory(size, ENOMEM);
  const std::size_t length = (std::max<std::uint64_t>(size, 1) + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t span = length + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) outOfMemory(size, errno);

  // Trim the over-mapped head and tail so the buffer starts on a huge-page boundary.
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = span - head - length;
  if (head != 0) munmap(p, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);

  // Only a hint: without huge pages the buffer still works, just faults more.
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<std::uint8_t*>(aligned);
}

// Writes (factor * (k + 1)) mod 199 to every byte k: one period by arithmetic,
// then copies of it, every byte stored for real.
void fill(std::uint8_t* buf, std::uint64_t size, std::uint64_t factor) {
  const std::uint64_t first = std::min(size, kTile);
  for (std::uint64_t k = 0; k < std::min(first, kPeriod); ++k) {
    buf[k] = static_cast<std::uint8_t>((factor * (k + 1)) % kPeriod);
  }
  // Grow the first tile by doubling; every prefix length is a multiple of the period.
  for (std::uint64_t n = kPeriod; n < first; n *= 2) {
    std::memcpy(buf + n, buf, std::min(n, first - n));
  }
  for (std::uint64_t off = first; off < size; off += kTile) {
    std::memcpy(buf + off, buf, std::min(kTile, size - off));
  }
  keepStores(buf);
}

}  // namespace

MemoryCat NewMemoryCat(std::uint64_t size, std::uint64_t count) {
  MemoryCat cat;
  cat.count = count;
  cat.size = size;
  cat.content.reserve(count + 1);
  // The plain buffer: the kernel hands it out zeroed, and the walk's first copy writes it.
  cat.content.push_back(allocate(size));
  for (std::uint64_t j = 0; j < count; ++j) {
    std::uint8_t* buf = allocate(size);
    fill(buf, size, j);
    cat.content.push_back(buf);
  }
  return cat;
}

std::uint64_t MemoryCat::Step(std::uint64_t i) {
  if (count == 0) return 0;
  std::memcpy(content[i], content[i + 1], size);
  keepStores(content[i]);
  if (i + 1 != count) return i + 1;
  // The walk restarts at 1; a single filled buffer leaves only the copy into 0.
  return count == 1 ? 0 : 1;
}

void MemoryCat::Run() {
  Run([](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
}

void MemoryCat::Run(const std::function<void(std::uint64_t next)>& pause) {
  std::uint64_t i = 0;
  for (;;) {
    const std::uint64_t next = Step(i);
    pause(next);
    i = next;
  }
}

}  // namespace liftpass::ballast
