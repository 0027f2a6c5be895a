#include "stopsignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output.h"

int takeOverStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  // Inherited as ignored (a parent's SIG_IGN survives exec), SIGCHLD would
  // make the kernel reap our children itself, and every waitpid() would
  // fail with ECHILD: no scan's status could ever be known.
  signal(SIGCHLD, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Close-on-exec, and children start with an empty mask and default
  // dispositions (see childProcess), so none of this reaches a scan.
  int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    printErr("Stop signals could not be taken over, SIGTERM ends the service at once: ", std::strerror(errno));
    return -1;
  }
  if (const int error = pthread_sigmask(SIG_BLOCK, &stop, nullptr); error != 0) {
    printErr("Stop signals could not be taken over, SIGTERM ends the service at once: ", std::strerror(error));
    close(fd);
    return -1;
  }
  return fd;
}
