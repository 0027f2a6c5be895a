#include "scanscope.h"

#include <algorithm>
#include <optional>

#include "auditline.h"
#include "scantarget.h"

namespace {

// Names whose files never get a scoped scan: a name that is empty, "." or
// ".." or holds a "/" would make F point somewhere other than one user's
// files. A group folder's F is D + "/__groupfolders/<id>/files", its id all
// digits.
bool isScopableTarget(std::string_view target) {
  if (isGroupFolderTarget(target)) return true;
  return !target.empty() && target != "." && target != ".." && target.find('/') == std::string_view::npos;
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

// True when `path` lies below `folder`, both parts after F.
bool isBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool isAtOrBelow(std::string_view path, std::string_view folder) { return path == folder || isBelow(path, folder); }

// Samba 4.22 makes a folder under a temporary name and renames it into
// place: ".::TMPNAME:D:...". Nextcloud never needs to see that name; the
// rename's new name is the new folder.
bool isSambaTemporaryName(std::string_view path) { return path.find("/.::TMPNAME:") != std::string_view::npos; }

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
  scope.parts_.push_back({what, std::string(path)});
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
  // A group folder's share may lie elsewhere (no files folder of its own).
  noPath.noPathField_ = !isGroupFolderTarget(target);

  // The copy's destination is named by its own create_file line, which
  // only a reader that remembers it can use (serverSideCopies).
  if (reading.what == auditLineReading::kind::serverSideCopy) return wholeTarget();
  if (reading.what == auditLineReading::kind::change) {
    scanScope scope;
    bool outside = false;
    bool temporary = false;
    for (std::size_t i = 0; i < reading.pathCount; ++i) {
      const auditPath& field = reading.paths[i];
      if (field.role == pathRole::unchanged) continue;
      auto rest = restAfterFiles(field.path);
      if (!rest) {
        outside = true;
        continue;
      }
      if (!hasOnlyPlainComponents(*rest)) return wholeTarget();
      if (isSambaTemporaryName(*rest)) {
        temporary = true;
        continue;
      }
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
          part = pathScope(kind::shallow, target, parentOf(*rest));
          part.addGone(*rest);
          scope.merge(part);
      }
    }
    // A change that smbd logs outside her files is not hers to scope.
    if (outside) return scope.isEmpty() ? noPath : wholeTarget();
    if (scope.isEmpty()) return temporary ? scanScope() : noPath;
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
  if (!isPath()) return left;
  const std::vector<scanScope> run = scans();
  for (const auto& scan : run)
    if (scan.kind_ != kind::shallow && scan.path_.empty()) return left;  // all of F was scanned
  left.target_ = target_;
  left.manyStale_ = manyStale_;
  for (const auto& folder : stale_) {
    // The root of any scan is scanned itself; a recursive one (an entry is
    // scanned with all below it) covers every folder below it too.
    bool covered = false;
    for (const auto& scan : run)
      covered = covered || folder == scan.path_ || (scan.kind_ != kind::shallow && isBelow(folder, scan.path_));
    if (!covered) left.stale_.push_back(folder);
  }
  return left;
}

void scanScope::merge(const scanScope& other) {
  if (&other == this) {  // folding a scope into itself changes nothing
    const scanScope copy = other;
    merge(copy);
    return;
  }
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
  noPathField_ = noPathField;
  if (isWholeTarget() || other.isWholeTarget() || target_ != other.target_) {
    kind_ = kind::whole;
    path_.clear();
    parts_.clear();
    gone_.clear();
    return;
  }
  parts_.insert(parts_.end(), other.parts_.begin(), other.parts_.end());
  for (const auto& entry : other.gone_) addGone(entry);
  normalise();
}

void scanScope::addGone(std::string_view entry) {
  for (const auto& gone : gone_)
    if (isAtOrBelow(entry, gone)) return;
  std::erase_if(gone_, [&](const std::string& gone) { return isBelow(gone, entry); });
  if (gone_.size() >= MAX_GONE) return;
  gone_.emplace(std::lower_bound(gone_.begin(), gone_.end(), entry), entry);
}

namespace {

// Drops each part that another part covers: a recursive scan covers all at
// and below its path, a shallow one its folder's own entry and the entries
// directly in it.
template <typename Part, typename Kind>
void dropCovered(std::vector<Part>& parts, Kind recursive, Kind shallow, Kind entry) {
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    return a.path != b.path ? a.path < b.path : a.what < b.what;
  });
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  auto covers = [&](const Part& q, const Part& p) {
    if (&q == &p) return false;
    if (q.what == recursive) return isAtOrBelow(p.path, q.path) && !(p.path == q.path && p.what == recursive);
    if (q.what == shallow)
      return p.what == entry && (p.path == q.path || (!p.path.empty() && parentOf(p.path) == q.path));
    return false;
  };
  std::vector<Part> kept;
  for (const auto& p : parts) {
    bool covered = false;
    for (const auto& q : parts) covered = covered || covers(q, p);
    if (!covered) kept.push_back(p);
  }
  parts = std::move(kept);
}

}  // namespace

void scanScope::normalise() {
  // What lies below a gone entry is gone with it, or came back under a new
  // tree that is scanned whole; a gone entry itself is covered by its
  // folder's shallow scan unless it came back as a new tree.
  std::erase_if(parts_, [&](const part& p) {
    for (const auto& gone : gone_)
      if (isBelow(p.path, gone) || (p.path == gone && p.what != kind::recursive)) return true;
    return false;
  });
  dropCovered(parts_, kind::recursive, kind::shallow, kind::entry);
  // Two or more entries changed or new directly in one folder add that
  // folder's shallow scan: twenty puts into a folder are one start-up, not
  // twenty, and new folders side by side are each scanned, with their
  // folder shallow, so that its own row is seen again. Counted by distinct
  // paths, entries and new trees alike, so that a part dropped as covered
  // by another at its own path, or by the folder's level, changes nothing:
  // the result does not depend on the order in which parts came.
  std::vector<std::string_view> inFolders;  // the parent of each counted path, once per path
  std::string_view lastPath;
  bool first = true;
  for (const auto& p : parts_) {  // sorted by path
    if (p.path.empty() || p.what == kind::shallow || (!first && p.path == lastPath)) continue;
    inFolders.push_back(parentOf(p.path));
    lastPath = p.path;
    first = false;
  }
  std::sort(inFolders.begin(), inFolders.end());
  std::vector<part> added;
  for (std::size_t i = 1; i < inFolders.size(); ++i)
    if (inFolders[i] == inFolders[i - 1] && (added.empty() || added.back().path != inFolders[i]))
      added.push_back({kind::shallow, std::string(inFolders[i])});
  if (!added.empty()) {
    parts_.insert(parts_.end(), added.begin(), added.end());
    dropCovered(parts_, kind::recursive, kind::shallow, kind::entry);
  }
  if (parts_.empty()) {  // cannot happen: a gone entry brings its folder's scan
    kind_ = kind::whole;
    path_.clear();
    gone_.clear();
    return;
  }
  kind_ = parts_.front().what;
  path_ = parts_.front().path;
  for (std::size_t i = 1; i < parts_.size(); ++i) foldInto(parts_[i].what, parts_[i].path);
  if (parts_.size() > MAX_PARTS) parts_ = {{kind_, path_}};
}

void scanScope::foldInto(kind what, std::string_view path) {
  if (kind_ == what && path_ == path) return;
  // One shallow scan of a folder covers the folder itself and each entry
  // directly in it, but not what lies below a new folder or a moved one.
  // So the folder that could cover both is the entry itself or its parent,
  // or the shallow folder; at most one of them covers the other scope too.
  auto coveredByShallow = [](kind k, std::string_view p, std::string_view folder) {
    if (k == kind::shallow) return p == folder;
    return k == kind::entry && (p == folder || (!p.empty() && parentOf(p) == folder));
  };
  std::string_view candidates[2];
  std::size_t count = 0;
  if (kind_ == kind::shallow || kind_ == kind::entry) candidates[count++] = path_;
  if (kind_ == kind::entry && !path_.empty()) candidates[count++] = parentOf(path_);
  for (std::size_t i = 0; i < count; ++i) {
    if (coveredByShallow(kind_, path_, candidates[i]) && coveredByShallow(what, path, candidates[i])) {
      path_.resize(candidates[i].size());  // the entry's parent is a prefix of it
      kind_ = kind::shallow;
      return;
    }
  }
  path_.resize(commonFolder(path_, path).size());
  kind_ = kind::recursive;
}

std::vector<scanScope> scanScope::scans() const {
  if (!isPath()) return {};
  std::vector<part> run = parts_;
  // A shallow scan over a folder that gained a name unseen (see
  // leftStale()) needs that folder's own row seen first: a shallow scan of
  // the folder itself, unless another scan here covers it. With too many
  // such folders to know, the shallow scan becomes recursive.
  // A folder gone since it gained a name has no row left to see.
  auto isGone = [&](std::string_view folder) {
    for (const auto& gone : gone_)
      if (isAtOrBelow(folder, gone)) return true;
    return false;
  };
  auto coveredHere = [&](std::string_view folder) {
    for (const auto& p : run)
      if (p.path == folder || (p.what != kind::shallow && isBelow(folder, p.path))) return true;
    return false;
  };
  for (std::size_t i = 0; i < run.size() && run.size() <= MAX_PARTS; ++i) {
    if (run[i].what != kind::shallow) continue;
    if (manyStale_) {
      run[i].what = kind::recursive;
      continue;
    }
    const std::string folder = run[i].path;
    for (const auto& stale : stale_)
      if (!stale.empty() && parentOf(stale) == folder && !coveredHere(stale) && !isGone(stale))
        run.push_back({kind::shallow, stale});
  }
  dropCovered(run, kind::recursive, kind::shallow, kind::entry);
  if (run.size() > MAX_SCANS) run = {{kind_, path_}};
  // Deepest first: a folder's shallow scan then finds the rows below it
  // fresh, and keeps their sizes.
  std::vector<scanScope> scopes;
  for (auto p = run.rbegin(); p != run.rend(); ++p) scopes.push_back(pathScope(p->what, target_, p->path));
  return scopes;
}

std::optional<scanScope> scanScope::afterPathNotFound(std::string_view missing) const {
  if (!isPath()) return std::nullopt;
  const std::string files = "/" + target_ + "/files";
  std::string_view rest;
  if (isBelow(missing, files)) {
    rest = missing.substr(files.size());
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  }
  if (rest.empty() || !hasOnlyPlainComponents(rest)) return wholeTarget();
  scanScope next = *this;
  std::erase_if(next.parts_, [&](const part& p) { return isAtOrBelow(p.path, rest); });
  std::erase_if(next.stale_, [&](const std::string& folder) { return isAtOrBelow(folder, rest); });
  next.addGone(rest);
  next.parts_.push_back({kind::shallow, std::string(parentOf(rest))});
  next.normalise();
  next.widenOverStale();
  if (next == *this) return std::nullopt;
  return next;
}

std::string scanScope::nextcloudPath() const {
  if (!isPath()) return {};
  return "/" + target_ + "/files" + path_;
}

std::string normaliseDataDirectory(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}
