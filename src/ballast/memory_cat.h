#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace liftpass {

// The memory ballast: count + 1 buffers of `size` bytes, kept in use for the
// life of the process by a loop that copies each buffer into the one before it.
struct MemoryCat {
  std::vector<std::uint8_t*> content;
  std::uint64_t count = 0;
  std::uint64_t size = 0;

  // Never returns: copy buffer i+1 into i, sleep 500 ms, advance (wrapping to 1).
  [[noreturn]] void Run();
};

// Builds the ballast; `size` and `count` are parameters so tests can use small ones.
// Ends the process with a message and non-zero status if memory cannot be had.
MemoryCat NewMemoryCat(std::uint64_t size = 104857600, std::uint64_t count = 5);

}  // namespace liftpass
