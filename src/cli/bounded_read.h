// Reading a whole file whose size the program does not control.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace liftpass::cli {

// Reads everything `path` yields, but never more than `limit` bytes: a
// longer source (a huge file, a device or pipe that never ends) fails with
// "read <path>: longer than <limit>" instead of using up the memory. Other failures
// carry the system's error text for the step that failed ("open ...", "read ...").
base::Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);

}  // namespace liftpass::cli
