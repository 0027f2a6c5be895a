#include "auditline.h"

#include <algorithm>

namespace {

// Each operation that Samba 4.17's full_audit can log, with the fields it
// writes after the result, one letter each:
//   c  a path: the entry was written or given new times or attributes
//      (pathRole::changed)
//   a  a path: as c, and the entry may be new in its folder (created)
//   n  a path: new to Nextcloud with whatever lies below it (newTree)
//   r  a path: gone (removed)
//   u  a path left as it was (unchanged)
//   -  not a path, and never holding a "|": an access mask, a mode, a time
//   t  not a path, and free text that may hold a "|": an attribute's name,
//      a symbolic link's text
// "R" stands alone for an operation that only reads, whatever it logs: it
// never needs a scan. An empty layout is a change whose fields are not known
// well enough to read by position; its lines take the fallback rule.
// create_file and openat change something or not by a field of their own
// (readAuditLine). Checked against lines of each operation that smbd 4.17
// wrote: tests/fixtures/smbd-4.17-audit-lines.txt.
struct operationLayout {
  std::string_view name;
  std::string_view fields;
};

constexpr std::string_view READS = "R";

// Sorted by name, for the binary search.
constexpr operationLayout OPERATIONS[] = {
    {"aio_force", READS},
    {"audit_file", READS},
    {"brl_lock_windows", READS},
    {"brl_unlock_windows", READS},
    {"chdir", READS},
    {"close", READS},
    {"closedir", READS},
    {"connect", READS},
    {"connectpath", READS},
    {"create_dfs_pathat", ""},
    {"create_file", "---a"},
    {"disconnect", READS},
    {"disk_free", READS},
    {"durable_cookie", READS},
    {"durable_disconnect", READS},
    {"durable_reconnect", READS},
    {"fallocate", "c"},
    {"fchflags", ""},
    {"fchmod", "c-"},
    {"fchown", "c--"},
    {"fcntl", READS},
    {"fdopendir", READS},
    {"fget_compression", READS},
    {"fget_dos_attributes", READS},
    {"fget_nt_acl", READS},
    {"fgetxattr", READS},
    {"file_id_create", READS},
    {"filesystem_sharemode", READS},
    {"flistxattr", READS},
    {"fntimes", "c----"},
    {"freaddir_attr", READS},
    {"fremovexattr", "ct"},
    {"fs_capabilities", READS},
    {"fs_file_id", READS},
    {"fsctl", ""},
    {"fset_dos_attributes", "c"},
    {"fset_nt_acl", "c"},
    {"fsetxattr", "ct"},
    {"fstat", READS},
    {"fstatat", READS},
    {"fstreaminfo", READS},
    {"fsync", READS},
    {"fsync_recv", READS},
    {"fsync_send", READS},
    {"ftruncate", "c"},
    {"get_alloc_size", READS},
    {"get_dfs_referrals", READS},
    {"get_dos_attributes_recv", READS},
    {"get_dos_attributes_send", READS},
    {"get_quota", READS},
    {"get_real_filename", READS},
    {"get_real_filename_at", READS},
    {"get_shadow_copy_data", READS},
    {"getlock", READS},
    {"getwd", READS},
    {"getxattrat_recv", READS},
    {"getxattrat_send", READS},
    {"is_offline", READS},
    {"lchown", "c--"},
    {"linkat", "ua"},
    {"linux_setlease", READS},
    {"lock", READS},
    {"lseek", READS},
    {"lstat", READS},
    {"mkdirat", "n"},
    {"mknodat", "a"},
    {"offload_read_recv", READS},
    {"offload_read_send", READS},
    {"offload_write_recv", ""},
    {"offload_write_send", "c"},
    {"openat", "-a"},
    {"parent_pathname", READS},
    {"pread", READS},
    {"pread_recv", READS},
    {"pread_send", READS},
    {"pwrite", "c"},
    {"pwrite_recv", "c"},
    {"pwrite_send", "c"},
    {"read_dfs_pathat", READS},
    {"readdir", READS},
    {"readlinkat", READS},
    {"realpath", READS},
    {"recvfile", "c"},
    {"renameat", "rn"},
    {"rewinddir", READS},
    {"seekdir", READS},
    {"sendfile", READS},
    {"set_compression", ""},
    {"set_offline", ""},
    {"set_quota", READS},
    {"snap_check_path", READS},
    {"snap_create", ""},
    {"snap_delete", ""},
    {"stat", READS},
    {"statvfs", READS},
    {"strict_lock_check", READS},
    {"symlinkat", "tn"},
    {"sys_acl_blob_get_fd", READS},
    {"sys_acl_delete_def_fd", ""},
    {"sys_acl_get_fd", READS},
    {"sys_acl_set_fd", ""},
    {"telldir", READS},
    {"translate_name", READS},
    {"unlinkat", "r"},
};

constexpr bool sortedByName() {
  for (std::size_t i = 1; i < std::size(OPERATIONS); ++i)
    if (!(OPERATIONS[i - 1].name < OPERATIONS[i].name)) return false;
  return true;
}
static_assert(sortedByName(), "OPERATIONS must stay sorted by name");

const operationLayout* findOperation(std::string_view name) {
  auto at = std::lower_bound(std::begin(OPERATIONS), std::end(OPERATIONS), name,
                             [](const operationLayout& op, std::string_view n) { return op.name < n; });
  return at != std::end(OPERATIONS) && at->name == name ? at : nullptr;
}

pathRole roleOf(char letter) {
  switch (letter) {
    case 'n':
      return pathRole::newTree;
    case 'r':
      return pathRole::removed;
    case 'u':
      return pathRole::unchanged;
    case 'a':
      return pathRole::created;
    default:
      return pathRole::changed;
  }
}

// The most fields any known layout has after the result.
constexpr std::size_t MAX_FIELDS = 5;

}  // namespace

std::string_view auditLineText(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::optional<std::string> targetFromJournalLine(std::string_view line) {
  // The name ends where a C string of the line would; only the terminator is
  // dropped, so a carriage return before it stays part of the name.
  line = auditLineText(line);
  // Find the fourth field the way splitString would cut it, without cutting
  // the rest of the line: it runs from the third "|" to the fourth one, or to
  // the end, where a final field only exists if it is not empty.
  std::size_t start = 0;
  for (int bar = 0; bar < 3; ++bar) {
    std::size_t at = line.find('|', start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  std::size_t end = line.find('|', start);
  if (end == std::string_view::npos) {
    if (start == line.size()) return std::nullopt;
    end = line.size();
  }
  return std::string(line.substr(start, end - start));
}

std::optional<std::string> targetFromJournalMessage(std::string_view message) {
  // The line rule drops the newline that ends a line; a newline at the end
  // of a message is part of it. Only then does the line need building.
  if (!message.empty() && message.back() == '\n' && message.find('\0') == std::string_view::npos)
    return targetFromJournalLine(std::string(message) + '\n');
  return targetFromJournalLine(message);
}

bool isAuditOperationName(std::string_view name) { return findOperation(name) != nullptr; }

auditLineReading readAuditLine(std::string_view line) {
  line = auditLineText(line);
  auditLineReading reading;
  // Fields 0-3 are the prefix, 4 the operation, 5 the result.
  std::size_t start = 0;
  for (int bar = 0; bar < 4; ++bar) {
    std::size_t at = line.find('|', start);
    if (at == std::string_view::npos) return reading;
    start = at + 1;
  }
  std::size_t end = line.find('|', start);
  if (end == std::string_view::npos) return reading;
  const operationLayout* op = findOperation(line.substr(start, end - start));
  if (op == nullptr || op->fields.empty()) return reading;
  if (op->fields == READS) {
    reading.what = auditLineReading::kind::readsOnly;
    return reading;
  }
  start = end + 1;
  end = line.find('|', start);
  if (end == std::string_view::npos) return reading;  // no field after the result
  std::string_view result = line.substr(start, end - start);
  if (result != "ok" && !result.starts_with("fail")) return reading;

  // The fields after the result, laid out as the table says. A "|" in a
  // name adds fields; when the layout has one path, the fields before it
  // and after it are fixed, and the path is what lies between, "|" and all.
  const std::string_view layout = op->fields;
  const std::string_view rest = line.substr(end + 1);
  const std::size_t count = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '|')) + 1;
  const std::size_t pathLetters = layout.size() - static_cast<std::size_t>(std::count(layout.begin(), layout.end(), '-')) -
                                  static_cast<std::size_t>(std::count(layout.begin(), layout.end(), 't'));
  const bool placeable = pathLetters == 1 && layout.find('t') == std::string_view::npos;
  if (count < layout.size() || (count > layout.size() && !placeable)) return reading;
  const std::size_t pathAt = placeable ? layout.find_first_not_of('-') : layout.size();
  std::array<std::string_view, MAX_FIELDS> fields;
  std::size_t front = 0;  // where the next field from the front begins
  for (std::size_t i = 0; i < std::min(pathAt, layout.size()); ++i) {
    std::size_t bar = rest.find('|', front);
    fields[i] = rest.substr(front, bar == std::string_view::npos ? bar : bar - front);
    front = bar + 1;
  }
  if (pathAt < layout.size()) {
    std::size_t back = rest.size();  // where the last field not yet taken ends
    for (std::size_t i = layout.size() - 1; i > pathAt; --i) {
      std::size_t bar = rest.rfind('|', back - 1);
      fields[i] = rest.substr(bar + 1, back - bar - 1);
      back = bar;
    }
    fields[pathAt] = rest.substr(front, back - front);
  }

  if (op->name == "create_file") {
    // Access mask, "file" or "dir", the disposition, the path. An open of
    // what is there changes nothing by itself: what is done through the
    // handle is logged by its own operation, a delete on close as unlinkat.
    if (fields[2] == "open") {
      reading.what = auditLineReading::kind::readsOnly;
      return reading;
    }
    reading.what = auditLineReading::kind::change;
    reading.paths[0] = {fields[3], fields[1] == "dir" ? pathRole::newTree : pathRole::created};
    reading.pathCount = 1;
    return reading;
  }
  if (op->name == "offload_write_send" && fields[0].empty()) {
    reading.what = auditLineReading::kind::serverSideCopy;
    return reading;
  }
  if (op->name == "openat" && fields[0] == "r") {
    reading.what = auditLineReading::kind::readsOnly;
    return reading;
  }
  reading.what = auditLineReading::kind::change;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '-' || layout[i] == 't') continue;
    reading.paths[reading.pathCount++] = {fields[i], roleOf(layout[i])};
  }
  return reading;
}
