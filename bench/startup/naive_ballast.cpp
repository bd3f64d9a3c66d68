// The ballast built the straightforward way, as a yardstick for start-up time:
// plain new[] buffers and one multiply and remainder per byte.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  const std::uint64_t size = 104857600;
  const std::uint64_t count = 5;
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::uint8_t*> content;
  content.push_back(new std::uint8_t[size]());
  for (std::uint64_t j = 0; j < count; ++j) {
    auto* buf = new std::uint8_t[size];
    for (std::uint64_t k = 0; k < size; ++k)
      buf[k] = static_cast<std::uint8_t>((j * (k + 1)) % 199);
    // The buffers are never read; keep the stores anyway.
    asm volatile("" : : "r"(buf) : "memory");
    content.push_back(buf);
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", seconds);
  // A byte of every buffer, so nothing above is dead.
  unsigned check = 0;
  for (auto* buf : content) check += buf[size - 1];
  std::fprintf(stderr, "check %u\n", check);
  return 0;
}
