/*
 * Checks an installation by running the programs the service depends on and reading what they
 * print, and reports its findings as ok, FAILED or info lines. checkSetup keeps a fixed order
 * because later checks use earlier results: what occ reports feeds the data directory check, whose
 * answer decides where the shares are judged, and the companion app is asked about only when occ
 * answered. The checks share one checkReport, so a failure does not stop the checks after it but
 * makes the final status 1.
 */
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
#include <set>
#include <sstream>

#include "auditedoperations.h"
#include "childprocess.h"
#include "configtable.h"
#include "hostpackages.h"
#include "occcommand.h"
#include "output.h"
#include "sambashares.h"
#include "scanscope.h"
#include "scansettings.h"
#include "shellword.h"

namespace {

// The shipped unit's StateDirectory=, where the shipped configuration keeps
// STATE_FILE.
constexpr const char* UNIT_STATE_DIRECTORY = "/var/lib/quillmere";

struct commandRun {
  bool started = false;
  // The raw wait status, to be read with the W... macros and not as an exit code. It means
  // something only when `started` is true, since its initial 0 also reads as a normal exit with
  // code 0.
  int status = 0;
  // Standard output and standard error together.
  std::string output;
  bool succeeded() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `command` through /bin/sh as the scans run, with its standard error
// on the same pipe, and waits for it.
commandRun runCommand(const std::string& command) {
  commandRun run;
  // `exec` without a program redirects the shell itself, so the redirection holds for the whole of
  // `command`. A `2>/dev/null` inside the command still wins, and the callers that parse JSON or
  // paths use that to keep warnings out of the text.
  auto child = childProcess::start("exec 2>&1; " + command, true);
  if (!child) return run;
  run.started = true;
  char buffer[4096];
  for (;;) {
    // Reads to the end of the output before waiting: a child that fills the pipe blocks until
    // someone reads it, so waiting first could hang. A read interrupted by a signal is repeated
    // and does not count as the end.
    ssize_t got = read(child->outputFd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  run.status = child->waitForExit();
  return run;
}

// Looks for an executable `program` in each directory of PATH, or in /usr/bin and /bin when PATH
// is unset. An empty entry, which a shell takes as the current directory, is skipped.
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

// Strips the end only; leading blanks stay.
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
  // Set by fail() and not cleared again, so one failure among many passes still gives status 1.
  // Info lines leave it alone.
  bool failed = false;
};

bool hasStraySpace(const std::string& text) {
  return !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t');
}

void checkConfig(const setupCheckInput& input, checkReport& report) {
  // Counts the faults reported from all sources, so that the closing ok line appears only when
  // there were none.
  std::size_t before = 0;
  for (const auto& line : input.config.warnings()) report.fail("configuration: " + line), ++before;
  for (const auto& line : input.problems.warnings) report.fail("configuration: " + line), ++before;
  for (const auto& line : input.problems.errors) report.fail("configuration: " + line), ++before;
  for (const auto& key : input.config.keys()) {
    const std::string value = input.config.find(key).value_or("");
    // The key is tested first, so a pair such as "KEY " and " x" gives one line, about the key,
    // and not two.
    if (hasStraySpace(key))
      report.fail("configuration: a space around the key \"" + key + "\": write KEY=value, nothing around \"=\"");
    else if (hasStraySpace(value))
      report.fail("configuration: " + key + "'s value \"" + value +
                  "\" starts or ends with a space, which is part of the value: remove it");
    else
      continue;
    // Reached only after one of the two reports above, because the last branch continues with the
    // next key.
    ++before;
  }
  if (before == 0) report.pass("configuration: " + std::to_string(input.config.keys().size()) + " keys, all known and valid");
}

// Any dot counts as a suffix already there: "smbd" becomes "smbd.service", while "smbd.socket"
// stays as it is.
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
    // The first directory that has the file decides, so an entry in /etc hides one in /lib.
    // access() follows links, so a dangling link is passed over.
    if (access(path.c_str(), F_OK) != 0) continue;
    char target[PATH_MAX];
    ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    // readlink() fails on a regular file, which means the unit is no alias and its own name is the
    // real one.
    if (size <= 0) return withSuffix(unit);
    std::string name(target, static_cast<std::size_t>(size));
    // A link to /dev/null is how systemd masks a unit. The caller then reports it like a unit that
    // does not exist.
    if (name == "/dev/null") return {};
    // Works for a relative link too: without a slash rfind gives npos, and npos + 1 is 0, so the
    // whole name is kept.
    return name.substr(name.rfind('/') + 1);
  }
  return {};
}

void checkUnits(const setupCheckInput& input, checkReport& report) {
  for (const auto& unit : input.units) {
    const std::string word = quoteShellWord(unit);
    std::string id;
    if (onPath("systemctl")) {
      // systemctl show can succeed for a unit that does not exist, so LoadState has to tell. Id is
      // the unit's primary name, which differs from the given one for an alias.
      commandRun load = runCommand("systemctl show --property=LoadState --property=Id " + word);
      std::istringstream fields(load.output);
      std::string line, state;
      while (std::getline(fields, line)) {
        if (line.starts_with("Id=")) id = line.substr(3);
        if (line.starts_with("LoadState=")) state = line.substr(10);
      }
      // "not-found" is an answer from systemd and is taken as final. When the command fails or
      // lacks one of the two properties, as where no systemd runs, the unit files are asked
      // instead.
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
      // Drops the 8 characters of ".service", so "smbd.service" is suggested as
      // JOURNAL_UNITS=smbd. Other unit types keep their suffix, because without it systemd would
      // read the name as a service.
      const std::string real = id.size() > 8 && id.ends_with(".service") ? id.substr(0, id.size() - 8) : id;
      report.fail("unit " + unit + ": an alias of " + id + ", and the journal knows only the real name: set "
                  "JOURNAL_UNITS=" + real);
      continue;
    }
    commandRun journal = runCommand("journalctl -u " + word + " -n 1 -o cat");
    // The hints about missing permissions are looked for before "-- No entries --", so output that
    // holds both counts as an unreadable journal and not as an empty one. They can be found at all
    // because runCommand puts standard error into the same text.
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
  // A name without a slash lies in the working directory, "/state" lies in "/", and
  // "/var/lib/quillmere/state" gives "/var/lib/quillmere".
  std::string directory = ".";
  if (auto slash = input.stateFile.rfind('/'); slash != std::string::npos)
    directory = slash == 0 ? "/" : input.stateFile.substr(0, slash);
  // Tests the rights of the user who runs this check, so the answer holds for the service only
  // when both run as the same user. On failure errno separates a directory that is absent from one
  // that refuses writing.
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

// The host path that `inContainer` is mounted from, by `docker inspect`.
std::optional<std::string> hostPathOf(const std::string& container, const std::string& inContainer) {
  // The template prints one "source|destination" line per mount. Lines without a bar, such as the
  // blank last one, are skipped below.
  commandRun inspect = runCommand("docker inspect --format '{{range .Mounts}}{{.Source}}|{{.Destination}}{{println}}{{end}}' " +
                                  quoteShellWord(container));
  if (!inspect.succeeded()) return std::nullopt;
  std::istringstream lines(inspect.output);
  std::string line, best, bestSource;
  while (std::getline(lines, line)) {
    std::size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string source = line.substr(0, bar), destination = line.substr(bar + 1);
    // Mounts can lie inside each other, and the longest destination is the one that really holds
    // the path. With /srv/nc on /var/www/html and /tank/data on /var/www/html/data, the path
    // /var/www/html/data/x takes the second mount and becomes /tank/data/x.
    if ((inContainer == destination || isBelowDirectory(inContainer, destination)) && destination.size() > best.size()) {
      best = destination;
      bestSource = source;
    }
  }
  // No mount covers the path, so it has no known place on the host.
  if (best.empty()) return std::nullopt;
  return bestSource + inContainer.substr(best.size());
}

// What occ says about the instance, gathered once for the checks after it.
struct occFacts {
  // True only when occ's status showed an installed instance with neither maintenance nor a
  // pending upgrade. The group folder list and the companion app check depend on it.
  bool answers = false;
  bool maintenance = false;
  // Its datadirectory as Nextcloud sees it, and as this host sees it (the
  // same on bare metal; through the container's mounts with docker exec;
  // empty when unknown).
  std::string dataDirectory;
  std::string hostDataDirectory;
  // Without a value the ids are unknown, because occ was not asked or gave no list; an empty set
  // means that occ listed no folders.
  std::optional<std::set<std::string>> groupFolderIds;
};

// Follows symlinks, so a link to a directory counts. A path that cannot be examined gives false,
// the same as one that is no directory. checkShares also hands this function to the share checks.
bool isDirectoryHere(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Decides whether occ's paths belong to a container or to this host. Only a command that starts
// with "docker " counts as the former.
bool isDockerExec(const std::string& occPrefix) { return occPrefix.rfind("docker ", 0) == 0; }

// The occ command's last word, unquoted when it is one single-quoted word.
std::string lastWord(const std::string& command) {
  std::string text = trimmed(command);
  std::size_t at = text.find_last_of(" \t");
  std::string word = at == std::string::npos ? text : text.substr(at + 1);
  if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
  return word;
}

// The ids in `occ groupfolders:list --output=json`: each folder's "id":N.
std::optional<std::set<std::string>> groupFolderIds(const std::string& occPrefix) {
  commandRun list = runCommand(occPrefix + " groupfolders:list --output=json 2>/dev/null");
  const std::string text = trimmed(list.output);
  // Output that is not a JSON array gives no value, even after a successful exit, so that it is
  // not mistaken for "no folders". An empty array "[]" does give an empty set.
  if (!list.succeeded() || text.empty() || text.front() != '[') return std::nullopt;
  std::set<std::string> ids;
  // Only the folders' own ids: nested objects ("groups", "options") have none.
  int depth = 0;
  // The outer array is depth 1 and a folder's object depth 2, so
  // [{"id":3,"groups":{"a":31}},{"id":12}] gives 3 and 12, and the object under "groups" is at
  // depth 3, where nothing is matched.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' || text[i] == '[') ++depth;
    if (text[i] == '}' || text[i] == ']') --depth;
    if (depth == 2 && text.compare(i, 5, "\"id\":") == 0) {
      // The key with its quotes and colon is 5 characters long, so the digits start at i + 5.
      std::size_t end = text.find_first_not_of("0123456789", i + 5);
      ids.insert(text.substr(i + 5, end - i - 5));
    }
  }
  return ids;
}

occFacts checkOcc(const setupCheckInput& input, checkReport& report) {
  occFacts facts;
  // Never run what the service would refuse to start with.
  configProblems refused;
  // Applies the occ command check to a list of its own, so that only errors about this command
  // decide whether it is run. Warnings do not stop it.
  checkOccCommand(input.config, refused);
  if (!refused.errors.empty()) {
    report.fail("occ: not run, the service refuses it: " + refused.errors.front());
    return facts;
  }
  const std::string command = input.occPrefix + " status --output=json";
  commandRun status = runCommand(command);
  if (!status.started) {
    report.fail("occ: cannot run /bin/sh: " + std::string(std::strerror(errno)));
    return facts;
  }
  const bool installed = status.output.find("\"installed\":true") != std::string::npos;
  // Maintenance is assumed unless the output says "maintenance":false, so a status without that
  // field counts as maintenance. For an instance that is not installed it stays false, and the
  // branch for a failed status reports that case.
  facts.maintenance = installed && status.output.find("\"maintenance\":false") == std::string::npos;
  const std::string occFile = lastWord(input.occPrefix);
  // Tested before the status itself, because the advice for a directory is more exact than the one
  // for a failed command. With docker exec the path belongs to the container, so looking for it on
  // this host would tell nothing.
  if (!isDockerExec(input.occPrefix) && occFile.starts_with('/') && isDirectoryHere(occFile)) {
    report.fail("occ: `" + command + "` names " + occFile + ", which is a directory, not occ: write " +
                occFile + "/occ in NEXTCLOUD_OCC_COMMAND");
    return facts;
  }
  // This branch and the one for a pending upgrade do not return. `answers` stays false, which
  // skips the group folders and the companion app, but the data directory is still asked for below
  // and can be compared.
  if (status.succeeded() && facts.maintenance) {
    report.fail("occ: `" + command + "` says Nextcloud is in maintenance mode, and every scan fails until it is "
                "off: when the upgrade or backup is over, run occ maintenance:mode --off");
  } else if (status.succeeded() && installed && status.output.find("\"needsDbUpgrade\":true") != std::string::npos) {
    // occ then offers only a few commands, and no scan.
    report.fail("occ: `" + command + "` says Nextcloud or one of its apps needs an upgrade, and every scan fails "
                "until it is done: run occ upgrade");
  } else if (!status.succeeded() || !installed) {
    std::string why = !status.succeeded() ? describeWaitStatus(status.status) : "Nextcloud says it is not installed";
    const std::string program = input.occPrefix.substr(0, input.occPrefix.find(' '));
    // A package is looked up only when the command's first word is not on PATH, for example "php"
    // in "php /srv/nc/occ". If the program is there, or no package is known for it, the general
    // advice about the occ command is given.
    auto package = onPath(program) ? std::nullopt : packageForMissingProgram(program);
    report.fail("occ: `" + command + "` " + why + ": " + lastLine(status.output) + "; " +
                package.value_or("set NEXTCLOUD_OCC_COMMAND (and NEXTCLOUD_CONTAINER_NAME) so that it runs occ as "
                                 "the web server's user"));
    return facts;
  } else {
    report.pass("occ: `" + command + "` answers: installed, not in maintenance");
    facts.answers = true;
  }

  // occ answers this in maintenance mode too, with a warning on stderr.
  commandRun directory = runCommand(input.occPrefix + " config:system:get datadirectory 2>/dev/null");
  const std::string reported = lastLine(directory.output);
  // Only an absolute path is accepted, so an empty answer or a stray message is not taken for the
  // data directory.
  if (!directory.succeeded() || !reported.starts_with('/')) return facts;
  facts.dataDirectory = normaliseDataDirectory(reported);
  report.info("Nextcloud's data directory: " + facts.dataDirectory);
  auto container = input.config.find(CONTAINER_NAME_KEY);
  // When the container's name is unset or no mount matches, hostDataDirectory stays empty, and
  // checkDataDirectory then leaves out its comparison. Without docker both views are the same
  // path.
  if (isDockerExec(input.occPrefix)) {
    if (container) {
      if (auto host = hostPathOf(*container, facts.dataDirectory)) {
        facts.hostDataDirectory = normaliseDataDirectory(*host);
        report.info("it is mounted from the host's " + *host + ": the value for NEXTCLOUD_DATA_DIRECTORY");
      }
    }
  } else {
    facts.hostDataDirectory = facts.dataDirectory;
  }
  // Without apps (maintenance mode) occ has no groupfolders commands.
  if (facts.answers) facts.groupFolderIds = groupFolderIds(input.occPrefix);
  return facts;
}

// The same directory, symlinks resolved where it exists.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// NEXTCLOUD_DATA_DIRECTORY against occ's own. Returns the directory the
// shares are judged under: the key's, or occ's when the key is unset.
std::string checkDataDirectory(const setupCheckInput& input, const occFacts& occ, checkReport& report) {
  if (input.dataDirectory.empty()) {
    report.info("NEXTCLOUD_DATA_DIRECTORY is not set: every change scans the user's whole storage");
    return occ.hostDataDirectory;
  }
  if (!isDirectoryHere(input.dataDirectory)) {
    report.fail("NEXTCLOUD_DATA_DIRECTORY " + input.dataDirectory +
                " is no directory on this host: set it to the directory that holds <user>/files, as smbd sees it");
    return occ.hostDataDirectory;
  }
  // Both sides are resolved first, so a symlink to the data directory is accepted as equal.
  // Without a host path from occ there is nothing to compare with, and the configured directory is
  // taken as it is.
  if (!occ.hostDataDirectory.empty() && resolved(input.dataDirectory) != resolved(occ.hostDataDirectory)) {
    // Nextcloud's directory below the configured one means the key names a parent: with /srv/nc
    // configured and /srv/nc/data in use, the message adds "(it is too high)".
    std::string how = isBelowDirectory(occ.hostDataDirectory, input.dataDirectory) ? " (it is too high)" : "";
    report.fail("NEXTCLOUD_DATA_DIRECTORY " + input.dataDirectory + " is not Nextcloud's data directory " +
                occ.hostDataDirectory + how + " (occ config:system:get datadirectory), and every scan would " +
                "cover a whole storage: set NEXTCLOUD_DATA_DIRECTORY=" + occ.hostDataDirectory);
    // With an empty result checkShares still runs testparm but judges no share, so this one wrong
    // key does not also show up as faults of the shares.
    return {};
  }
  return input.dataDirectory;
}

// The shares that testparm -s prints, judged under `dataDirectory`.
void checkShares(const std::string& dataDirectory, const occFacts& occ, checkReport& report) {
  if (!onPath("testparm")) {
    report.info("no testparm on this host: the Samba shares are not checked");
    return;
  }
  commandRun testparm = runCommand("testparm -s --suppress-prompt 2>/dev/null");
  if (!testparm.succeeded()) {
    report.fail("Samba: testparm -s --suppress-prompt failed (" + describeWaitStatus(testparm.status) +
                "): run it to see what smb.conf holds wrong");
    return;
  }
  // Comes after the testparm run, so a failing testparm is reported even when no data directory is
  // known to judge the shares by.
  if (dataDirectory.empty()) return;
  const sambaSetup setup = parseTestparm(testparm.output);
  const shareCheckInput input{dataDirectory, occ.groupFolderIds, isDirectoryHere};
  std::string inside, outside;
  bool anyAudited = false;
  std::size_t faults = 0;
  for (const auto& share : setup.shares) {
    const std::string path = setup.path(share);
    // A share without a path cannot be placed inside or outside the data directory, so it appears
    // in neither list.
    if (path.empty()) continue;
    // Counts shares outside the data directory too. The messages below need that to tell a missing
    // audit setup from a wrong data directory.
    anyAudited |= setup.loadsFullAudit(share);
    std::string& list = isBelowDirectory(path, dataDirectory) ? inside : outside;
    list += (list.empty() ? "" : ", ") + path;
    for (const auto& fault : shareFaults(setup, share, input)) report.fail("Samba: " + fault), ++faults;
  }
  // With no share inside the data directory, the cause depends on full_audit: if no share loads
  // it, the include line is the likely gap; if one does, the data directory is the suspect. With
  // shares inside, the ok line needs zero faults, and faults found were already reported in the
  // loop.
  if (inside.empty() && !anyAudited) {
    report.fail("Samba: no share of testparm -s loads full_audit (shares: " + (outside.empty() ? std::string("none") : outside) +
                "): is include = /etc/samba/quillmere.conf the last line of /etc/samba/smb.conf? Add it and run "
                "systemctl reload smbd");
  } else if (inside.empty()) {
    report.fail("NEXTCLOUD_DATA_DIRECTORY " + dataDirectory + " holds none of the share paths that testparm -s prints (" +
                outside + "): set it to the directory above <user>/files in those paths");
  } else if (faults == 0) {
    report.pass("Samba: the shares under " + dataDirectory + " load full_audit with a prefix that names their target: " +
                inside);
  }
}

// With NEXTCLOUD_COMPANION_APP=yes: the app is there and enabled.
void checkCompanionApp(const setupCheckInput& input, const occFacts& occ, checkReport& report) {
  // Problems found while reading the key are dropped here. A value that is not valid reads as the
  // default "no", so the check is then skipped.
  configProblems ignored;
  if (!yesNoValue(input.config, COMPANION_APP_KEY, ignored) || !occ.answers) return;
  commandRun list = runCommand(input.occPrefix + " app:list --output=json 2>/dev/null");
  if (!list.succeeded()) {
    report.fail("companion app: `" + input.occPrefix + " app:list` failed: " + lastLine(list.output));
    return;
  }
  const std::size_t app = list.output.find("\"quillmere\"");
  // The list is searched by position: the app counts as disabled when its name comes after the
  // "disabled" key, and as enabled when it comes before it or that key is absent.
  const std::size_t disabled = list.output.find("\"disabled\"");
  if (app == std::string::npos) {
    report.fail("companion app: NEXTCLOUD_COMPANION_APP=yes, but the app is not installed in Nextcloud: copy "
                "/usr/share/quillmere/nextcloud-app/quillmere into Nextcloud's apps folder and run occ app:enable "
                "quillmere (or set NEXTCLOUD_COMPANION_APP=no)");
  } else if (disabled != std::string::npos && app > disabled) {
    report.fail("companion app: NEXTCLOUD_COMPANION_APP=yes, but the app is disabled in Nextcloud: run occ "
                "app:enable quillmere (or set NEXTCLOUD_COMPANION_APP=no)");
  } else {
    // app:list gives the installed version: "quillmere":"1.0.0".
    const std::size_t quote = list.output.find('"', app + 12);
    // The quoted name is 11 characters and the colon the 12th, so with "quillmere":"1.0.0" at
    // position 0 the version's quotes are at 12 and 18 and the text between them is 1.0.0. If a
    // quote is missing, the version is empty.
    const std::size_t end = quote == std::string::npos ? quote : list.output.find('"', quote + 1);
    const std::string version = end == std::string::npos ? "" : list.output.substr(quote + 1, end - quote - 1);
    // The versions must be equal as text, so an older and a newer app fail alike.
    if (version == QUILLMERE_COMPANION_APP_VERSION)
      report.pass("companion app: enabled in Nextcloud, version " + version);
    else
      report.fail("companion app: Nextcloud has version " + version + " enabled, and this quillmere speaks to " +
                  QUILLMERE_COMPANION_APP_VERSION + ": copy /usr/share/quillmere/nextcloud-app/quillmere over "
                  "it and run occ upgrade");
  }
}

}  // namespace

int checkSetup(const setupCheckInput& input) {
  checkReport report;
  checkConfig(input, report);
  checkUnits(input, report);
  checkStateDirectory(input, report);
  // Must run before the two data directory and share checks and the companion app check, which all
  // read these facts. After an early return the facts are partly empty, and those checks treat
  // empty as unknown.
  const occFacts occ = checkOcc(input, report);
  const std::string dataDirectory = checkDataDirectory(input, occ, report);
  checkShares(dataDirectory, occ, report);
  // Needs testparm's output and smbd's version together, so it is left out unless both programs
  // are on PATH.
  if (onPath("smbd") && onPath("testparm"))
    for (const auto& line : unknownAuditOperations(runCommand("testparm -s 2>/dev/null").output,
                                                   runCommand("smbd --version").output))
      report.fail(line);
  checkCompanionApp(input, occ, report);
  report.info("after a change to the configuration, `systemctl reload quillmere`; a scan by hand goes through "
              "the running service: `quillmere rescan TARGET [PATH]` (as root), e.g. `quillmere rescan alice Docs`");
  return report.status();
}
