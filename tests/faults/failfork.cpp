// LD_PRELOAD shim for the fault tests: makes chosen calls of fork() fail with
// EAGAIN, as they do when the system runs out of processes.
//
// QUILLMERE_FAIL_FORK holds the 1-based numbers of the fork() calls that fail,
// separated by commas ("3" or "2,5"). Only calls the program makes itself are
// counted: glibc's popen() starts the journal follower without calling fork()
// through the dynamic linker, so the follower always starts. The constructor
// removes the shim from the environment, so the shells and stand-ins that the
// program starts run without it and keep counts of their own out of the way.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_FAILURES = 16;
int failing[MAX_FAILURES];
int failingCount = 0;
std::atomic<int> calls{0};

__attribute__((constructor)) void readFailures() {
  if (const char* list = std::getenv("QUILLMERE_FAIL_FORK")) {
    for (const char* p = list; *p != '\0' && failingCount < MAX_FAILURES;) {
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      if (end == p) break;
      failing[failingCount++] = static_cast<int>(n);
      p = *end == ',' ? end + 1 : end;
    }
  }
  unsetenv("QUILLMERE_FAIL_FORK");
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" pid_t fork() {
  using ForkFn = pid_t (*)();
  static ForkFn realFork = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
  int call = ++calls;
  for (int i = 0; i < failingCount; ++i) {
    if (failing[i] == call) {
      errno = EAGAIN;
      return -1;
    }
  }
  return realFork();
}
