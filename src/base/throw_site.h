// Where the latest exception of a thread was raised: a process-wide hook on the C++
// runtime's __cxa_throw, for reports that show where a failure was raised.
#pragma once

#include "base/error.h"

namespace liftpass::base {

inline constexpr int kMaxThrowFrames = 64;

// The call stack of the latest throw on this thread, taken as it was raised: once a
// failure reaches the recovery hook, the frames that raised it are gone.
struct ThrowSite {
  const void* object = nullptr;  // the exception object thrown
  int depth = 0;                 // frames held; frame 0 is the hook itself
  void* frames[kMaxThrowFrames];
};

// The latest throw on the calling thread.
const ThrowSite& LastThrow();

// Finds the runtime's own __cxa_throw, which every throw is handed on to. Call once at
// start-up, before anything throws: without it no exception could be raised, so a
// failure here must end the start, not abort at the first throw.
Error InstallThrowHook();

}  // namespace liftpass::base
