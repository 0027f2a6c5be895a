#pragma once

#include <map>
#include <mutex>
#include <string>

/// The service's configuration: key=value lines read once at start-up.
///
/// The constructor loads, echoes and validates the file and ends the process
/// with status 1 when the file cannot be opened, names no container although
/// the occ command needs one, or sets JOURNAL_UNITS to no unit. After
/// that the store is read-only; getValue() may be called from any thread and
/// from forked children.
class configfilemanager {
 public:
  explicit configfilemanager(std::string path);

  /// Returns a copy of the value stored for `key`.
  /// Throws std::out_of_range when the key was never set.
  std::string getValue(const std::string& key);

 private:
  void loadLine(const std::string& line);

  std::map<std::string, std::string> configMap;
  std::mutex configMutex;
};

/// The container that the occ command's "%1%" stands for.
inline constexpr const char* CONTAINER_NAME_KEY = "NEXTCLOUD_CONTAINER_NAME";
