// The memory ballast: six large buffers kept in use by a background loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace liftpass::ballast {

// The memory ballast: count + 1 buffers of `size` bytes, kept in use for the
// life of the process by a loop that copies each buffer into the one before it.
struct MemoryCat {
  std::vector<std::uint8_t*> content;
  std::uint64_t count = 0;
  std::uint64_t size = 0;

  // Never returns: copy buffer i+1 into i, sleep 500 ms, advance (wrapping to 1).
  [[noreturn]] void Run();
  // The same walk with `pause` in place of the sleep, called on the walk's thread after
  // each step with the next index: what looks at the buffers must do it there, between
  // two copies, since nothing else orders its reads with the walk's writes.
  [[noreturn]] void Run(const std::function<void(std::uint64_t next)>& pause);

  // One step of Run's walk without the pause: copies buffer i+1 into buffer i
  // and returns the next index (i+1, or 1 once i+1 reaches count). Indices stay
  // within 0..count; with count 1 the walk keeps copying 1 into 0, with count 0
  // there is nothing to copy and 0 is returned.
  std::uint64_t Step(std::uint64_t i);
};

// Builds the ballast; `size` and `count` are parameters so tests can use small ones.
// Buffer 0 is zero; buffer j+1 holds (j * (k + 1)) mod 199 at byte k.
// Ends the process with a message and non-zero status if memory cannot be had.
MemoryCat NewMemoryCat(std::uint64_t size = 104857600, std::uint64_t count = 5);

}  // namespace liftpass::ballast
