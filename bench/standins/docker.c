/* Lean docker stand-in for the benchmark.
 *
 * Takes its start time first thing, then appends one record
 * "<CLOCK_MONOTONIC ns> <last argument>\n" with a single write(2) to
 * $QUILLMERE_DOCKER_LOG (a regular file or a FIFO; one write of a short line
 * is atomic in both), then sleeps $QUILLMERE_DOCKER_SLEEP seconds (default 0)
 * as a scan would; with $QUILLMERE_DOCKER_SLEEP_ONLY set, only invocations
 * whose last argument equals it sleep. It is C and spawns nothing, so that its own start-up adds
 * as little as possible to the latency it measures.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);

  if (argc < 2 || strcmp(argv[1], "exec") != 0) {
    fputs("docker stand-in: expected \"exec ...\"\n", stderr);
    return 2;
  }
  const char* log = getenv("QUILLMERE_DOCKER_LOG");
  if (log != NULL && *log != '\0') {
    char record[512];
    int length = snprintf(record, sizeof record, "%lld %s\n",
                          (long long)start.tv_sec * 1000000000LL + start.tv_nsec, argv[argc - 1]);
    if (length < 0 || (size_t)length >= sizeof record) length = (int)sizeof record - 1;
    record[length - 1] = '\n';
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record, (size_t)length) != length) {
      perror("docker stand-in: QUILLMERE_DOCKER_LOG");
      return 2;
    }
    close(fd);
  }

  const char* sleepText = getenv("QUILLMERE_DOCKER_SLEEP");
  const char* only = getenv("QUILLMERE_DOCKER_SLEEP_ONLY");
  double seconds = sleepText != NULL ? strtod(sleepText, NULL) : 0.0;
  if (only != NULL && strcmp(argv[argc - 1], only) != 0) seconds = 0;
  if (seconds > 0) {
    struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  return 0;
}
