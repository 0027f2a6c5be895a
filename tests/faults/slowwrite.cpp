// LD_PRELOAD shim that makes a fast disk slow for the real-engine chain's
// smbd: each pwrite() of at least QUILLMERE_SLOW_WRITE_BYTES bytes waits
// QUILLMERE_SLOW_WRITE_MS milliseconds before it writes, as a write does
// that has to wait for a busy disk. Smaller writes (Samba's own databases)
// keep their speed. The wait comes first, so a file grows only when a write
// is done, exactly as a reader would see it on a slow disk.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

long minimumBytes = 0;
long delayMs = 0;

__attribute__((constructor)) void readSettings() {
  if (const char* bytes = std::getenv("QUILLMERE_SLOW_WRITE_BYTES")) minimumBytes = std::atol(bytes);
  if (const char* ms = std::getenv("QUILLMERE_SLOW_WRITE_MS")) delayMs = std::atol(ms);
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
  static PwriteFn realPwrite = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
  if (delayMs > 0 && count >= static_cast<size_t>(minimumBytes)) {
    timespec left = {delayMs / 1000, (delayMs % 1000) * 1000000};
    int saved = errno;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
  }
  return realPwrite(fd, buffer, count, offset);
}
