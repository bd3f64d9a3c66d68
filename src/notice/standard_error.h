// What the program tells an operator beside its two logs: lines to standard error.
#pragma once

#include <string_view>

namespace liftpass::notice {

// Writes `text` to standard error in one write, whole (a short write is continued); a
// failure is dropped, as there is nowhere left to tell it. Texts come from the catalogue
// (notice/catalogue.h). Thread-safe: one write per call.
void Tell(std::string_view text);

// Tests: sends what Tell writes to `fd` instead; returns the descriptor used before.
int TellTo(int fd);

}  // namespace liftpass::notice
