#include "scanscope.h"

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

scanScope scanScope::fromJournalLine(std::string_view line, std::string_view target,
                                     std::string_view dataDirectory) {
  if (dataDirectory.empty() || !isScopableTarget(target)) return wholeTarget();
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);

  std::string files;
  files.reserve(dataDirectory.size() + target.size() + 7);
  files.append(dataDirectory).append("/").append(target).append("/files");

  scanScope scope;
  std::size_t pathFields = 0;
  bool fieldAfterPath = false;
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
    if (!field.starts_with(files)) continue;
    std::string_view rest = field.substr(files.size());
    if (!rest.empty() && rest.front() != '/') continue;  // e.g. F + "_trashbin/..."
    ++pathFields;
    if (!hasOnlyPlainComponents(rest)) return wholeTarget();

    scanScope folder;
    folder.kind_ = kind::folder;
    folder.shallow_ = true;
    folder.target_ = target;
    folder.folder_ = rest.substr(0, rest.empty() ? 0 : rest.rfind('/'));
    scope.merge(folder);
  }

  if (pathFields == 0) {
    scope = wholeTarget();
    scope.noPathField_ = true;
  } else if (pathFields > 1 || fieldAfterPath) {
    // A rename or a link: what moved may be a folder, whose contents then
    // need a scan under its new name. A lone path with a field after it was
    // cut at a "|" in an entry's name: Samba logs every path last, and a cut
    // in a folder's name leaves a prefix whose parent is only an ancestor of
    // the real folder, which a shallow scan would not reach into.
    scope.shallow_ = false;
  }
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
