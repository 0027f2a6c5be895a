// Drives quillmere (or a floor) for one benchmark figure and prints the
// result as key=value lines on standard output. bench/run is its only caller;
// it sets up the working directory, PATH with the stand-ins, and the
// environment variables the stand-ins read:
//
//   QUILLMERE_JOURNAL_FIFO   file or FIFO that the journalctl stand-in cats
//   QUILLMERE_DOCKER_LOG     where the docker stand-in appends its records
//
// Modes:
//   sink N PREFIX -- CMD...         runs CMD with its stdout on a pipe that
//                                   this process drains; CPU, RSS and wall
//                                   time when N lines that start with PREFIX
//                                   have come out, and at the exit
//   latency N SDATA FDATA -- CMD... N times each, alternating: writes a line
//                                   to the journal FIFO and times it until
//                                   its scan starts (samples in µs to
//                                   SDATA), and times fork + exec of the
//                                   same scan command through /bin/sh -c,
//                                   the floor (to FDATA, keys floor_*)
//   coalesce N USERS SECONDS -- CMD... writes N changes by USERS targets,
//                                   evenly over SECONDS, and counts the scans
//   idle SECONDS -- CMD...          CPU ticks and context switches of CMD
//                                   over SECONDS without input, before and
//                                   after one scan
//   headofline N -- CMD...          N times: a change to alice, whose scan
//                                   is long (the stand-in's
//                                   QUILLMERE_DOCKER_SLEEP_ONLY), then one to
//                                   bob while it runs; times bob's line to
//                                   bob's scan
//   flood N -- CMD...               CMD reads a journal of N distinct names
//                                   and ends; peak scans at once, peak
//                                   processes below CMD, its VmHWM and the
//                                   time until every name was scanned
//
// Every failure to run is fatal (exit status 2), so that a broken bench fails
// CI; the numbers themselves never do.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generatedlines.h"

namespace {

[[noreturn]] void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("bench harness: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::exit(2);
}

std::int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntilNs(std::int64_t deadline) {
  timespec t{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

const char* requireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') fail("%s is not set", name);
  return value;
}

// Starts argv with stdout on `outFd` and stderr on `errFd` (-1: inherit).
pid_t spawn(char** argv, int outFd, int errFd) {
  pid_t pid = fork();
  if (pid < 0) fail("fork: %s", std::strerror(errno));
  if (pid == 0) {
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

int openLogFile(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("%s: %s", path, std::strerror(errno));
  return fd;
}

// Waits for `pid` for at most `seconds`; kills it (our own child) on timeout.
int waitExit(pid_t pid, double seconds, rusage* usage = nullptr) {
  const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
  rusage ignored;
  for (;;) {
    int status = 0;
    pid_t done = wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &ignored);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) fail("wait4: %s", std::strerror(errno));
    if (nowNs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      fail("pid %d did not exit within %.0f s", static_cast<int>(pid), seconds);
    }
    usleep(2000);
  }
}

// utime + stime of the whole process (all threads, no children), in ticks;
// -1 once it has ended.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return -1;
  std::string skip;
  for (int i = 0; i < 10; ++i) fields >> skip;  // ppid .. cmajflt
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

long statusField(const std::string& path, const char* key) {
  std::ifstream in(path);
  std::string line;
  const std::size_t keyLength = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':')
      return std::strtol(line.c_str() + keyLength + 1, nullptr, 10);
  return -1;
}

// Peak RSS so far in kB (VmHWM); -1 once the process has ended.
long peakRssKb(pid_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM"); }

// Voluntary plus involuntary context switches, summed over all threads.
long contextSwitches(pid_t pid) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) fail("%s: %s", taskDir.c_str(), std::strerror(errno));
  long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string status = taskDir + "/" + entry->d_name + "/status";
    total += std::max(0L, statusField(status, "voluntary_ctxt_switches"));
    total += std::max(0L, statusField(status, "nonvoluntary_ctxt_switches"));
  }
  closedir(dir);
  return total;
}

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }
double tickSeconds(long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double rusageCpu(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

char** commandAfterDashes(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0 && i + 1 < argc) return argv + i + 1;
  fail("missing -- COMMAND");
}

// The journal FIFO, opened for writing once the follower has opened it for
// reading. Until then an O_NONBLOCK open fails with ENXIO; if the service
// dies first, it never succeeds.
int openJournalFifo(pid_t service) {
  const char* path = requireEnv("QUILLMERE_JOURNAL_FIFO");
  const std::int64_t deadline = nowNs() + 30'000'000'000;
  for (;;) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) fail("%s: %s", path, std::strerror(errno));
    if (waitpid(service, nullptr, WNOHANG) == service) fail("the service ended before following the journal");
    if (nowNs() > deadline) fail("the journal follower never opened %s", path);
    usleep(1000);
  }
}

void writeAllOrFail(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write: %s", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// A scan's start as the docker stand-in (tests/standins/docker.c) records it.
struct scanStart {
  std::int64_t startNs;  // CLOCK_MONOTONIC
  std::string target;    // the last argument
};

// Takes the first whole record off the front of `pending`: true with the
// scan's start in `start`, or with `start` empty for an end record; false
// when no whole record is there yet.
bool takeRecord(std::string& pending, std::optional<scanStart>& start) {
  const std::size_t newline = pending.find('\n');
  if (newline == std::string::npos) return false;
  std::istringstream header(pending.substr(0, newline));
  std::string kind, pid, program;
  header >> kind;
  if (kind == "E") {
    pending.erase(0, newline + 1);
    start.reset();
    return true;
  }
  std::int64_t monotonic = 0, realtime = 0;
  std::size_t length = 0;
  if (kind != "B" || !(header >> pid >> monotonic >> realtime >> program >> length))
    fail("bad record: %s", pending.substr(0, newline).c_str());
  if (pending.size() < newline + 1 + length) return false;
  const std::string arguments = pending.substr(newline + 1, length);
  pending.erase(0, newline + 1 + length);
  // The arguments each end with a NUL byte; the target is the last.
  std::string target;
  for (std::size_t at = 0, end; (end = arguments.find('\0', at)) != std::string::npos; at = end + 1)
    target = arguments.substr(at, end - at);
  start = scanStart{monotonic, target};
  return true;
}

// Every scan start in the stand-in's log file, once the scans have ended.
std::vector<scanStart> readScanStarts(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string pending{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<scanStart> starts;
  std::optional<scanStart> start;
  while (takeRecord(pending, start))
    if (start) starts.push_back(*start);
  if (!pending.empty()) fail("%s ends in a torn record", path);
  return starts;
}

// Reads the docker stand-in's scan starts from a FIFO, one at a time.
class recordReader {
 public:
  recordReader() {
    const char* path = requireEnv("QUILLMERE_DOCKER_LOG");
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISFIFO(info.st_mode)) fail("%s is not a FIFO", path);
    // O_RDWR: never blocks in open and never sees end of file between scans.
    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("%s: %s", path, std::strerror(errno));
  }
  ~recordReader() { close(fd); }

  scanStart next(double timeoutSeconds) {
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(timeoutSeconds * 1e9);
    for (;;) {
      std::optional<scanStart> start;
      while (takeRecord(pending, start))
        if (start) return *start;
      const std::int64_t left = deadline - nowNs();
      if (left <= 0) fail("no scan started within %.0f s", timeoutSeconds);
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left / 1000000) + 1);
      if (ready < 0 && errno != EINTR) fail("poll: %s", std::strerror(errno));
      if (ready <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno != EINTR) fail("read: %s", std::strerror(errno));
      if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd;
  std::string pending;
};

// The name as it reaches docker's argv: what the service quotes for occ.
std::string scanArgument(const std::string& target) {
  const std::string prefix = "__groupfolders/";
  if (target.compare(0, prefix.size(), prefix) == 0) return target.substr(prefix.size());
  return "--path=" + target;
}

// The command the service builds for `target` (container "nextcloud"),
// for names that need no quoting beyond the single quotes.
std::string scanCommand(const std::string& target) {
  const std::string prefix = "__groupfolders/";
  if (target.compare(0, prefix.size(), prefix) == 0)
    return "docker exec --user www-data nextcloud /var/www/html/occ groupfolder:scan -- '" +
           target.substr(prefix.size()) + "'";
  return "docker exec --user www-data nextcloud /var/www/html/occ files:scan --path='" + target + "'";
}

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

int sinkMode(int argc, char** argv) {
  if (argc < 5) fail("usage: sink N PREFIX -- CMD...");
  const long wanted = std::strtol(argv[2], nullptr, 10);
  const std::string prefix = argv[3];
  char** command = commandAfterDashes(argc, argv, 4);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe: %s", std::strerror(errno));
  // The sink drains the pipe every millisecond instead of waiting in read(2)
  // for each line: a reader that waits has every write wake it, on the
  // writer's CPU, and how often that happens swung both quillmere's and
  // awk's figures by a third from run to run. The pipe is made large (as far
  // as the system allows) so that the writer never waits for the sink.
  fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  const std::int64_t start = nowNs();
  pid_t pid = spawn(command, pipeFds[1], -1);
  close(pipeFds[1]);

  // Counts lines that begin with `prefix`, across read boundaries:
  // `matched` is how much of the prefix the current line has matched so far,
  // or npos once it cannot match any more.
  long count = 0;
  std::size_t matched = 0;
  std::int64_t linesDone = 0;
  long linesTicks = -1;
  long linesRss = -1;
  // The process's own peak RSS, sampled every 10 ms by a thread of ours
  // while it runs: unlike wait4's ru_maxrss it leaves out the children, and
  // it covers the scan batches after the last line. A thread, so that the
  // reading loop below stays bare: the sink must cost the writer as little
  // as it can, the same for quillmere and for the floor.
  std::atomic<long> ownPeakRss{-1};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      long rss = peakRssKb(pid);
      if (rss > ownPeakRss.load()) ownPeakRss.store(rss);
      usleep(10000);
    }
  });
  static char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      usleep(1000);
      continue;
    }
    if (n < 0) fail("read: %s", std::strerror(errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        matched = 0;
        continue;
      }
      if (matched == std::string::npos) continue;
      if (matched < prefix.size() && c == prefix[matched]) {
        if (++matched == prefix.size() && ++count == wanted) {
          linesDone = nowNs();
          linesTicks = cpuTicks(pid);
          linesRss = peakRssKb(pid);
        }
        if (matched == prefix.size()) matched = std::string::npos;
      } else {
        matched = std::string::npos;
      }
    }
  }
  close(pipeFds[0]);
  // End of file: the process has closed its stdout and is exiting.
  sampling.store(false);
  sampler.join();
  rusage usage{};
  int status = waitExit(pid, 600, &usage);
  const std::int64_t exited = nowNs();
  if (count < wanted) fail("only %ld of %ld lines starting with \"%s\"", count, wanted, prefix.c_str());

  const bool sampled = linesTicks >= 0 && linesRss >= 0;
  std::printf("lines=%ld\n", count);
  std::printf("wall_lines_s=%.4f\n", seconds(linesDone - start));
  std::printf("sampled_at_lines=%d\n", sampled ? 1 : 0);
  std::printf("cpu_lines_s=%.4f\n", sampled ? tickSeconds(linesTicks) : rusageCpu(usage));
  std::printf("rss_lines_kb=%ld\n", sampled ? linesRss : usage.ru_maxrss);
  std::printf("wall_exit_s=%.4f\n", seconds(exited - start));
  std::printf("cpu_exit_s=%.4f\n", rusageCpu(usage));
  std::printf("rss_exit_kb=%ld\n", usage.ru_maxrss);
  std::printf("rss_peak_kb=%ld\n", ownPeakRss.load() >= 0 ? ownPeakRss.load() : usage.ru_maxrss);
  std::printf("exit_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

// Prints the distribution of `samples` (µs) as key=value lines, each key
// after `prefix`, and writes the samples to `dataPath`, one a line.
void reportLatencies(const char* prefix, std::vector<double> samples, const char* dataPath) {
  FILE* data = std::fopen(dataPath, "w");
  if (data == nullptr) fail("%s: %s", dataPath, std::strerror(errno));
  for (double us : samples) std::fprintf(data, "%.1f\n", us);
  std::fclose(data);
  std::sort(samples.begin(), samples.end());
  std::printf("%ssamples=%zu\n", prefix, samples.size());
  std::printf("%smin_us=%.1f\n", prefix, samples.front());
  std::printf("%smedian_us=%.1f\n", prefix, percentile(samples, 0.5));
  std::printf("%sp90_us=%.1f\n", prefix, percentile(samples, 0.9));
  std::printf("%sp99_us=%.1f\n", prefix, percentile(samples, 0.99));
  std::printf("%smax_us=%.1f\n", prefix, samples.back());
}

int latencyMode(int argc, char** argv) {
  if (argc < 6) fail("usage: latency N SERVICE_DATA FLOOR_DATA -- CMD...");
  const long samples = std::strtol(argv[2], nullptr, 10);
  if (samples < 1) fail("need at least one sample");

  recordReader records;
  int log = openLogFile("service.log");
  pid_t service = spawn(commandAfterDashes(argc, argv, 5), log, log);
  close(log);
  int journal = openJournalFifo(service);

  // The service's samples and the floor's alternate, so that both see the
  // same drift of the machine's load; which goes first alternates too.
  benchRng rng(7);
  std::vector<double> serviceLatencies, floorLatencies;
  for (long i = 0; i < 2 * samples; ++i) {
    // Spaced 5 to 15 ms apart, so that the previous scan has ended and been
    // reaped and the dispatcher sleeps again; the jitter keeps the samples
    // from locking onto anything periodic.
    usleep(5000 + rng.below(10000));
    const std::string target = benchTarget(static_cast<std::uint32_t>(i / 2 % 50));
    const bool throughService = (i % 2 == 0) == (i / 2 % 2 == 0);
    std::int64_t sent = 0;
    pid_t child = -1;
    if (throughService) {
      const std::string line = auditLine(rng, target, static_cast<std::uint32_t>(i));
      sent = nowNs();
      writeAllOrFail(journal, line);
    } else {
      const std::string command = scanCommand(target);
      sent = nowNs();
      child = fork();
      if (child < 0) fail("fork: %s", std::strerror(errno));
      if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    auto record = records.next(30);
    if (record.target != scanArgument(target))
      fail("scan of %s started, expected %s", record.target.c_str(), scanArgument(target).c_str());
    (throughService ? serviceLatencies : floorLatencies).push_back(static_cast<double>(record.startNs - sent) / 1e3);
    if (child > 0) waitExit(child, 30);
  }
  close(journal);
  waitExit(service, 60);

  reportLatencies("", serviceLatencies, argv[3]);
  reportLatencies("floor_", floorLatencies, argv[4]);
  return 0;
}

int coalesceMode(int argc, char** argv) {
  if (argc < 6) fail("usage: coalesce N USERS SECONDS -- CMD...");
  const long changes = std::strtol(argv[2], nullptr, 10);
  const auto users = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const double span = std::strtod(argv[4], nullptr);
  if (changes < 1 || users < 1 || span <= 0) fail("bad coalesce arguments");
  const char* logPath = requireEnv("QUILLMERE_DOCKER_LOG");

  int log = openLogFile("service.log");
  pid_t service = spawn(commandAfterDashes(argc, argv, 5), log, log);
  close(log);
  int journal = openJournalFifo(service);

  benchRng rng(11);
  std::map<std::string, std::int64_t> lastChange;  // by docker's last argument
  const std::int64_t start = nowNs();
  const double stepNs = span * 1e9 / static_cast<double>(changes);
  for (long i = 0; i < changes; ++i) {
    sleepUntilNs(start + static_cast<std::int64_t>(static_cast<double>(i) * stepNs));
    const std::string target = benchTarget(rng.below(users));
    const std::string line = auditLine(rng, target, static_cast<std::uint32_t>(i / 1000));
    lastChange[scanArgument(target)] = nowNs();
    writeAllOrFail(journal, line);
  }
  const std::int64_t written = nowNs();
  close(journal);
  waitExit(service, span + 120);

  std::map<std::string, std::int64_t> lastScan;
  std::vector<std::int64_t> starts;
  for (const scanStart& scan : readScanStarts(logPath)) {
    starts.push_back(scan.startNs);
    auto& last = lastScan[scan.target];
    last = std::max(last, scan.startNs);
  }
  // A low count is only good news if no change was lost: every target must
  // have been scanned after its last change.
  for (const auto& [target, changedAt] : lastChange) {
    auto scanned = lastScan.find(target);
    if (scanned == lastScan.end() || scanned->second < changedAt)
      fail("the last change of %s was never scanned", target.c_str());
  }
  // A batch's scans all start before any of them ends, so a gap of more than
  // half a scan's duration between two starts separates two batches.
  const char* scanText = std::getenv("QUILLMERE_DOCKER_SLEEP");
  const double scanSeconds = scanText != nullptr ? std::strtod(scanText, nullptr) : 0.0;
  const auto batchGap = static_cast<std::int64_t>(scanSeconds * 0.5e9);
  std::sort(starts.begin(), starts.end());
  long batches = 0;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (i == 0 || starts[i] - starts[i - 1] > batchGap) ++batches;
  std::printf("changes=%ld\n", changes);
  std::printf("targets=%zu\n", lastChange.size());
  std::printf("write_s=%.2f\n", seconds(written - start));
  std::printf("scans=%zu\n", starts.size());
  std::printf("batches=%ld\n", batches);
  return 0;
}

int idleMode(int argc, char** argv) {
  if (argc < 4) fail("usage: idle SECONDS -- CMD...");
  const double span = std::strtod(argv[2], nullptr);
  recordReader records;
  int log = openLogFile("service.log");
  pid_t service = spawn(commandAfterDashes(argc, argv, 3), log, log);
  close(log);
  int journal = openJournalFifo(service);

  auto window = [&](const char* name) {
    usleep(500000);  // let start-up or the last scan settle
    const long ticks = cpuTicks(service);
    const long switches = contextSwitches(service);
    usleep(static_cast<useconds_t>(span * 1e6));
    const long ticksAfter = cpuTicks(service);
    const long switchesAfter = contextSwitches(service);
    if (ticks < 0 || ticksAfter < 0) fail("the service ended while idle");
    std::printf("%s_ticks=%ld\n", name, ticksAfter - ticks);
    std::printf("%s_ctxt_switches=%ld\n", name, switchesAfter - switches);
  };

  window("idle_start");
  benchRng rng(3);
  writeAllOrFail(journal, auditLine(rng, "user001", 0));
  records.next(30);
  window("idle_after_scan");
  std::printf("seconds=%.1f\n", span);
  close(journal);
  waitExit(service, 60);
  return 0;
}

int headOfLineMode(int argc, char** argv) {
  if (argc < 4) fail("usage: headofline N -- CMD...");
  const long samples = std::strtol(argv[2], nullptr, 10);
  if (samples < 1) fail("need at least one sample");
  const char* longText = std::getenv("QUILLMERE_DOCKER_SLEEP");
  const double longScan = longText != nullptr ? std::strtod(longText, nullptr) : 0.0;
  recordReader records;
  int log = openLogFile("service.log");
  pid_t service = spawn(commandAfterDashes(argc, argv, 3), log, log);
  close(log);
  int journal = openJournalFifo(service);

  benchRng rng(13);
  std::vector<double> delays;
  for (long i = 0; i < samples; ++i) {
    writeAllOrFail(journal, auditLine(rng, "alice", 0));
    auto first = records.next(30);
    if (first.target != "--path=alice") fail("expected alice's scan, got %s", first.target.c_str());
    usleep(100000);  // alice's scan is well under way
    const std::int64_t sent = nowNs();
    writeAllOrFail(journal, auditLine(rng, "bob", 0));
    auto second = records.next(longScan + 30);
    if (second.target != "--path=bob") fail("expected bob's scan, got %s", second.target.c_str());
    delays.push_back(static_cast<double>(second.startNs - sent) / 1e3);
    // Until alice's scan has ended, so that the next sample starts afresh.
    const std::int64_t aliceEnds = first.startNs + static_cast<std::int64_t>(longScan * 1e9);
    sleepUntilNs(std::max(aliceEnds, nowNs()) + 200'000'000);
  }
  close(journal);
  waitExit(service, longScan + 60);

  std::sort(delays.begin(), delays.end());
  std::printf("samples=%zu\n", delays.size());
  std::printf("long_scan_s=%.1f\n", longScan);
  std::printf("median_us=%.1f\n", percentile(delays, 0.5));
  std::printf("max_us=%.1f\n", delays.back());
  return 0;
}

// The whole of a /proc file, or "" once the process is gone. read(2), not
// ifstream: libstdc++ throws when read fails with ESRCH mid-file.
std::string readProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// The children of `pid`, from every one of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream in(readProcFile(taskDir + "/" + entry->d_name + "/children"));
    pid_t child;
    while (in >> child) found.push_back(child);
  }
  closedir(dir);
  return found;
}

// A docker client, however the service started it: the stand-in runs as
// "docker", below a shell (and, in older builds, below a forked copy of the
// service).
bool isDockerClient(pid_t pid) {
  const std::string cmdline = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  return argv0 == "docker" || (argv0.size() > 7 && argv0.compare(argv0.size() - 7, 7, "/docker") == 0);
}

int floodMode(int argc, char** argv) {
  if (argc < 4) fail("usage: flood N -- CMD...");
  const long names = std::strtol(argv[2], nullptr, 10);
  const char* logPath = requireEnv("QUILLMERE_DOCKER_LOG");
  int log = openLogFile("service.log");
  const std::int64_t start = nowNs();
  pid_t service = spawn(commandAfterDashes(argc, argv, 3), log, log);
  close(log);

  // Sampled every millisecond until the service has exited: scans are the
  // docker clients below the service, processes are everything below it.
  long peakScans = 0;
  long peakProcesses = 0;
  long peakRss = -1;
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t done = wait4(service, &status, WNOHANG, &usage);
    if (done == service) break;
    if (done < 0 && errno != EINTR) fail("wait4: %s", std::strerror(errno));
    if (nowNs() - start > 600'000'000'000) {
      kill(service, SIGKILL);
      fail("the flood did not end within 600 s");
    }
    long scans = 0;
    long processes = 0;
    std::vector<pid_t> queue = childrenOf(service);
    while (!queue.empty()) {
      pid_t next = queue.back();
      queue.pop_back();
      ++processes;
      scans += isDockerClient(next) ? 1 : 0;
      for (pid_t grandchild : childrenOf(next)) queue.push_back(grandchild);
    }
    peakScans = std::max(peakScans, scans);
    peakProcesses = std::max(peakProcesses, processes);
    peakRss = std::max(peakRss, peakRssKb(service));
    usleep(1000);
  }
  const std::int64_t exited = nowNs();

  std::map<std::string, long> scanned;
  for (const scanStart& scan : readScanStarts(logPath)) ++scanned[scan.target];
  long once = 0;
  for (const auto& [target, count] : scanned) once += count == 1 ? 1 : 0;
  std::printf("names=%ld\n", names);
  std::printf("scanned=%zu\n", scanned.size());
  std::printf("scanned_once=%ld\n", once);
  std::printf("wall_s=%.2f\n", seconds(exited - start));
  std::printf("peak_scans=%ld\n", peakScans);
  std::printf("peak_processes=%ld\n", peakProcesses);
  std::printf("rss_peak_kb=%ld\n", peakRss);
  std::printf("exit_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) fail("usage: bench_harness sink|latency|coalesce|idle|headofline|flood ...");
  const std::string mode = argv[1];
  if (mode == "sink") return sinkMode(argc, argv);
  if (mode == "latency") return latencyMode(argc, argv);
  if (mode == "coalesce") return coalesceMode(argc, argv);
  if (mode == "idle") return idleMode(argc, argv);
  if (mode == "headofline") return headOfLineMode(argc, argv);
  if (mode == "flood") return floodMode(argc, argv);
  fail("unknown mode %s", mode.c_str());
}
