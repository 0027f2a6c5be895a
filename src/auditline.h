#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// What one smbd audit line says: the rules that read a line of
/// vfs_full_audit's output, for the short-output path and the export path
/// alike. Lines are taken as journalctl prints them; nothing here depends on
/// the journal's machinery or on the service's threads.
///
/// full_audit writes PREFIX|OPERATION|RESULT|FIELDS..., and the prefix that
/// quillmere needs has four fields, the fourth being the target. So the
/// fifth field is the operation, the sixth its result ("ok" or
/// "fail (reason)"), and what follows depends on the operation: the table
/// in auditline.cpp (docs/audited-operations.md) says which of those fields
/// are paths and what the operation did to each.

/// The scan target that one journal line names: its fourth "|"-separated
/// field, taken byte for byte after the line's single terminating newline is
/// dropped and the line is cut at its first NUL byte. Nothing for a line
/// without "|" or with fewer than four fields.
std::optional<std::string> targetFromJournalLine(std::string_view line);

/// The scan target that an entry's message names: the rule for a line of
/// journalctl's short output (targetFromJournalLine), applied to the message
/// as one line: the message and a newline. The syslog prefix of a short line
/// holds no "|", so for a printable one-line message both give the same
/// target.
std::optional<std::string> targetFromJournalMessage(std::string_view message);

/// `line` without what the target rule leaves out: anything from the first
/// NUL byte on, then one final newline.
std::string_view auditLineText(std::string_view line);

/// True when `name` is the name of an operation that full_audit (Samba
/// 4.17) can log. Seen as a line's target, it means a prefix of fewer than
/// four fields.
bool isAuditOperationName(std::string_view name);

/// The stderr line printed, once, at the first line whose target is an
/// operation name (isAuditOperationName), followed by that name.
inline constexpr const char* SHORT_PREFIX_MESSAGE =
    "full_audit:prefix has fewer than four fields: make it end in the target, as in "
    "full_audit:prefix = %U|%I|%m|%U; the fourth field of this line is the operation: ";

/// What an operation did to an entry that one of its path fields names.
enum class pathRole : unsigned char {
  /// Written, or given new times or attributes; it is there after the
  /// operation.
  changed,
  /// As changed, and it may be new in its folder (a file created, a hard
  /// link's new name): the folder gained a name.
  created,
  /// New to Nextcloud with whatever lies below it: a folder made, a
  /// rename's new name, a symbolic link (which may point at a folder). Its
  /// folder gained a name.
  newTree,
  /// Gone: deleted, or a rename's old name.
  removed,
  /// Only read, or left as it was (a hard link's existing name).
  unchanged,
};

/// One path field of a line, with what the operation did there.
struct auditPath {
  std::string_view path;
  pathRole role;
};

/// How one audit line bears on the files, by the operation table.
struct auditLineReading {
  enum class kind {
    /// The operation only reads, or opens without changing anything
    /// (create_file with disposition "open"): no scan is needed for it.
    readsOnly,
    /// A change, with its path fields in `paths` (pathCount of them).
    change,
    /// A server-side copy's write (offload_write_send) with an empty path:
    /// smbd names no file, and the destination is the file that the
    /// copy's own create_file line named just before.
    serverSideCopy,
    /// The operation is not in the table, or its fields are not laid out as
    /// the table says (a "|" in a name, another prefix, another Samba):
    /// the caller falls back to the fields after the fourth.
    unknown,
  };
  kind what = kind::unknown;
  std::array<auditPath, 2> paths{};
  std::size_t pathCount = 0;
};

/// Reads one line (as for targetFromJournalLine) by the operation table.
/// The views point into `line`.
auditLineReading readAuditLine(std::string_view line);
