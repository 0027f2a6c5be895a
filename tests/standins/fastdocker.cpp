// A docker stand-in that is cheap to start, for tests that run many thousands
// of scans. Each invocation appends one record to $QUILLMERE_DOCKER_LOG/fast.log:
//
//   "<start> <end> <length>\n" followed by <length> bytes of arguments, each
//   ended by a NUL byte; start and end in nanoseconds since the epoch.
//
// The record goes out in one write(2) on an O_APPEND descriptor, so records of
// scans that run at the same time never interleave. When
// $QUILLMERE_DOCKER_SLEEP is set, sleeps that many seconds (fractions allowed)
// between start and end; with $QUILLMERE_DOCKER_SLEEP_ONLY set as well, only
// invocations whose last argument equals it sleep.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepSeconds(double seconds) {
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* log = std::getenv("QUILLMERE_DOCKER_LOG");
  if (log == nullptr) {
    std::fputs("fastdocker: QUILLMERE_DOCKER_LOG is not set\n", stderr);
    return 2;
  }
  const long long start = nowNs();

  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += argv[i];
    args += '\0';
  }
  const char* sleep = std::getenv("QUILLMERE_DOCKER_SLEEP");
  const char* only = std::getenv("QUILLMERE_DOCKER_SLEEP_ONLY");
  if (sleep != nullptr && (only == nullptr || (argc > 1 && std::strcmp(argv[argc - 1], only) == 0)))
    sleepSeconds(std::strtod(sleep, nullptr));

  std::string record =
      std::to_string(start) + " " + std::to_string(nowNs()) + " " + std::to_string(args.size()) + "\n" + args;
  const std::string path = std::string(log) + "/fast.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("fastdocker: open");
    return 2;
  }
  ssize_t written;
  while ((written = write(fd, record.data(), record.size())) < 0 && errno == EINTR) {
  }
  if (written != static_cast<ssize_t>(record.size())) {
    std::perror("fastdocker: write");
    return 2;
  }
  close(fd);
  return 0;
}
