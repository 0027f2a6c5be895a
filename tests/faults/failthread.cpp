// LD_PRELOAD shim for the exit-status tests: makes one chosen call of
// pthread_create() fail with EAGAIN, as it does when the system refuses a
// thread. QUILLMERE_FAIL_THREAD holds its 1-based number. The constructor
// removes the shim from the environment, so that the programs the service
// starts run without it.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

int failing = 0;
std::atomic<int> calls{0};

__attribute__((constructor)) void readFailure() {
  if (const char* number = std::getenv("QUILLMERE_FAIL_THREAD")) failing = std::atoi(number);
  unsetenv("QUILLMERE_FAIL_THREAD");
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static CreateFn realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (++calls == failing) return EAGAIN;
  return realCreate(thread, attr, start, arg);
}
