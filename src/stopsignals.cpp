#include "stopsignals.h"

#include <signal.h>
#include <sys/signalfd.h>

int takeOverStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Close-on-exec, and children start with an empty mask and default
  // dispositions (see childProcess), so none of this reaches a scan.
  int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return -1;
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  return fd;
}
