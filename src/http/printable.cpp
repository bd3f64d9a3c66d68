#include "http/printable.h"

#include <algorithm>

namespace liftpass::http {

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const CodeRange* end = kPrintableRanges + kPrintableRangeCount;
  // First range whose end is not below the rune.
  const CodeRange* it =
      std::lower_bound(kPrintableRanges, end, rune,
                       [](const CodeRange& range, char32_t value) { return range.last < value; });
  return it != end && it->first <= rune;
}

}  // namespace liftpass::http
