#include "setupcheck.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "auditedoperations.h"
#include "childprocess.h"
#include "hostpackages.h"
#include "occcommand.h"
#include "output.h"
#include "shellword.h"

namespace {

// The shipped unit's StateDirectory=, where the shipped configuration keeps
// STATE_FILE.
constexpr const char* UNIT_STATE_DIRECTORY = "/var/lib/quillmere";

struct commandRun {
  bool started = false;
  int status = 0;
  // Standard output and standard error together.
  std::string output;
  bool succeeded() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `command` through /bin/sh as the scans run, with its standard error
// on the same pipe, and waits for it.
commandRun runCommand(const std::string& command) {
  commandRun run;
  auto child = childProcess::start("exec 2>&1; " + command, true);
  if (!child) return run;
  run.started = true;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(child->outputFd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  run.status = child->waitForExit();
  return run;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':'))
    if (!directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// The output's last line, trimmed, for a message of one line.
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

class checkReport {
 public:
  void pass(const std::string& line) { printOut("ok: ", line); }
  void fail(const std::string& line) {
    printOut("FAILED: ", line);
    failed = true;
  }
  void info(const std::string& line) { printOut("info: ", line); }
  int status() const { return failed ? 1 : 0; }

 private:
  bool failed = false;
};

bool hasStraySpace(const std::string& text) {
  return !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t');
}

void checkConfig(const setupCheckInput& input, checkReport& report) {
  std::size_t before = 0;
  for (const auto& line : input.config.warnings()) report.fail("configuration: " + line), ++before;
  for (const auto& line : input.problems.warnings) report.fail("configuration: " + line), ++before;
  for (const auto& line : input.problems.errors) report.fail("configuration: " + line), ++before;
  for (const auto& key : input.config.keys()) {
    const std::string value = input.config.find(key).value_or("");
    if (hasStraySpace(key))
      report.fail("configuration: a space around the key \"" + key + "\": write KEY=value, nothing around \"=\"");
    else if (hasStraySpace(value))
      report.fail("configuration: " + key + "'s value \"" + value +
                  "\" starts or ends with a space, which is part of the value: remove it");
    else
      continue;
    ++before;
  }
  if (before == 0) report.pass("configuration: " + std::to_string(input.config.keys().size()) + " keys, all known and valid");
}

std::string withSuffix(std::string unit) {
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

// The unit's own name as systemd knows it ("smbd.service" for the alias
// "smb"), from the unit files where systemd looks for them, for a host (or
// a container) where systemctl cannot ask systemd; empty when there is none.
std::string unitIdFromFiles(const std::string& unit) {
  std::string file = withSuffix(unit);
  if (auto at = file.find('@'); at != std::string::npos) file.erase(at + 1, file.rfind('.') - at - 1);
  for (const char* directory : {"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system",
                                "/usr/lib/systemd/system", "/usr/local/lib/systemd/system"}) {
    const std::string path = std::string(directory) + "/" + file;
    if (access(path.c_str(), F_OK) != 0) continue;
    char target[PATH_MAX];
    ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    if (size <= 0) return withSuffix(unit);
    std::string name(target, static_cast<std::size_t>(size));
    if (name == "/dev/null") return {};
    return name.substr(name.rfind('/') + 1);
  }
  return {};
}

void checkUnits(const setupCheckInput& input, checkReport& report) {
  for (const auto& unit : input.units) {
    const std::string word = quoteShellWord(unit);
    std::string id;
    if (onPath("systemctl")) {
      commandRun load = runCommand("systemctl show --property=LoadState --property=Id " + word);
      std::istringstream fields(load.output);
      std::string line, state;
      while (std::getline(fields, line)) {
        if (line.starts_with("Id=")) id = line.substr(3);
        if (line.starts_with("LoadState=")) state = line.substr(10);
      }
      if (state == "not-found")
        id.clear();
      else if (!load.succeeded() || state.empty() || id.empty())
        id = unitIdFromFiles(unit);
    } else {
      id = unitIdFromFiles(unit);
    }
    if (id.empty()) {
      report.fail("unit " + unit + ": no such unit; set JOURNAL_UNITS to the unit smbd runs as (smbd, or "
                  "samba-ad-dc on a domain controller): systemctl list-units 'smb*' 'samba*'");
      continue;
    }
    if (id != withSuffix(unit)) {
      const std::string real = id.size() > 8 && id.ends_with(".service") ? id.substr(0, id.size() - 8) : id;
      report.fail("unit " + unit + ": an alias of " + id + ", and the journal knows only the real name: set "
                  "JOURNAL_UNITS=" + real);
      continue;
    }
    commandRun journal = runCommand("journalctl -u " + word + " -n 1 -o cat");
    if (!journal.started || !journal.succeeded()) {
      report.fail("unit " + unit + ": journalctl failed: " + lastLine(journal.output));
    } else if (journal.output.find("insufficient permissions") != std::string::npos ||
               journal.output.find("not seeing messages") != std::string::npos) {
      report.fail("unit " + unit + ": this user cannot read the system journal: add it to the group "
                  "systemd-journal (the unit's SupplementaryGroups= does)");
    } else if (journal.output.find("-- No entries --") != std::string::npos) {
      report.pass("unit " + unit + ": its journal is readable, and holds no entry yet");
    } else {
      report.pass("unit " + unit + ": its journal is readable");
    }
  }
}

void checkStateDirectory(const setupCheckInput& input, checkReport& report) {
  if (input.stateFile.empty()) {
    report.info("STATE_FILE is not set: each start begins at \"now\"");
    return;
  }
  std::string directory = ".";
  if (auto slash = input.stateFile.rfind('/'); slash != std::string::npos)
    directory = slash == 0 ? "/" : input.stateFile.substr(0, slash);
  if (access(directory.c_str(), W_OK) == 0)
    report.pass("state file's directory " + directory + " is writable");
  else if (errno == ENOENT && directory == UNIT_STATE_DIRECTORY)
    // Outside the unit, before its first start: systemd makes it then.
    report.info("state file's directory " + directory + " does not exist yet: the unit's StateDirectory= "
                "makes it at start");
  else
    report.fail("state file's directory " + directory + " is not writable by this user: " + std::strerror(errno) +
                "; under systemd it is the unit's StateDirectory=, /var/lib/quillmere");
}

// The share paths that `testparm -s` prints, as written.
std::vector<std::string> sharePaths(const std::string& text) {
  std::vector<std::string> paths;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 4, "path") != 0) continue;
    std::size_t equals = line.find('=', start);
    if (equals == std::string::npos || line.find_first_not_of(" \t", start + 4) != equals) continue;
    std::size_t value = line.find_first_not_of(" \t", equals + 1);
    if (value != std::string::npos) paths.push_back(trimmed(line.substr(value)));
  }
  return paths;
}

bool isUnder(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

void checkDataDirectory(const setupCheckInput& input, checkReport& report) {
  if (input.dataDirectory.empty()) {
    report.info("NEXTCLOUD_DATA_DIRECTORY is not set: every change scans the user's whole storage");
    return;
  }
  struct stat status {};
  if (stat(input.dataDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    report.fail("NEXTCLOUD_DATA_DIRECTORY " + input.dataDirectory +
                " is no directory on this host: set it to the directory that holds <user>/files, as smbd sees it");
    return;
  }
  if (!onPath("testparm")) {
    report.pass("NEXTCLOUD_DATA_DIRECTORY " + input.dataDirectory + " exists (no testparm to compare the shares with)");
    return;
  }
  commandRun testparm = runCommand("testparm -s 2>/dev/null");
  std::vector<std::string> paths = sharePaths(testparm.output);
  std::string inside, outside;
  for (const auto& path : paths) {
    std::string& list = isUnder(path, input.dataDirectory) ? inside : outside;
    list += (list.empty() ? "" : ", ") + path;
  }
  if (!inside.empty())
    report.pass("NEXTCLOUD_DATA_DIRECTORY " + input.dataDirectory + " holds the share paths " + inside);
  else
    report.fail("NEXTCLOUD_DATA_DIRECTORY " + input.dataDirectory + " holds none of the share paths that testparm -s prints (" +
                (outside.empty() ? std::string("none") : outside) +
                "): set it to the directory above <user>/files in those paths");
}

// The host path that `inContainer` is mounted from, by `docker inspect`.
std::optional<std::string> hostPathOf(const std::string& container, const std::string& inContainer) {
  commandRun inspect = runCommand("docker inspect --format '{{range .Mounts}}{{.Source}}|{{.Destination}}{{println}}{{end}}' " +
                                  quoteShellWord(container));
  if (!inspect.succeeded()) return std::nullopt;
  std::istringstream lines(inspect.output);
  std::string line, best, bestSource;
  while (std::getline(lines, line)) {
    std::size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string source = line.substr(0, bar), destination = line.substr(bar + 1);
    if ((inContainer == destination || isUnder(inContainer, destination)) && destination.size() > best.size()) {
      best = destination;
      bestSource = source;
    }
  }
  if (best.empty()) return std::nullopt;
  return bestSource + inContainer.substr(best.size());
}

void checkOcc(const setupCheckInput& input, checkReport& report) {
  // Never run what the service would refuse to start with.
  configProblems refused;
  checkOccCommand(input.config, refused);
  if (!refused.errors.empty()) {
    report.fail("occ: not run, the service refuses it: " + refused.errors.front());
    return;
  }
  const std::string command = input.occPrefix + " status --output=json";
  commandRun status = runCommand(command);
  if (!status.started) {
    report.fail("occ: cannot run /bin/sh: " + std::string(std::strerror(errno)));
    return;
  }
  const bool installed = status.output.find("\"installed\":true") != std::string::npos;
  const bool maintenance = status.output.find("\"maintenance\":false") == std::string::npos;
  if (!status.succeeded() || !installed || maintenance) {
    std::string why = !status.succeeded() ? describeWaitStatus(status.status)
                      : !installed        ? "Nextcloud says it is not installed"
                                          : "Nextcloud is in maintenance mode";
    const std::string program = input.occPrefix.substr(0, input.occPrefix.find(' '));
    auto package = onPath(program) ? std::nullopt : packageForMissingProgram(program);
    report.fail("occ: `" + command + "` " + why + ": " + lastLine(status.output) + "; " +
                package.value_or("set NEXTCLOUD_OCC_COMMAND (and NEXTCLOUD_CONTAINER_NAME) so that it runs occ as "
                                 "the web server's user"));
    return;
  }
  report.pass("occ: `" + command + "` answers: installed, not in maintenance");

  commandRun directory = runCommand(input.occPrefix + " config:system:get datadirectory");
  if (!directory.succeeded()) return;
  const std::string reported = trimmed(directory.output);
  report.info("Nextcloud's data directory: " + reported);
  auto container = input.config.find(CONTAINER_NAME_KEY);
  if (container && input.occPrefix.rfind("docker ", 0) == 0) {
    if (auto host = hostPathOf(*container, reported))
      report.info("it is mounted from the host's " + *host + ": the value for NEXTCLOUD_DATA_DIRECTORY");
  }
}

}  // namespace

int checkSetup(const setupCheckInput& input) {
  checkReport report;
  checkConfig(input, report);
  checkUnits(input, report);
  checkStateDirectory(input, report);
  checkDataDirectory(input, report);
  if (onPath("smbd") && onPath("testparm"))
    for (const auto& line : unknownAuditOperations(runCommand("testparm -s 2>/dev/null").output,
                                                   runCommand("smbd --version").output))
      report.fail(line);
  checkOcc(input, report);
  return report.status();
}
