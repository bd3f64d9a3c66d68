// Writing a whole byte string to a file descriptor: the one write loop of the program.
#pragma once

#include <string_view>

namespace liftpass::base {

// Writes all of `bytes` to `fd`: one write(2) unless a signal or a short write cuts
// it, in which case the rest follows. Returns false when a write fails or writes
// nothing; the rest is then dropped. Console and log writers ignore the result.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace liftpass::base
