// LD_PRELOAD shim for the fault tests: makes chosen calls of __clone(),
// posix_spawn() and fork() fail with EAGAIN, as they do when the system runs
// out of processes.
//
// QUILLMERE_FAIL_FORK holds the 1-based numbers of the calls that fail,
// separated by commas ("3" or "2,5"); the three functions are counted
// together. The service's first call starts the journal follower (with
// fork(), for its parent-death signal); each later one starts a scan. The constructor
// removes the shim from the environment, so the shells and stand-ins that the
// program starts run without it and keep counts of their own out of the way.

#include <dlfcn.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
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

bool failsNow() {
  int call = ++calls;
  for (int i = 0; i < failingCount; ++i) {
    if (failing[i] == call) return true;
  }
  return false;
}

}  // namespace

extern "C" pid_t fork() {
  using ForkFn = pid_t (*)();
  static ForkFn realFork = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
  if (failsNow()) {
    errno = EAGAIN;
    return -1;
  }
  return realFork();
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
  static SpawnFn realSpawn = reinterpret_cast<SpawnFn>(dlsym(RTLD_NEXT, "posix_spawn"));
  if (failsNow()) return EAGAIN;
  return realSpawn(pid, path, actions, attr, argv, envp);
}

// A scan's start: glibc's __clone() (clone() by its own name) with the
// child's function, as the service calls it (the three optional arguments
// passed on as they came).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
  static CloneFn realClone = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "__clone"));
  va_list more;
  va_start(more, arg);
  pid_t* parentTid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* childTid = va_arg(more, pid_t*);
  va_end(more);
  if (failsNow()) {
    errno = EAGAIN;
    return -1;
  }
  return realClone(fn, stack, flags, arg, parentTid, tls, childTid);
}
