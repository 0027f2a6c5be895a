// Fuzz target for the scan scope. The input is lines: the target, the data
// directory, then journal lines for that target. Properties:
// - a line that the operation table reads as changing nothing needs no scan;
// - a change the table reads gives a path of this target's files, made only
//   of plain components, that covers each of its paths by Nextcloud's rules
//   (an entry: itself, its folder shallow, or a folder above; a new tree:
//   itself or a folder above, never shallow; a gone entry: its folder);
// - any other line, against a plain reading of the fallback rule (split
//   every line into all its fields, build F): with no path field it needs
//   the whole target and says so, with an empty, "." or ".." component after
//   F the whole target; otherwise its scope is a folder that holds the
//   parent of every path field (and is that parent when shallow);
// - the fold of all lines covers every line's scope, and folding them in the
//   opposite order gives the same scope.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auditline.h"
#include "fuzzsupport.h"
#include "scanscope.h"
#include "splitstring.h"
#include "scantarget.h"

namespace {

bool plainComponents(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  // The "/" added keeps a final empty component, which splitString drops.
  for (const auto& component : splitString(std::string(rest.substr(1)) + "/", '/'))
    if (component.empty() || component == "." || component == "..") return false;
  return true;
}

// True when folder `inner` is `outer` or lies below it; both as parts after F.
bool isInside(std::string_view inner, std::string_view outer) {
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

std::string partAfterFiles(const scanScope& scope, std::string_view target) {
  std::string path = scope.nextcloudPath();
  return path.substr(std::min(path.size(), target.size() + 7));  // "/" + T + "/files"
}

void checkLine(const scanScope& scope, std::string line, const std::string& target, const std::string& data) {
  line = line.substr(0, line.find('\0'));
  const auditLineReading reading = readAuditLine(line);
  if (!data.empty() && reading.what == auditLineReading::kind::readsOnly) {
    if (!scope.isEmpty()) failProperty("a line that changes nothing needs a scan");
    return;
  }
  const bool scoped = !data.empty() && !target.empty() && target != "." && target != ".." &&
                      target.find('/') == std::string::npos &&
                      !isGroupFolderTarget(target);
  if (!scoped) {
    if (!scope.isWholeTarget() || scope.hadNoPathField()) failProperty("an unscoped name got a scope");
    return;
  }
  const std::string files = data + "/" + target + "/files";
  if (reading.what == auditLineReading::kind::serverSideCopy) {
    // Its destination is another line's; no sign of a wrong setting.
    if (!scope.isWholeTarget() || scope.hadNoPathField()) failProperty("a server-side copy got a scope");
    return;
  }
  if (reading.what == auditLineReading::kind::change) {
    if (scope.isWholeTarget()) return;  // a path outside F, or a bad component: never narrower
    auto temporary = [](std::string_view path) { return path.find("/.::TMPNAME:") != std::string_view::npos; };
    if (scope.isEmpty()) {
      // Only Samba's temporary names cost nothing: their rename names the folder.
      for (std::size_t i = 0; i < reading.pathCount; ++i)
        if (reading.paths[i].role != pathRole::unchanged && !temporary(reading.paths[i].path))
          failProperty("a change got no scope");
      return;
    }
    if (!scope.isPathOf(target)) failProperty("a change got no path of the target");
    const std::string scanned = partAfterFiles(scope, target);
    if (!plainComponents(scanned)) failProperty("the scope holds a bad component");
    for (std::size_t i = 0; i < reading.pathCount; ++i) {
      const auditPath& field = reading.paths[i];
      if (field.role == pathRole::unchanged || temporary(field.path)) continue;
      std::string_view path = field.path;
      if (!path.starts_with(files) || (path.size() > files.size() && path[files.size()] != '/'))
        failProperty("a path outside F was scoped");
      std::string rest(path.substr(files.size()));
      std::string parent = rest.empty() ? rest : rest.substr(0, rest.rfind('/'));
      bool covered = false;
      if (field.role == pathRole::changed || field.role == pathRole::created)
        covered = scope.isShallow() ? (parent == scanned || rest == scanned) : isInside(rest, scanned);
      else if (field.role == pathRole::newTree)
        covered = !scope.isShallow() && isInside(rest, scanned);
      else
        covered = scope.isShallow() ? parent == scanned : isInside(parent, scanned) && !scope.isEntry();
      if (!covered) failProperty("a change is not covered by its line's scope");
    }
    return;
  }
  auto fields = splitString(line, '|');
  std::vector<std::string> parents;
  std::size_t lastPathField = 0;
  bool bad = false;
  for (std::size_t i = 4; i < fields.size(); ++i) {
    if (fields[i] != files && !fields[i].starts_with(files + "/")) continue;
    std::string rest = fields[i].substr(files.size());
    if (!plainComponents(rest)) bad = true;
    parents.push_back(rest.empty() ? rest : rest.substr(0, rest.rfind('/')));
    lastPathField = i;
  }
  if (parents.empty()) {
    if (!scope.isWholeTarget() || !scope.hadNoPathField()) failProperty("a line without a path got a scope");
    return;
  }
  if (bad) {
    if (!scope.isWholeTarget() || scope.hadNoPathField()) failProperty("a bad component did not widen");
    return;
  }
  if (scope.isEmpty() || scope.isWholeTarget() || scope.isEntry() || !scope.isPathOf(target))
    failProperty("no folder scope");
  if (scope.nextcloudPath().compare(0, target.size() + 7, "/" + target + "/files") != 0)
    failProperty("the scope is outside the target's files");
  const std::string folder = partAfterFiles(scope, target);
  if (!plainComponents(folder)) failProperty("the scope folder holds a bad component");
  for (const auto& parent : parents) {
    if (!isInside(parent, folder)) failProperty("a changed entry lies outside the scope");
    if (scope.isShallow() && parent != folder) failProperty("a changed entry lies below a shallow scope");
  }
  const bool oneLastPath = parents.size() == 1 && lastPathField + 1 == fields.size();
  if (scope.isShallow() != oneLastPath) failProperty("shallow is not one path as the last field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = splitString(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  if (lines.size() < 2) return 0;
  const std::string& target = lines[0];
  const std::string dataDirectory = normaliseDataDirectory(lines[1]);

  std::vector<scanScope> scopes;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    scopes.push_back(scanScope::fromJournalLine(lines[i], target, dataDirectory));
    checkLine(scopes.back(), lines[i], target, dataDirectory);
  }

  scanScope forward, backward;
  for (const auto& scope : scopes) forward.merge(scope);
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) backward.merge(*it);
  if (!(forward == backward)) failProperty("folding depends on the order");
  // What lies at or below an entry that a line removed may be dropped from
  // the fold: it is gone, and the removal's own scan covers it.
  std::vector<std::string> removed;
  const std::string files = dataDirectory + "/" + target + "/files";
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auditLineReading reading = readAuditLine(lines[i]);
    if (reading.what != auditLineReading::kind::change) continue;
    for (std::size_t p = 0; p < reading.pathCount; ++p)
      if (reading.paths[p].role == pathRole::removed && reading.paths[p].path.starts_with(files + "/"))
        removed.emplace_back(reading.paths[p].path.substr(files.size()));
  }
  auto belowRemoved = [&](const std::string& part) {
    for (const auto& gone : removed)
      if (isInside(part, gone)) return true;
    return false;
  };
  for (const auto& scope : scopes) {
    if (scope.isPathOf(target) && belowRemoved(partAfterFiles(scope, target))) continue;
    if (scope.isWholeTarget() && !forward.isWholeTarget()) failProperty("the fold dropped a whole target");
    if (scope.hadNoPathField() && !forward.hadNoPathField()) failProperty("the fold dropped a missing path");
    if (!scope.isPathOf(target) || !forward.isPathOf(target)) continue;
    // Each of the line's scans is covered by one of the fold's.
    const auto folded = forward.scans();
    for (const auto& scan : scope.scans()) {
      const std::string part = partAfterFiles(scan, target);
      if (belowRemoved(part)) continue;
      const std::string parent = part.empty() ? part : part.substr(0, part.rfind('/'));
      bool covered = false;
      for (const auto& f : folded) {
        const std::string at = partAfterFiles(f, target);
        if (f.isShallow())
          covered = covered || (scan.isShallow() && part == at) || (scan.isEntry() && (part == at || parent == at));
        else if (f.isEntry())
          covered = covered || (scan.isEntry() && part == at);
        else
          covered = covered || isInside(part, at);
      }
      if (!covered) failProperty("the fold does not cover a line's scan");
    }
  }
  return 0;
}
