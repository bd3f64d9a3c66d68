#pragma once

#include <cstddef>
#include <cstdint>

namespace liftpass::http {

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

// The printable code points (generated table, see make_printable_ranges.py).
extern const CodeRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

// True for letters, marks, numbers, punctuation, symbols and U+0020; false for
// controls, format characters, separators other than the blank, surrogates,
// private use and unassigned code points.
bool IsPrintable(char32_t rune);

}  // namespace liftpass::http
