/*
 * Carries a reload request from one process to another as SIGHUP: the sender uses kill(), and the
 * service blocks the signal and reads it from a signalfd as input for its loop.
 */
#include "reloadsignal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"

int takeOverReloadSignal() {
  sigset_t reload;
  sigemptyset(&reload);
  sigaddset(&reload, SIGHUP);
  int fd = signalfd(-1, &reload, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    printErr("SIGHUP could not be taken over, a reload ends the service: ", std::strerror(errno));
    return -1;
  }
  // Blocked after the signalfd exists, so that a failed signalfd() leaves SIGHUP's default action
  // in place.
  if (const int error = pthread_sigmask(SIG_BLOCK, &reload, nullptr); error != 0) {
    printErr("SIGHUP could not be taken over, a reload ends the service: ", std::strerror(error));
    close(fd);
    return -1;
  }
  return fd;
}

bool reloadRequested(int fd) {
  bool requested = false;
  signalfd_siginfo info;
  for (;;) {
    ssize_t got = read(fd, &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof info)) return requested;
    requested |= info.ssi_signo == SIGHUP;
  }
}

int sendReloadSignal(const char* pid) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(pid, &end, 10);
  // The round trip through pid_t refuses numbers it cannot hold, and kill() would take 0 or a
  // negative number for a process group.
  if (errno != 0 || end == pid || *end != '\0' || number <= 0 || static_cast<pid_t>(number) != number) {
    printErr("quillmere reload: not a process id: ", pid);
    return 1;
  }
  if (kill(static_cast<pid_t>(number), SIGHUP) != 0) {
    printErr("quillmere reload: SIGHUP could not be sent to " + std::string(pid) + ": ", std::strerror(errno));
    return 1;
  }
  return 0;
}
