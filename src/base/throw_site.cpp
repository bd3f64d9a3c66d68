// Every throw of the program passes through __cxa_throw below first: it notes the call
// stack for reports of where a failure was raised, then throws as the C++ runtime always does.
#include "base/throw_site.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__)
#define LIFTPASS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIFTPASS_ASAN 1
#endif
#endif
#ifdef LIFTPASS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace liftpass::base {

namespace {

using Throw = void (*)(void*, std::type_info*, void (*)(void*));

thread_local ThrowSite lastThrow;
std::atomic<Throw> runtimeThrow{nullptr};

Throw findRuntimeThrow() {
  Throw next = runtimeThrow.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    runtimeThrow.store(next, std::memory_order_release);
  }
  return next;
}

// Notes where the throw happened, on the throwing thread.
void noteThrow(void* object) {
  lastThrow.object = object;
  lastThrow.depth = ::backtrace(lastThrow.frames, kMaxThrowFrames);
}

}  // namespace

const ThrowSite& LastThrow() { return lastThrow; }

Error InstallThrowHook() {
  if (findRuntimeThrow() != nullptr) return {};
  const char* why = ::dlerror();
  return Error::New(std::string("cannot find the C++ runtime's __cxa_throw: ") +
                          (why != nullptr ? why : "not found"));
}

}  // namespace liftpass::base

namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  liftpass::base::noteThrow(object);
#ifdef LIFTPASS_ASAN
  // What the sanitizer's own hook, which this one replaces, does before a throw.
  __asan_handle_no_return();
#endif
  // Found at start-up by InstallThrowHook; a process that skipped it (a test) finds it here.
  const auto next = liftpass::base::findRuntimeThrow();
  if (next == nullptr) std::abort();  // nothing can be thrown without it
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
