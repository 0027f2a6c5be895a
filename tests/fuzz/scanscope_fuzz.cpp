// Fuzz target for the scan scope. The input is lines: the target, the data
// directory, then journal lines for that target. Properties, against a plain
// reading of the rule (split every line into all its fields, build F):
// - a line with no path field needs the whole target and says so, and one
//   with an empty, "." or ".." component after F needs the whole target;
// - otherwise its scope is a folder of this target's files, made only of
//   plain components, that holds the parent of every path field (and is that
//   parent when shallow);
// - the fold of all lines holds every line's scope, and folding them in the
//   opposite order gives the same scope.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzsupport.h"
#include "scanscope.h"
#include "splitstring.h"
#include "usermanager.h"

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
  const bool scoped = !data.empty() && !target.empty() && target != "." && target != ".." &&
                      target.find('/') == std::string::npos &&
                      target.find(GROUPFOLDER_MARKER) == std::string::npos;
  if (!scoped) {
    if (!scope.isWholeTarget() || scope.hadNoPathField()) failProperty("an unscoped name got a scope");
    return;
  }
  const std::string files = data + "/" + target + "/files";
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
  if (scope.isEmpty() || scope.isWholeTarget() || !scope.isFolderOf(target)) failProperty("no folder scope");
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
  for (const auto& scope : scopes) {
    if (scope.isWholeTarget() && !forward.isWholeTarget()) failProperty("the fold dropped a whole target");
    if (scope.hadNoPathField() && !forward.hadNoPathField()) failProperty("the fold dropped a missing path");
    if (scope.isFolderOf(target) && forward.isFolderOf(target)) {
      if (!isInside(partAfterFiles(scope, target), partAfterFiles(forward, target)))
        failProperty("the fold is narrower than a line");
      if (forward.isShallow() && (!scope.isShallow() || scope.nextcloudPath() != forward.nextcloudPath()))
        failProperty("the fold is shallow where a line is not");
    }
  }
  return 0;
}
