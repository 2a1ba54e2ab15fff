// civetweb starts its worker threads with 100 KB of stack, a size it sets through
// pthread_attr_setstacksize and offers no option for. Building the status document takes a good
// part of that, and under the sanitizers more than all of it. Defined in the program, this call
// stands in front of the C library's for every thread of the process: a size below the floor is
// raised to it, a larger one is kept.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace {

constexpr size_t kWorkerStackFloor = 1 << 20;

using SetStackSize = int (*)(pthread_attr_t *, size_t);

SetStackSize the_c_librarys() {
  static const SetStackSize real =
      reinterpret_cast<SetStackSize>(dlsym(RTLD_NEXT, "pthread_attr_setstacksize"));
  return real;
}

}  // namespace

extern "C" int pthread_attr_setstacksize(pthread_attr_t *attr, size_t size) {
  const SetStackSize real = the_c_librarys();
  if (real == nullptr) return EINVAL;
  return real(attr, std::max(size, kWorkerStackFloor));
}
