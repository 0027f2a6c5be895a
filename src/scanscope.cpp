#include "scanscope.h"

#include <algorithm>
#include <optional>

#include "auditline.h"
#include "scantarget.h"

namespace {

// Names whose files never get a scoped scan: group folders keep their own
// command, and a name that is empty, "." or ".." or holds a "/" would make F
// point somewhere other than one user's files.
bool isScopableTarget(std::string_view target) {
  return !target.empty() && target != "." && target != ".." && target.find('/') == std::string_view::npos &&
         !isGroupFolderTarget(target);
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

// The folder that holds an entry, both as parts after F; the entry is not F.
std::string_view parentOf(std::string_view entry) { return entry.substr(0, entry.rfind('/')); }

}  // namespace

scanScope scanScope::wholeTarget() {
  scanScope scope;
  scope.kind_ = kind::whole;
  return scope;
}

scanScope scanScope::pathScope(kind what, std::string_view target, std::string_view path) {
  scanScope scope;
  scope.kind_ = what;
  scope.target_ = target;
  scope.path_ = path;
  return scope;
}

scanScope scanScope::folderOf(std::string_view target, std::string_view folder, bool shallow) {
  return stored(shallow ? kind::shallow : kind::recursive, target, folder);
}

scanScope scanScope::entryOf(std::string_view target, std::string_view entry) {
  return stored(kind::entry, target, entry);
}

scanScope scanScope::stored(kind what, std::string_view target, std::string_view path) {
  if (!isScopableTarget(target) || (!path.empty() && path.front() != '/') || !hasOnlyPlainComponents(path))
    return wholeTarget();
  return pathScope(what, target, path);
}

scanScope scanScope::fromJournalLine(std::string_view line, std::string_view target,
                                     std::string_view dataDirectory) {
  if (dataDirectory.empty()) return wholeTarget();
  const auditLineReading reading = readAuditLine(line);
  // Reading costs nothing, whoever reads: no mark, no scan.
  if (reading.what == auditLineReading::kind::readsOnly) return scanScope();
  if (!isScopableTarget(target)) return wholeTarget();
  line = auditLineText(line);

  // Every line passes through here, so F is matched piece by piece rather
  // than built, and the paths are views into the line.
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
  scanScope noPath = wholeTarget();
  noPath.noPathField_ = true;

  if (reading.what == auditLineReading::kind::change) {
    scanScope scope;
    bool outside = false;
    for (std::size_t i = 0; i < reading.pathCount; ++i) {
      const auditPath& field = reading.paths[i];
      if (field.role == pathRole::unchanged) continue;
      auto rest = restAfterFiles(field.path);
      if (!rest) {
        outside = true;
        continue;
      }
      if (!hasOnlyPlainComponents(*rest)) return wholeTarget();
      // A name new in a folder changes the folder's own modification time,
      // which a scan of the entry alone leaves old in Nextcloud's cache.
      scanScope part;
      switch (field.role) {
        case pathRole::changed:
          scope.merge(pathScope(kind::entry, target, *rest));
          break;
        case pathRole::created:
          part = pathScope(kind::entry, target, *rest);
          if (!rest->empty()) part.addStale(parentOf(*rest));
          scope.merge(part);
          break;
        case pathRole::newTree:
          part = pathScope(kind::recursive, target, *rest);
          if (!rest->empty()) part.addStale(parentOf(*rest));
          scope.merge(part);
          break;
        default:
          // A gone entry's folder still exists and a scan of it drops the
          // entry; F itself cannot go.
          if (rest->empty()) return wholeTarget();
          scope.merge(pathScope(kind::shallow, target, parentOf(*rest)));
      }
    }
    // A change that smbd logs outside her files is not hers to scope.
    if (outside || scope.isEmpty()) return scope.isEmpty() ? noPath : wholeTarget();
    return scope;
  }

  // The fallback: every field after the fourth that lies in F is a path.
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
    std::string_view scopeFolder = rest->empty() ? *rest : parentOf(*rest);
    folder = pathFields == 0 ? scopeFolder : commonFolder(folder, scopeFolder);
    ++pathFields;
  }
  if (pathFields == 0) return noPath;
  // Two paths may be a rename or a link: what moved may be a folder, whose
  // contents then need a scan under its new name. A lone path with a field
  // after it was cut at a "|" in an entry's name: a cut in a folder's name
  // leaves a prefix whose parent is only an ancestor of the real folder,
  // which a shallow scan would not reach into.
  return pathScope(pathFields == 1 && !fieldAfterPath ? kind::shallow : kind::recursive, target, folder);
}

void scanScope::addStale(std::string_view folder) {
  if (manyStale_) return;
  auto at = std::lower_bound(stale_.begin(), stale_.end(), folder);
  if (at != stale_.end() && *at == folder) return;
  stale_.emplace(at, folder);
  if (stale_.size() > MAX_STALE_FOLDERS) {
    stale_.clear();
    manyStale_ = true;
  }
}

void scanScope::widenOverStale() {
  if (kind_ != kind::shallow) return;
  bool staleChild = manyStale_;
  for (const auto& folder : stale_)
    staleChild = staleChild || (!folder.empty() && parentOf(folder) == path_);
  if (staleChild) kind_ = kind::recursive;
}

scanScope scanScope::leftStale() const {
  scanScope left;
  if (kind_ == kind::whole || (isPath() && kind_ != kind::shallow && path_.empty())) return left;
  left.target_ = target_;
  left.manyStale_ = manyStale_;
  for (const auto& folder : stale_) {
    // The root of any scan is scanned itself; a recursive one (an entry is
    // scanned with all below it) covers every folder below it too.
    const bool covered = isPath() && (folder == path_ ||
                                      (kind_ != kind::shallow && folder.starts_with(path_) &&
                                       folder.size() > path_.size() && folder[path_.size()] == '/'));
    if (!covered) left.stale_.push_back(folder);
  }
  return left;
}

void scanScope::merge(const scanScope& other) {
  // What is stale stays known whatever the scopes, so that it can widen a
  // later shallow scan.
  if (!other.manyStale_)
    for (const auto& folder : other.stale_) addStale(folder);
  if (other.manyStale_) {
    stale_.clear();
    manyStale_ = true;
  }
  if (target_.empty()) target_ = other.target_;
  mergeKinds(other);
  widenOverStale();
}

void scanScope::mergeKinds(const scanScope& other) {
  if (other.isEmpty()) return;
  if (isEmpty()) {
    auto stale = std::move(stale_);
    bool many = manyStale_;
    *this = other;
    stale_ = std::move(stale);
    manyStale_ = many;
    return;
  }
  const bool noPathField = noPathField_ || other.noPathField_;
  if (isWholeTarget() || other.isWholeTarget() || target_ != other.target_) {
    kind_ = kind::whole;
    path_.clear();
    noPathField_ = noPathField;
    return;
  }
  if (kind_ == other.kind_ && path_ == other.path_) {  // the same scope, whatever each holds stale
    noPathField_ = noPathField;
    return;
  }
  // One shallow scan of a folder covers the folder itself and each entry
  // directly in it, but not what lies below a new folder or a moved one.
  // So the folder that could cover both is the entry itself or its parent,
  // or the shallow folder; at most one of them covers the other scope too.
  auto coveredByShallow = [](const scanScope& s, std::string_view folder) {
    if (s.kind_ == kind::shallow) return s.path_ == folder;
    return s.kind_ == kind::entry && (s.path_ == folder || (!s.path_.empty() && parentOf(s.path_) == folder));
  };
  std::string_view candidates[2];
  std::size_t count = 0;
  if (kind_ == kind::shallow || kind_ == kind::entry) candidates[count++] = path_;
  if (kind_ == kind::entry && !path_.empty()) candidates[count++] = parentOf(path_);
  for (std::size_t i = 0; i < count; ++i) {
    if (coveredByShallow(*this, candidates[i]) && coveredByShallow(other, candidates[i])) {
      path_.resize(candidates[i].size());  // the entry's parent is a prefix of it
      kind_ = kind::shallow;
      noPathField_ = noPathField;
      return;
    }
  }
  path_.resize(commonFolder(path_, other.path_).size());
  kind_ = kind::recursive;
  noPathField_ = noPathField;
}

std::string scanScope::nextcloudPath() const {
  if (!isPath()) return {};
  return "/" + target_ + "/files" + path_;
}

std::string normaliseDataDirectory(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}
