/*
 * Feeds entries to a journal file through a pipe to a journal-remote process, and reads them back
 * by running journalctl as a child. RealJournalFile keeps the write end of that pipe: add()
 * formats and flushes one entry, and close() ends the input and waits for the process.
 * runJournalctl() forks a command, passes its output to a journalExportReader and collects its
 * stderr beside it. The two wait functions share one polling loop and report a timeout as false,
 * whereas a failed pipe, fork or write aborts the test program.
 */
#include "realjournal.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

std::string firstLineOf(const char* path) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) std::abort();
  char buffer[128] = {};
  if (std::fgets(buffer, sizeof buffer, file) == nullptr) std::abort();
  std::fclose(file);
  std::string line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The pids of this process's children, whichever thread started them.
std::vector<std::string> ownChildren() {
  std::vector<std::string> pids;
  // Linux lists children under the thread that created them, so reading one task's file would miss
  // those started by other threads.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) pids.push_back(pid);
  }
  return pids;
}

bool hasJournalOpen(const std::string& pid, const std::string& directory) {
  std::error_code error;
  // A pid that has already gone sets `error` and gives an empty listing instead of an exception.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    // The added slash keeps /tmp/j from matching /tmp/j2/x.journal, and the size check keeps
    // size() - 8 from wrapping below zero.
    if (target.rfind(directory + "/", 0) == 0 && target.size() > 8 &&
        target.compare(target.size() - 8, 8, ".journal") == 0)
      return true;
  }
  return false;
}

template <typename Predicate>
bool waitFor(Predicate predicate) {
  // The predicate is tried before the deadline is looked at, so it runs at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool waitForJournalReader(const std::string& directory) {
  return waitFor([&] {
    for (const auto& pid : ownChildren())
      if (hasJournalOpen(pid, directory)) return true;
    return false;
  });
}

bool waitForJournalEntries(const std::string& directory, std::size_t count) {
  return waitFor([&] {
    if (!std::filesystem::exists(directory + "/x.journal")) return false;
    const std::string out =
        runForOutput("/usr/bin/journalctl -q --directory=" + directory + " -o export 2>/dev/null");
    std::size_t entries = 0;
    // The first search accepts the field at the very start of the output; later ones need a
    // newline before it, so the same text in the middle of a value is not counted.
    for (std::size_t at = out.find("__CURSOR="); at != std::string::npos; at = out.find("\n__CURSOR=", at + 1))
      ++entries;
    return entries >= count;
  });
}

std::string currentBootId() {
  // The kernel writes the id with dashes, the journal without them.
  std::string id;
  for (char c : firstLineOf("/proc/sys/kernel/random/boot_id"))
    if (c != '-') id += c;
  return id;
}

std::string currentMachineId() { return firstLineOf("/etc/machine-id"); }

RealJournalFile::RealJournalFile(const std::string& directory, const std::string& name) {
  const std::string command = std::string(JOURNAL_REMOTE) + " --output=" + directory + "/" + name +
                              " --split-mode=none - 2>/dev/null";
  // The "e" sets close-on-exec: a journalctl started meanwhile would otherwise hold the pipe open,
  // and journal-remote would not see its end.
  remote_ = popen(command.c_str(), "we");
  if (remote_ == nullptr) std::abort();
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  realtime_ =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

void RealJournalFile::add(const journalFields& fields) {
  // The time of writing, distinct for each entry, as journald's own are.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // If the last entry has time 500 and the clock still reads 500, or has stepped back, this one
  // gets 501.
  realtime_ = std::max(realtime_ + 1, static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                          static_cast<std::uint64_t>(now.tv_nsec) / 1000);
  std::string entry = "__REALTIME_TIMESTAMP=" + std::to_string(realtime_) + "\n";
  entry += "__MONOTONIC_TIMESTAMP=" + std::to_string(realtime_ % 1000000000000) + "\n";
  entry += "_BOOT_ID=" + (fields.bootId.empty() ? currentBootId() : fields.bootId) + "\n";
  entry += "_MACHINE_ID=" + (fields.machineId.empty() ? currentMachineId() : fields.machineId) + "\n";
  entry += "_HOSTNAME=host\n_PID=3799\nSYSLOG_IDENTIFIER=smbd_audit\n";
  entry += "_SYSTEMD_UNIT=" + fields.unit + "\n";
  // Always the binary form, which holds any bytes.
  entry += "MESSAGE\n";
  std::uint64_t size = fields.message.size();
  // The length goes out as 64 bits, lowest byte first: 300 bytes give 0x2c, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) entry += static_cast<char>(size >> (8 * i) & 0xff);
  entry += fields.message + "\n\n";
  if (std::fwrite(entry.data(), 1, entry.size(), remote_) != entry.size() || std::fflush(remote_) != 0)
    std::abort();
}

void RealJournalFile::close() {
  if (remote_ == nullptr) return;
  pclose(remote_);
  remote_ = nullptr;
}

journalRun runJournalctl(const std::string& command, const std::string& directory, std::size_t count) {
  const std::string prefix = "journalctl ";
  if (command.compare(0, prefix.size(), prefix) != 0) std::abort();
  // With exec the shell becomes journalctl, so `pid` is the process that the SIGTERM below
  // reaches.
  const std::string line =
      "exec /usr/bin/journalctl --directory=" + directory + " " + command.substr(prefix.size());
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so they alone survive the exec.
    dup2(out[1], 1);
    dup2(err[1], 2);
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file.
  close(out[1]);
  close(err[1]);

  journalRun run;
  journalExportReader reader;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool outOpen = true, errOpen = true;
  char buffer[64 * 1024];
  while ((outOpen || errOpen) && run.entries.size() < count && std::chrono::steady_clock::now() < deadline) {
    // poll skips a negative descriptor, and the 100 ms limit lets the loop check its deadline when
    // the child is silent.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // Any event counts, since a hangup may come without POLLIN; read then returns 0 and closes
    // that side.
    if (fds[0].revents != 0) {
      ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got <= 0)
        outOpen = false;
      else
        reader.feed(buffer, static_cast<std::size_t>(got));
      while (auto entry = reader.next()) run.entries.push_back(std::move(*entry));
    }
    if (fds[1].revents != 0) {
      ssize_t got = read(err[0], buffer, sizeof buffer);
      if (got <= 0)
        errOpen = false;
      else
        run.stderrText.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // A child that has already ended stays a zombie until waitpid, so the pid cannot belong to
  // another process yet.
  kill(pid, SIGTERM);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(out[0]);
  close(err[0]);
  return run;
}

std::string runForOutput(const std::string& command) {
  FILE* stream = popen(command.c_str(), "re");
  if (stream == nullptr) std::abort();
  std::string output;
  char buffer[64 * 1024];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) output.append(buffer, got);
  pclose(stream);
  return output;
}
