#include "scandispatcher.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "output.h"

namespace {

// Forks one child that runs `command`. Everything the child needs is built
// here, before fork: the watcher thread may hold the allocator's or stdout's
// lock at that moment, so the child may only make async-signal-safe calls.
pid_t startScan(const std::string& command) {
  const std::string runLine = "Run command: " + command + "\n";
  // An error line like printErr's, level prefix included.
  static const std::string scanFailedLine = std::string(stderrErrorLevel()) + "Scan failed\n";
  pid_t pid = fork();
  if (pid == 0) {
    writeAll(1, runLine.data(), runLine.size());
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    writeAll(2, scanFailedLine.data(), scanFailedLine.size());
    _exit(1);
  }
  return pid;
}

// Reap by pid, never waitpid(-1): the journal follower is our child too.
void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void runScanBatch(const std::unordered_set<std::string>& targets, configfilemanager& config) {
  std::vector<pid_t> pids;
  pids.reserve(targets.size());
  for (const auto& target : targets) {
    pid_t pid = startScan(userManager::getScanCommandFromUser(target, config));
    if (pid < 0)
      printErr("Fork failed for: ", target);
    else
      pids.push_back(pid);
  }
  for (pid_t pid : pids) reap(pid);
}

void dispatchScans(userManager& registry, configfilemanager& config, std::mutex& mtx,
                   std::condition_variable& cv, const bool& journalEnded) {
  std::unique_lock lock(mtx);
  for (;;) {
    cv.wait(lock, [&] { return registry.hasPendingScan() || journalEnded; });
    if (!registry.hasPendingScan()) return;
    // Collect and reset in one hold of mtx: the watcher marks only under mtx,
    // so no mark can fall between the two and be lost.
    auto toScan = registry.getUsersToScan();
    registry.resetScanFlags();
    lock.unlock();
    runScanBatch(toScan, config);
    lock.lock();
  }
}
