#include "wakeupsignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Non-blocking, so clear() returns at once when nothing is pending, and
// close-on-exec, so no child holds it.
wakeupSignal::wakeupSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wakeupSignal::~wakeupSignal() {
  if (fd_ >= 0) close(fd_);
}

void wakeupSignal::notify() {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is full, so a wake-up is pending anyway.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void wakeupSignal::clear() {
  std::uint64_t count = 0;
  while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}
