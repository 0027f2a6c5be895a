/*
 * Checks a Samba configuration for shares whose changes would not reach the scanner.
 * parseTestparm() turns testparm's text into a sambaSetup, whose lookups let a share fall back on
 * the global section. shareFaults() then takes one share at a time: it works out from the path
 * which user or group folder the files belong to, and compares that with what the full_audit
 * settings would log. A fault is a sentence that says what to change, and an empty list means that
 * nothing was found.
 */
#include "sambashares.h"

#include <algorithm>
#include <cctype>

#include "splitstring.h"

namespace {

// full_audit's prefix when none is set (vfs_full_audit.c).
constexpr const char* DEFAULT_AUDIT_PREFIX = "%u|%I";
// The operations that are the only trace of some change: a rename, a
// delete, a new folder, and a new or written file (one of these is enough).
constexpr const char* CHANGE_OPERATIONS[] = {"renameat", "unlinkat", "mkdirat"};
constexpr const char* FILE_OPERATIONS[] = {"create_file", "pwrite", "pwrite_send", "pwrite_recv"};
// The prefix quillmere's example writes, less its fourth field.
constexpr const char* PREFIX_FIRST_FIELDS = "%U|%I|%m|";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A word outside this list, a misspelt one included, counts as not false.
bool isFalse(const std::string& value) {
  const std::string word = lowered(value);
  return word == "no" || word == "false" || word == "0" || word == "off";
}

bool isDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// What a path below the data directory holds, by its first components.
struct pathTarget {
  enum class kind { user, userOfLogin, groupFolder, groupFolderRoot, other } what = kind::other;
  // The user's name, or the group folder's id.
  std::string name;
};

// Sorts a path by its first components: "alice/files/Docs" is user "alice", "%U/files" the
// logged-in user's own, "__groupfolders/3" the root of group folder "3" and
// "__groupfolders/3/files" its files. Other paths, such as "alice" or "__groupfolders/3/versions",
// give kind::other.
pathTarget targetOfPath(const std::string& relative) {
  const std::vector<std::string> parts = splitString(relative, '/');
  if (parts.size() >= 2 && parts[0] == "__groupfolders" && isDigits(parts[1])) {
    if (parts.size() == 2) return {pathTarget::kind::groupFolderRoot, parts[1]};
    if (parts[2] == "files") return {pathTarget::kind::groupFolder, parts[1]};
    return {};
  }
  if (parts.size() >= 2 && parts[1] == "files" && !parts[0].empty() && parts[0] != "__groupfolders") {
    const bool login = parts[0] == "%U" || parts[0] == "%u" || parts[0] == "%S";
    return {login ? pathTarget::kind::userOfLogin : pathTarget::kind::user, parts[0]};
  }
  return {};
}

// The ids are sorted as text, so 10 comes before 2.
std::string idList(const std::set<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
  return list.empty() ? "none" : list;
}

}  // namespace

// Strictly below, on a component boundary: "/data/alice" is below "/data", but "/data" itself and
// "/data2" are not.
bool isBelowDirectory(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (directory.ends_with('/') || path[directory.size()] == '/');
}

sambaSetup parseTestparm(std::string_view output) {
  sambaSetup setup;
  std::map<std::string, std::string, std::less<>>* section = nullptr;
  for (const auto& raw : splitString(std::string(output), '\n')) {
    const std::string line = trimmed(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string name = line.substr(1, line.size() - 2);
      if (lowered(name) == "global") {
        section = &setup.global;
      } else {
        // push_back() may move the shares already there, so `section` is pointed at the new one's
        // map each time.
        setup.shares.push_back({name, {}});
        section = &setup.shares.back().parameters;
      }
      continue;
    }
    const auto equals = line.find('=');
    // Text before the first section header and lines without "=" are skipped. Names are stored in
    // lower case, so lookups must use lower case; values keep theirs, since %U and %u differ. A
    // repeated name keeps its last value.
    if (section == nullptr || equals == std::string::npos) continue;
    (*section)[lowered(trimmed(line.substr(0, equals)))] = trimmed(line.substr(equals + 1));
  }
  return setup;
}

// A share's own entry wins even when it is empty; nullopt means that neither section sets it, and
// the caller supplies the default.
std::optional<std::string> sambaSetup::parameter(const sambaShare& share, std::string_view name) const {
  if (auto own = share.parameters.find(name); own != share.parameters.end()) return own->second;
  if (auto inherited = global.find(name); inherited != global.end()) return inherited->second;
  return std::nullopt;
}

std::string sambaSetup::path(const sambaShare& share) const {
  // Without its trailing slashes the path can be compared and extended with "/files"; a lone "/"
  // stays.
  std::string value = parameter(share, "path").value_or("");
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

bool sambaSetup::loadsFullAudit(const sambaShare& share) const {
  std::string objects = parameter(share, "vfs objects").value_or("");
  std::replace(objects.begin(), objects.end(), ',', ' ');
  std::replace(objects.begin(), objects.end(), '\t', ' ');
  for (const auto& module : splitString(objects, ' '))
    if (module == "full_audit") return true;
  return false;
}

// Returns early where later checks would make no sense, so one run may not list every fault; the
// operation and syslog faults add up with one about the target.
std::vector<std::string> shareFaults(const sambaSetup& setup, const sambaShare& share, const shareCheckInput& input) {
  std::vector<std::string> faults;
  const std::string path = setup.path(share);
  if (input.dataDirectory.empty() || !isBelowDirectory(path, input.dataDirectory)) return faults;
  const std::string named = "share [" + share.name + "] (path = " + path + ")";
  if (!setup.loadsFullAudit(share)) {
    faults.push_back(named + " is under Nextcloud's data directory but does not load full_audit, so its changes "
                     "are never scanned: add vfs objects = full_audit to [" + share.name + "]");
    return faults;
  }
  // full_audit logs no operation unless full_audit:success names it.
  // Appended piece by piece: g++ 12 at -O2 takes " " + string + " " for an
  // overlapping copy (-Wrestrict), which fails the release build.
  std::string logged = " ";
  logged += setup.parameter(share, "full_audit:success").value_or("");
  logged += ' ';
  std::replace(logged.begin(), logged.end(), ',', ' ');
  std::replace(logged.begin(), logged.end(), '\t', ' ');
  // The spaces around the list and the word make this a whole-word search: " pwrite " is not found
  // in " pwrite_send ". The word "all" stands for every operation.
  const auto logs = [&](const char* operation) {
    std::string word = " ";
    word += operation;
    word += ' ';
    return logged.find(" all ") != std::string::npos || logged.find(word) != std::string::npos;
  };
  std::string missing;
  for (const char* operation : CHANGE_OPERATIONS)
    if (!logs(operation)) {
      if (!missing.empty()) missing += ' ';
      missing += operation;
    }
  if (std::none_of(std::begin(FILE_OPERATIONS), std::end(FILE_OPERATIONS), logs))
    missing += missing.empty() ? "create_file pwrite_send pwrite_recv" : " create_file pwrite_send pwrite_recv";
  if (!missing.empty())
    faults.push_back(named + ": full_audit:success does not log " + missing +
                     ", so those changes are never scanned: add them (dist/smb.conf.example's list is " +
                     "the tested one)");
  if (auto syslog = setup.parameter(share, "full_audit:syslog"); syslog && isFalse(*syslog))
    faults.push_back(named + ": full_audit:syslog = " + *syslog +
                     " sends its lines to smbd's log file, not the journal: remove that line (the default is yes)");

  const std::string& directory = input.dataDirectory;
  // isBelowDirectory() held above, so the start lies within the path: for "/data" and
  // "/data/alice/files" it is 5 + 1 = 6, which leaves "alice/files".
  const std::string relative = path.substr(directory.size() + (directory.ends_with('/') ? 0 : 1));
  const pathTarget target = targetOfPath(relative);
  // The fourth field that this path needs, for the line to write.
  std::string fourth;
  switch (target.what) {
    case pathTarget::kind::groupFolderRoot:
      // Without an isDirectory callback the layout cannot be looked up, and the path is taken as
      // it stands.
      if (input.isDirectory && input.isDirectory(path + "/files")) {
        faults.push_back(named + " points at __groupfolders/" + target.name + ", but the group folder's files are in "
                         "__groupfolders/" + target.name + "/files: write path = " + path + "/files");
        return faults;
      }
      // Older group folder apps kept the files there, with no files folder.
      fourth = "__groupfolders/" + target.name;
      break;
    case pathTarget::kind::groupFolder:
      fourth = "__groupfolders/" + target.name;
      break;
    case pathTarget::kind::user:
      fourth = target.name;
      break;
    case pathTarget::kind::userOfLogin:
      // %u and %S in the path end up here too; the suggested line uses %U, the name the client
      // logged in with, which "force user" does not change.
      fourth = "%U";
      break;
    case pathTarget::kind::other:
      faults.push_back(named + " is under Nextcloud's data directory but in no user's <user>/files and no group "
                       "folder's __groupfolders/<id>/files: point it at one of those");
      return faults;
  }
  const bool groupFolder =
      target.what == pathTarget::kind::groupFolder || target.what == pathTarget::kind::groupFolderRoot;
  // An unset groupFolderIds means that the ids are not known and skips this check; an empty set
  // means that no folder exists.
  if (groupFolder && input.groupFolderIds && !input.groupFolderIds->contains(target.name)) {
    faults.push_back(named + " points at group folder " + target.name + ", which Nextcloud does not have (occ "
                     "groupfolders:list knows " + idList(*input.groupFolderIds) +
                     "): set path to the folder's __groupfolders/<id>/files");
    return faults;
  }

  const std::string prefix = setup.parameter(share, "full_audit:prefix").value_or(DEFAULT_AUDIT_PREFIX);
  const std::vector<std::string> fields = splitString(prefix, '|');
  const std::string wanted = "full_audit:prefix = " + std::string(PREFIX_FIRST_FIELDS) + fourth;
  // An unset prefix ends here, since the default "%u|%I" has two fields. "%U|%I|%m|alice" has
  // four, and fields[3] is "alice".
  if (fields.size() < 4) {
    faults.push_back(named + ": full_audit:prefix = " + prefix + " has " + std::to_string(fields.size()) +
                     " fields, and the target must be the fourth: write " + wanted);
    return faults;
  }
  const std::string& given = fields[3];
  const bool givenIsGroupFolder = given.starts_with("__groupfolder");
  // Tested first: with a group folder in the prefix and a user in the path, the advice is to
  // correct the path, while the later branches correct the prefix.
  if (!groupFolder && givenIsGroupFolder) {
    faults.push_back(named + " points at " + (target.what == pathTarget::kind::user ? target.name + "'s" : "a user's") +
                     " files, but its prefix names the group folder " + given + ": write path = " + directory +
                     "/" + given + "/files");
  } else if (groupFolder && given != fourth) {
    faults.push_back(named + " holds group folder " + target.name + ", but its prefix's fourth field is " + given +
                     ": write " + wanted);
  } else if (target.what == pathTarget::kind::userOfLogin && given != "%U" &&
             !(given == "%u" && !setup.parameter(share, "force user"))) {
    // %u passes where no "force user" is set, because that setting makes %u the forced account
    // instead of the login name.
    faults.push_back(named + " holds each user's own files, but its prefix's fourth field is " + given +
                     ", not the login name: write " + wanted);
  } else if (target.what == pathTarget::kind::user && given != target.name && given != "%U" && given != "%u") {
    faults.push_back(named + " holds " + target.name + "'s files, but its prefix's fourth field is " + given +
                     ": write " + wanted);
  }
  return faults;
}
