#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// The shortest path equivalent to `path` by pure text processing: repeated slashes
// collapsed, "." segments removed, ".." segments removed with the segment before
// them ("/.." at the root stays "/"), no trailing slash except for the root; an
// empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace liftpass::http
