/* Stand-in for the docker client, and under other names for the other
 * programs that run occ (podman, sudo, kubectl, nextcloud.occ): the one that
 * the unit, integration and e2e tests and the benchmark all put first on
 * PATH. It records each invocation and then behaves as a scan would. It is C
 * and spawns nothing, so that its own start-up adds as little as possible to
 * what the benchmark times.
 *
 * Records go to the file (or FIFO) $QUILLMERE_DOCKER_LOG, each in one
 * write(2) on an O_APPEND descriptor, so that the records of scans that run
 * at the same time never interleave:
 *
 *   "B <pid> <monotonic ns> <realtime ns> <program> <length>\n" followed by
 *   <length> bytes of arguments, each ended by a NUL byte: written first
 *   thing, with the times taken at the start;
 *   "E <pid> <realtime ns> <status>\n": written when it ends by itself,
 *   never when it dies by a signal.
 *
 * <program> is the name it was run by. tests/integration/harness.py
 * (recorded_calls), tests/fuzz/recordedshell.cpp and bench/harness.cpp read
 * them.
 *
 * One call is not recorded: an exec of `sh -c` (quillmere's signal to a
 * scan's occ inside its container) signals the stand-ins it names instead,
 * as the container would signal occ.
 *
 * What it does after the first record, in this order:
 *
 * $QUILLMERE_DOCKER_FAULT, set to "<fault> <last argument>", makes the
 * invocations with that last argument misbehave: "kill" and "term" die by
 * that signal, "exit127" exits 127 as for a missing command, without an end
 * record, "close-stdout" closes its standard output and error and goes on.
 *
 * $QUILLMERE_DOCKER_SCRIPT names a file, read afresh by each invocation, so
 * a test can change it while the service runs. Its first line whose first
 * word is the invocation's last argument (or "*") gives that invocation's
 * steps, done left to right:
 *   sleep S        sleep S seconds (fractions allowed)
 *   exit N         end with status N
 *   hang           sleep until killed; no end is recorded
 *   kill SIG       the scan's whole process group, the shell that runs the
 *                  stand-in too, gets signal SIG
 *   unless PATH    skip the remaining steps once the file PATH exists
 *   await PATH     wait until the file PATH exists: a test holds a scan
 *                  running until it has seen what it waits for
 *   ignore SIG     ignore signal SIG from now on (a later "hang" too)
 * A line ends by succeeding. For example "--path=bob unless /tmp/ok exit 1"
 * fails bob's scans with status 1 until /tmp/ok exists. SIG is a name
 * without "SIG" (TERM, KILL, INT, HUP, USR1, ...) or a number.
 *
 * Without a line for it: sleeps $QUILLMERE_DOCKER_SLEEP seconds (default 0)
 * as a scan would, only when the last argument is
 * $QUILLMERE_DOCKER_SLEEP_ONLY if that is set, and ends with status
 * $QUILLMERE_DOCKER_STATUS (default 0).
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int logFd = -1;
static const char* lastArgument = "";

static long long clockNs(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void writeRecord(const char* data, size_t length) {
  if (logFd >= 0 && write(logFd, data, length) != (ssize_t)length) {
    perror("docker stand-in: QUILLMERE_DOCKER_LOG");
    _exit(2);
  }
}

static void finish(int status) {
  char record[96];
  int length = snprintf(record, sizeof record, "E %ld %lld %d\n", (long)getpid(), clockNs(CLOCK_REALTIME), status);
  writeRecord(record, (size_t)length);
  exit(status);
}

static void sleepSeconds(double seconds) {
  if (!(seconds > 0)) return;
  struct timespec left = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static int signalNumber(const char* name) {
  static const struct {
    const char* name;
    int number;
  } names[] = {{"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT},   {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
               {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"STOP", SIGSTOP}};
  if (strncmp(name, "SIG", 3) == 0) name += 3;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(name, names[i].name) == 0) return names[i].number;
  char* end;
  long number = strtol(name, &end, 10);
  if (*name != '\0' && *end == '\0' && number > 0 && number < 65) return (int)number;
  fprintf(stderr, "docker stand-in: unknown signal: %s\n", name);
  finish(2);
  return 0;
}

/* The words of the script's line for this invocation, or NULL without one. */
static char* scriptLine(void) {
  const char* path = getenv("QUILLMERE_DOCKER_SCRIPT");
  if (path == NULL || *path == '\0') return NULL;
  FILE* script = fopen(path, "re");
  if (script == NULL) return NULL;
  char* line = NULL;
  size_t capacity = 0;
  ssize_t got;
  while ((got = getline(&line, &capacity, script)) >= 0) {
    if (got > 0 && line[got - 1] == '\n') line[got - 1] = '\0';
    char* rest = line + strspn(line, " \t");
    size_t keyLength = strcspn(rest, " \t");
    if ((keyLength == strlen(lastArgument) && strncmp(rest, lastArgument, keyLength) == 0) ||
        (keyLength == 1 && rest[0] == '*')) {
      fclose(script);
      return rest + keyLength;
    }
  }
  free(line);
  fclose(script);
  return NULL;
}

static void runScript(char* steps) {
  char* save = NULL;
  for (char* step = strtok_r(steps, " \t", &save); step != NULL; step = strtok_r(NULL, " \t", &save)) {
    if (strcmp(step, "hang") == 0) {
      for (;;) pause();
    }
    char* operand = strtok_r(NULL, " \t", &save);
    if (operand == NULL) {
      fprintf(stderr, "docker stand-in: step without its operand: %s\n", step);
      finish(2);
    }
    if (strcmp(step, "sleep") == 0) {
      sleepSeconds(strtod(operand, NULL));
    } else if (strcmp(step, "exit") == 0) {
      finish(atoi(operand));
    } else if (strcmp(step, "kill") == 0) {
      kill(0, signalNumber(operand));
    } else if (strcmp(step, "unless") == 0) {
      if (access(operand, F_OK) == 0) break;
    } else if (strcmp(step, "await") == 0) {
      while (access(operand, F_OK) != 0) sleepSeconds(0.01);
    } else if (strcmp(step, "ignore") == 0) {
      signal(signalNumber(operand), SIG_IGN);
    } else {
      fprintf(stderr, "docker stand-in: unknown step: %s\n", step);
      finish(2);
    }
  }
  finish(0);
}

/* Whether the NUL-separated command line in `line` (`length` bytes) ends
 * with the words `words`, as an argument list that starts a word. */
static int endsWithWords(const char* line, size_t length, char** words, int count) {
  size_t wanted = 0;
  for (int i = 0; i < count; ++i) wanted += strlen(words[i]) + 1;
  if (wanted > length || (wanted < length && line[length - wanted - 1] != '\0')) return 0;
  const char* at = line + length - wanted;
  for (int i = 0; i < count; ++i) {
    if (strcmp(at, words[i]) != 0) return 0;
    at += strlen(words[i]) + 1;
  }
  return 1;
}

/* Whether process `pid` records into the same log as this call: stand-ins
 * of other tests running at the same time, with the same argument lists,
 * are not this test's scans and must not get its signal. */
static int recordsHere(long pid) {
  const char* log = getenv("QUILLMERE_DOCKER_LOG");
  if (log == NULL || *log == '\0') return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/environ", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char environ_[65536];
  ssize_t length = read(fd, environ_, sizeof environ_ - 1);
  close(fd);
  if (length <= 0) return 0;
  environ_[length] = '\0';
  const size_t keyLength = strlen("QUILLMERE_DOCKER_LOG=");
  for (const char* at = environ_; at < environ_ + length; at += strlen(at) + 1)
    if (strncmp(at, "QUILLMERE_DOCKER_LOG=", keyLength) == 0 && strcmp(at + keyLength, log) == 0) return 1;
  return 0;
}

/* `docker exec [OPTIONS] CONTAINER sh -c SCRIPT NAME SIG WORDS...`, as
 * quillmere runs it to signal a scan's occ inside its container: here the
 * stand-in is the scan, so the stand-ins whose command lines end with WORDS
 * and that record into the same log get SIG, each with its process group
 * (the shell that runs it too, which a real occ's exit would end), and the
 * call exits 0 if there was one, 1 if not. Returns only if this is no such call. */
static void signalInContainer(const char* program, int argc, char** argv) {
  if ((strcmp(program, "docker") != 0 && strcmp(program, "podman") != 0) || argc < 2 ||
      strcmp(argv[1], "exec") != 0)
    return;
  int i = 2;
  while (i < argc && argv[i][0] == '-') {
    const int withValue = strcmp(argv[i], "--user") == 0 || strcmp(argv[i], "-u") == 0 ||
                          strcmp(argv[i], "--env") == 0 || strcmp(argv[i], "-e") == 0 ||
                          strcmp(argv[i], "--workdir") == 0 || strcmp(argv[i], "-w") == 0;
    i += withValue ? 2 : 1;
  }
  ++i; /* the container */
  if (i + 5 > argc || strcmp(argv[i], "sh") != 0 || strcmp(argv[i + 1], "-c") != 0) return;
  const int sig = signalNumber(argv[i + 4]);
  char** words = argv + i + 5;
  const int count = argc - i - 5;
  int found = 0;
  DIR* proc = opendir("/proc");
  struct dirent* entry;
  while (proc != NULL && (entry = readdir(proc)) != NULL) {
    const long pid = strtol(entry->d_name, NULL, 10);
    if (pid <= 0 || pid == (long)getpid()) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char line[8192];
    ssize_t length = read(fd, line, sizeof line);
    close(fd);
    if (length <= 0 || line[length - 1] != '\0' || !endsWithWords(line, (size_t)length, words, count)) continue;
    if (!recordsHere(pid)) continue;
    const pid_t group = getpgid((pid_t)pid);
    if (group > 0 && kill(-group, sig) == 0) found = 1;
  }
  if (proc != NULL) closedir(proc);
  _exit(found ? 0 : 1);
}

int main(int argc, char** argv) {
  const long long startMono = clockNs(CLOCK_MONOTONIC);
  const long long startReal = clockNs(CLOCK_REALTIME);
  const char* program = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
  if (argc > 1) lastArgument = argv[argc - 1];
  signalInContainer(program, argc, argv);

  const char* log = getenv("QUILLMERE_DOCKER_LOG");
  if (log == NULL || *log == '\0') {
    fputs("docker stand-in: QUILLMERE_DOCKER_LOG is not set\n", stderr);
    return 2;
  }
  logFd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logFd < 0) {
    perror("docker stand-in: QUILLMERE_DOCKER_LOG");
    return 2;
  }
  size_t argumentsLength = 0;
  for (int i = 1; i < argc; ++i) argumentsLength += strlen(argv[i]) + 1;
  char header[256];
  int headerLength = snprintf(header, sizeof header, "B %ld %lld %lld %.64s %zu\n", (long)getpid(), startMono,
                              startReal, program, argumentsLength);
  char* record = malloc((size_t)headerLength + argumentsLength);
  if (record == NULL) return 2;
  memcpy(record, header, (size_t)headerLength);
  size_t at = (size_t)headerLength;
  for (int i = 1; i < argc; ++i) {
    size_t length = strlen(argv[i]) + 1;
    memcpy(record + at, argv[i], length);
    at += length;
  }
  writeRecord(record, at);
  free(record);

  const char* fault = getenv("QUILLMERE_DOCKER_FAULT");
  const char* faultTarget = fault != NULL ? strchr(fault, ' ') : NULL;
  if (faultTarget != NULL && strcmp(faultTarget + 1, lastArgument) == 0) {
    const size_t kind = (size_t)(faultTarget - fault);
    if (kind == 4 && strncmp(fault, "kill", 4) == 0) raise(SIGKILL);
    if (kind == 4 && strncmp(fault, "term", 4) == 0) {
      signal(SIGTERM, SIG_DFL);
      raise(SIGTERM);
    }
    if (kind == 7 && strncmp(fault, "exit127", 7) == 0) _exit(127);
    if (kind == 12 && strncmp(fault, "close-stdout", 12) == 0) {
      close(1);
      close(2);
    }
  }

  char* steps = scriptLine();
  if (steps != NULL) runScript(steps);

  const char* sleepText = getenv("QUILLMERE_DOCKER_SLEEP");
  const char* only = getenv("QUILLMERE_DOCKER_SLEEP_ONLY");
  if (sleepText != NULL && (only == NULL || strcmp(only, lastArgument) == 0)) sleepSeconds(strtod(sleepText, NULL));
  const char* status = getenv("QUILLMERE_DOCKER_STATUS");
  finish(status != NULL ? atoi(status) : 0);
}
