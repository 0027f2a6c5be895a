#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// What one scan of a target must cover: nothing yet, the target's whole
/// storage, or a path of a user's files: one entry scanned as itself, a
/// folder's own entries (`--shallow`), or a folder and all below it.
///
/// A scope is gathered from the journal lines of one target: each line gives
/// its own scope (fromJournalLine), and the scopes of all lines read since the
/// target's previous scan started are folded with merge(). Folding never
/// narrows: the merged scope covers everything that any of its parts covers,
/// and is the smallest scope that does. So a scan that failed can be retried
/// with its own scope merged with whatever was gathered meanwhile.
///
/// With NEXTCLOUD_DATA_DIRECTORY set to D, a user T keeps their files in
/// F = D + "/" + T + "/files", which Nextcloud calls "/" + T + "/files".
/// A line is read by its operation (readAuditLine, the table in auditline):
/// - an operation that only reads, or create_file with disposition "open",
///   gives the empty scope: it needs no scan, for any target;
/// - each path field of a change gives a scope by what was done there:
///   an entry written, created as a file or given new times or attributes
///   is scanned as itself (entry); a folder made, a rename's new name or a
///   symbolic link is scanned with all below it (recursive); a deleted
///   entry or a rename's old name gives its folder, shallow (the entry
///   itself is gone);
/// - a path field outside F, or one that holds an empty, "." or ".."
///   component after F, needs the whole target;
/// - a line whose operation the table does not know, or whose fields are not
///   laid out as the table says (a "|" in a name), takes the fallback rule:
///   the fields after the fourth that equal F or begin with F + "/" are its
///   paths; none means the whole target; otherwise the deepest folder that
///   holds the parent of each, shallow only when there is one, as the line's
///   last field.
/// Folding: the same entry stays an entry; entries, deletions and shallow
/// folders all directly in one folder (or that folder itself) give that
/// folder shallow, unless a folder directly in it gained a name unseen by
/// a scan of its own (leftStale()); anything else gives the deepest folder
/// that holds all of them, recursive, compared component by component
/// ("Doc" and "Docs" meet in F).
/// A scope is also kept as the separate scans that cover it best (scans()):
/// each line's own parts, with what a later part covers dropped. A rename
/// is its old name's folder shallow and its new name with all below it,
/// never their common folder; new folders in one folder are each scanned,
/// with that folder shallow; an entry or folder that a later line deleted
/// (or renamed away) is not scanned by its own path any more, the gone
/// entry's folder covers it. The accessors below (isShallow(), isEntry(),
/// nextcloudPath(), pathPart()) describe the one scan that covers all
/// parts, for whoever can run only one.
/// Group-folder keys and names that are empty, ".", ".." or hold a "/" always
/// need the whole target for a change, and so does every line when D is not
/// set.
///
/// A plain value: no shared state, safe to use from any thread as long as
/// one object is not changed by two threads at once.
class scanScope {
 public:
  /// The empty scope: nothing gathered, the identity of merge().
  scanScope() = default;

  /// The target's whole storage: today's command, which covers everything.
  static scanScope wholeTarget();

  /// The scope of one journal line for `target`. `line` is the whole line as
  /// journalctl prints it; a final newline and anything from the first NUL on
  /// are left out, as the watcher leaves them out of the target. `target` is
  /// the name the watcher took from the line's fourth field.
  /// `dataDirectory` is the setting as normaliseDataDirectory() returns it;
  /// empty means scoped scans are off, and every line gives wholeTarget().
  /// With it set, a line that changes nothing gives the empty scope, and
  /// the caller marks nothing for it.
  static scanScope fromJournalLine(std::string_view line, std::string_view target,
                                   std::string_view dataDirectory);

  /// Folds `other` into this scope: the smallest scope that covers both.
  /// Empty is the identity and the whole target absorbs everything.
  /// Associative and commutative, so the order in which lines are folded
  /// does not matter. Scopes of different targets fold into the whole
  /// target (never narrower than either).
  void merge(const scanScope& other);

  /// Nothing gathered: no scan is needed.
  bool isEmpty() const { return kind_ == kind::empty; }
  /// The scan must cover the target's whole storage (today's command).
  bool isWholeTarget() const { return kind_ == kind::whole; }
  /// Only the folder's own entries need a scan (`--shallow`).
  bool isShallow() const { return kind_ == kind::shallow; }
  /// One entry, scanned as itself (a file, or a folder with all below it).
  bool isEntry() const { return kind_ == kind::entry; }
  /// The path to scan as Nextcloud names it, "/" + T + "/files" + the part
  /// after F, e.g. "/alice/files/Docs". Empty unless the scope is a path of
  /// a user's files. Scanned without `--shallow` unless isShallow().
  std::string nextcloudPath() const;
  /// True when the scope is a path of `target`'s files.
  bool isPathOf(std::string_view target) const { return isPath() && target_ == target; }

  /// True when at least one line folded into this scope was a line of a user
  /// target, read with the data directory set, that held no path field at
  /// all. That is the sign of a data directory that does not match smbd's
  /// paths; the caller reports it once per target with NO_PATH_FIELD_MESSAGE.
  /// Lines of group folders, of names that are never scoped, or read with the
  /// setting off never set it.
  bool hadNoPathField() const { return noPathField_; }

  /// A folder scope as pathPart() and isShallow() describe it, for a scope
  /// kept in the state file across a restart. `folder` is "" or "/" followed
  /// by plain components; anything else, or a target that is never scoped,
  /// gives wholeTarget(), which is never narrower.
  static scanScope folderOf(std::string_view target, std::string_view folder, bool shallow);
  /// The same for a scope of one entry (isEntry()).
  static scanScope entryOf(std::string_view target, std::string_view entry);
  /// The path's part after F: "" for F itself, else "/" + components.
  /// Empty unless the scope is a path.
  const std::string& pathPart() const { return path_; }

  /// What a successful scan of this scope leaves behind for the target's
  /// next scans: an empty scope that only remembers the folders that gained
  /// a name while none of this target's scans covered the folder itself.
  /// Nextcloud's cache then holds such a folder's own row with its old
  /// modification time, and a shallow scan of its parent would set the
  /// folder's size to -1 (unknown) for good; so folded into a later scope
  /// (merge), each one turns a shallow scan of its parent into a recursive
  /// one. A scan covers a folder when it is its root or a recursive scan
  /// above it.
  scanScope leftStale() const;
  /// True when the scope remembers such folders (see leftStale()).
  bool hasStaleFolders() const { return !stale_.empty() || manyStale_; }

  /// The scans that cover this scope, each a scope of one path (one occ
  /// start-up each), in the order to run them; none for the empty scope or
  /// the whole target. The cost model is deliberately plain: one occ
  /// start-up costs about what a scan of a few hundred entries costs, and
  /// a folder above the parts may hold any number of them, so up to
  /// MAX_SCANS parts run as they are, and more run as the one scan that
  /// covers them all.
  std::vector<scanScope> scans() const;
  static constexpr std::size_t MAX_SCANS = 8;

  /// What to scan after occ answered "Path not found" for `missing` (as
  /// occ names it, "/alice/files/Docs"): this scope with every part at or
  /// below the missing path replaced by a shallow scan of the folder above
  /// it, which drops whatever is gone there. The whole target when the
  /// missing path is the files folder itself or lies outside it, and
  /// nothing when the scope cannot change any more.
  std::optional<scanScope> afterPathNotFound(std::string_view missing) const;

  bool operator==(const scanScope&) const = default;

 private:
  enum class kind { empty, entry, shallow, recursive, whole };

  // One scan: what it covers and the path it starts from.
  struct part {
    kind what;
    std::string path;
    bool operator==(const part&) const = default;
  };

  static scanScope pathScope(kind what, std::string_view target, std::string_view path);
  // merge() without what is stale.
  void mergeKinds(const scanScope& other);
  // Folds the scan `what` at `path` into the one scan kind_ at path_.
  void foldInto(kind what, std::string_view path);
  // Drops the parts that other parts or gone paths make needless, folds
  // files changed in one folder into its shallow scan, gives new sibling
  // folders their parent's shallow scan, and folds all parts into
  // kind_/path_.
  void normalise();
  // Records `entry` as gone (deleted, or renamed away).
  void addGone(std::string_view entry);
  // pathScope() for a path read back from the state file, checked first.
  static scanScope stored(kind what, std::string_view target, std::string_view path);
  bool isPath() const { return kind_ == kind::entry || kind_ == kind::shallow || kind_ == kind::recursive; }

  // Remembers `folder` as having gained a name (see leftStale()).
  void addStale(std::string_view folder);
  // A shallow scan of a folder with a stale folder directly in it becomes
  // recursive.
  void widenOverStale();

  // More stale folders than this are remembered as "any folder".
  static constexpr std::size_t MAX_STALE_FOLDERS = 64;

  kind kind_ = kind::empty;
  bool noPathField_ = false;
  // Sorted, each once; parts after F. manyStale_: more than
  // MAX_STALE_FOLDERS, so every folder counts as stale.
  std::vector<std::string> stale_;
  bool manyStale_ = false;
  // For a path: the user, and the path's part after F ("" for F itself,
  // else "/" + components joined by "/").
  std::string target_;
  std::string path_;
  // For a path: the scans that cover it, sorted by path; parts_ holds one
  // part, kind_/path_ itself, once there are more than MAX_PARTS.
  std::vector<part> parts_;
  // Entries gone while gathering, parts after F, sorted, none below
  // another; at most MAX_GONE are remembered (forgetting one only costs a
  // "Path not found" and its fallback).
  std::vector<std::string> gone_;
  static constexpr std::size_t MAX_PARTS = 64;
  static constexpr std::size_t MAX_GONE = 256;
};

/// NEXTCLOUD_DATA_DIRECTORY as written, less every trailing "/". A value of
/// only slashes becomes empty, which turns scoped scans off: Nextcloud's
/// data directory is never the root of the file system.
std::string normaliseDataDirectory(std::string value);

/// The configuration key that turns scoped scans on.
inline constexpr const char* DATA_DIRECTORY_KEY = "NEXTCLOUD_DATA_DIRECTORY";

/// The stderr line printed, followed by the target's name, the first time a
/// line for that target has no path field (see hadNoPathField()).
inline constexpr const char* NO_PATH_FIELD_MESSAGE =
    "No path under NEXTCLOUD_DATA_DIRECTORY, scanning the whole storage of: ";
