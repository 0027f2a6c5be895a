#include "scanscope.h"

#include <optional>

#include "usermanager.h"

namespace {

// Names whose files never get a scoped scan: group folders keep their own
// command, and a name that is empty, "." or ".." or holds a "/" would make F
// point somewhere other than one user's files.
bool isScopableTarget(std::string_view target) {
  return !target.empty() && target != "." && target != ".." && target.find('/') == std::string_view::npos &&
         target.find(GROUPFOLDER_MARKER) == std::string_view::npos;
}

// `rest` is what follows F in a path field: "" or "/" + components. True when
// every component is a plain name, so that the field names an entry inside F
// without any way to climb out of it or to alias another folder.
bool hasOnlyPlainComponents(std::string_view rest) {
  std::size_t start = 1;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view component = rest.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// The deepest folder that holds both folders, each written as its part after
// F ("" or "/" + components). Compared component by component, so "/Doc" and
// "/Docs" meet in "", not in "/Doc".
std::string_view commonFolder(std::string_view a, std::string_view b) {
  std::size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  bool aEnds = same == a.size() || a[same] == '/';
  bool bEnds = same == b.size() || b[same] == '/';
  if (aEnds && bEnds) return a.substr(0, same);
  // Both start with "/" when not empty, so a "/" lies before the mismatch.
  return a.substr(0, a.rfind('/', same - 1));
}

}  // namespace

scanScope scanScope::wholeTarget() {
  scanScope scope;
  scope.kind_ = kind::whole;
  return scope;
}

scanScope scanScope::folderOf(std::string_view target, std::string_view folder, bool shallow) {
  if (!isScopableTarget(target) || (!folder.empty() && folder.front() != '/') || !hasOnlyPlainComponents(folder))
    return wholeTarget();
  scanScope scope;
  scope.kind_ = kind::folder;
  scope.shallow_ = shallow;
  scope.target_ = target;
  scope.folder_ = folder;
  return scope;
}

scanScope scanScope::fromJournalLine(std::string_view line, std::string_view target,
                                     std::string_view dataDirectory) {
  if (dataDirectory.empty() || !isScopableTarget(target)) return wholeTarget();
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);

  // Every line passes through here, so F is matched piece by piece rather
  // than built, and the scope folders are views into the line.
  constexpr std::string_view FILES_FOLDER = "/files";
  const std::size_t filesLength = dataDirectory.size() + 1 + target.size() + FILES_FOLDER.size();
  auto restAfterFiles = [&](std::string_view field) -> std::optional<std::string_view> {
    if (field.size() < filesLength || !field.starts_with(dataDirectory)) return std::nullopt;
    std::string_view rest = field.substr(dataDirectory.size());
    if (rest.front() != '/' || rest.compare(1, target.size(), target) != 0) return std::nullopt;
    rest.remove_prefix(1 + target.size());
    if (!rest.starts_with(FILES_FOLDER)) return std::nullopt;
    rest.remove_prefix(FILES_FOLDER.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // e.g. F + "_trashbin/..."
    return rest;
  };

  std::size_t pathFields = 0;
  bool fieldAfterPath = false;
  std::string_view folder;  // the common folder so far, as its part after F
  std::size_t start = 0;
  for (int bar = 0; bar < 4 && start != std::string_view::npos; ++bar) {
    std::size_t at = line.find('|', start);
    start = at == std::string_view::npos ? at : at + 1;
  }
  while (start != std::string_view::npos && start < line.size()) {
    std::size_t end = line.find('|', start);
    std::string_view field = line.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? end : end + 1;

    if (pathFields > 0) fieldAfterPath = true;
    auto rest = restAfterFiles(field);
    if (!rest) continue;
    if (!hasOnlyPlainComponents(*rest)) return wholeTarget();
    std::string_view scopeFolder = rest->substr(0, rest->empty() ? 0 : rest->rfind('/'));
    folder = pathFields == 0 ? scopeFolder : commonFolder(folder, scopeFolder);
    ++pathFields;
  }

  scanScope scope;
  if (pathFields == 0) {
    scope.kind_ = kind::whole;
    scope.noPathField_ = true;
    return scope;
  }
  scope.kind_ = kind::folder;
  // A rename or a link: what moved may be a folder, whose contents then need
  // a scan under its new name. A lone path with a field after it was cut at
  // a "|" in an entry's name: Samba logs every path last, and a cut in a
  // folder's name leaves a prefix whose parent is only an ancestor of the
  // real folder, which a shallow scan would not reach into.
  scope.shallow_ = pathFields == 1 && !fieldAfterPath;
  scope.target_ = target;
  scope.folder_ = folder;
  return scope;
}

void scanScope::merge(const scanScope& other) {
  if (other.isEmpty()) return;
  if (isEmpty()) {
    *this = other;
    return;
  }
  bool noPathField = noPathField_ || other.noPathField_;
  if (isWholeTarget() || other.isWholeTarget() || target_ != other.target_) {
    *this = wholeTarget();
  } else {
    shallow_ = shallow_ && other.shallow_ && folder_ == other.folder_;
    folder_.resize(commonFolder(folder_, other.folder_).size());
  }
  noPathField_ = noPathField;
}

std::string scanScope::nextcloudPath() const {
  if (kind_ != kind::folder) return {};
  return "/" + target_ + "/files" + folder_;
}

std::string normaliseDataDirectory(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}
