#pragma once

#include <string>
#include <string_view>

/// What one scan of a target must cover: nothing yet, the target's whole
/// storage, or one folder of a user's files, recursively or only its own
/// entries (`--shallow`).
///
/// A scope is gathered from the journal lines of one target: each line gives
/// its own scope (fromJournalLine), and the scopes of all lines read since the
/// target's previous scan started are folded with merge(). Folding never
/// narrows: the merged scope covers every folder that any of its parts
/// covers. So a scan that failed can be retried with its own scope merged
/// with whatever was gathered meanwhile.
///
/// With NEXTCLOUD_DATA_DIRECTORY set to D, a user T keeps their files in
/// F = D + "/" + T + "/files", which Nextcloud calls "/" + T + "/files":
/// - the path fields of a line are its "|"-separated fields after the fourth
///   that equal F or begin with F + "/"; all other fields are ignored;
/// - a line with no path field, or with a path field that holds an empty,
///   "." or ".." component after F, needs the whole target;
/// - otherwise each path field gives a scope folder: the field without its
///   last component, or F itself when the field is F;
/// - the scan covers the deepest folder that holds every scope folder,
///   compared component by component ("Doc" and "Docs" meet in F);
/// - it is shallow when every line had exactly one path field, as the line's
///   last field, and all gave the same scope folder. (Samba logs every path
///   last; a field after it is the tail of a name cut at a "|", and then the
///   folder that changed may lie deeper than the scope folder.)
/// Group-folder keys and names that are empty, ".", ".." or hold a "/" always
/// need the whole target, and so does every line when D is not set.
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
  static scanScope fromJournalLine(std::string_view line, std::string_view target,
                                   std::string_view dataDirectory);

  /// Folds `other` into this scope. Empty is the identity and the whole
  /// target absorbs everything; two folders meet in their deepest common
  /// folder. Associative and commutative, so the order in which lines are
  /// folded does not matter. Scopes of different targets fold into the whole
  /// target (never narrower than either).
  void merge(const scanScope& other);

  /// Nothing gathered: no scan is needed.
  bool isEmpty() const { return kind_ == kind::empty; }
  /// The scan must cover the target's whole storage (today's command).
  bool isWholeTarget() const { return kind_ == kind::whole; }
  /// Only the scope folder's own entries need a scan (`--shallow`). False
  /// unless the scope is a folder.
  bool isShallow() const { return kind_ == kind::folder && shallow_; }
  /// The folder to scan as Nextcloud names it, "/" + T + "/files" + the part
  /// after F, e.g. "/alice/files/Docs". Empty unless the scope is a folder.
  std::string nextcloudPath() const;
  /// True when the scope is a folder of `target`'s files.
  bool isFolderOf(std::string_view target) const { return kind_ == kind::folder && target_ == target; }

  /// True when at least one line folded into this scope was a line of a user
  /// target, read with the data directory set, that held no path field at
  /// all. That is the sign of a data directory that does not match smbd's
  /// paths; the caller reports it once per target with NO_PATH_FIELD_MESSAGE.
  /// Lines of group folders, of names that are never scoped, or read with the
  /// setting off never set it.
  bool hadNoPathField() const { return noPathField_; }

  /// A folder scope as folderPart() and isShallow() describe it, for a scope
  /// kept in the state file across a restart. `folder` is "" or "/" followed
  /// by plain components; anything else, or a target that is never scoped,
  /// gives wholeTarget(), which is never narrower.
  static scanScope folderOf(std::string_view target, std::string_view folder, bool shallow);
  /// The folder's part after F: "" for F itself, else "/" + components.
  /// Empty unless the scope is a folder.
  const std::string& folderPart() const { return folder_; }

  bool operator==(const scanScope&) const = default;

 private:
  enum class kind { empty, folder, whole };

  kind kind_ = kind::empty;
  bool shallow_ = false;
  bool noPathField_ = false;
  // For a folder: the user, and the folder's part after F ("" for F itself,
  // else "/" + components joined by "/").
  std::string target_;
  std::string folder_;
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
