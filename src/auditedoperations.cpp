/*
 * Checks the operation names in testparm's full_audit lists against what one smbd release knows.
 * The version text is first reduced to a major and minor number; without them there is nothing to
 * compare with, and the result is empty. Each listed name must then be in the operation table of
 * auditline.cpp and not yet dropped by that release according to DROPPED. The functions share only
 * constant tables, so they can be called in any order.
 */
#include "auditedoperations.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>

#include "auditline.h"

namespace {

// From Samba's source3/include/vfs.h: interface version 49, which shipped
// with 4.19, removed seekdir and telldir. The fsync call left the VFS in 4.9,
// but full_audit kept its name through 4.17; 4.22 no longer knows it, and no
// release between is at hand to say which dropped it.
constexpr droppedAuditOperation DROPPED[] = {
    {"fsync", {4, 22}, "Samba dropped it after 4.17; 4.22 no longer knows it"},
    {"seekdir", {4, 19}, "Samba 4.19 dropped it"},
    {"telldir", {4, 19}, "Samba 4.19 dropped it"},
};

// Blank or empty text gives an empty view. The result points into the caller's text and must not
// outlive it.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string releaseText(sambaRelease release) {
  return std::to_string(release.major) + "." + std::to_string(release.minor);
}

}  // namespace

std::optional<sambaRelease> sambaReleaseFromVersion(std::string_view text) {
  const auto at = text.find("Version ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 8);
  sambaRelease release;
  const char* end = rest.data() + rest.size();
  auto [afterMajor, majorError] = std::from_chars(rest.data(), end, release.major);
  // The dot is required, so "Version 4" gives nothing, while "Version 4.22.11-Debian" yields 4 and
  // 22: the second number ends at the next dot.
  if (majorError != std::errc{} || afterMajor == end || *afterMajor != '.') return std::nullopt;
  auto [afterMinor, minorError] = std::from_chars(afterMajor + 1, end, release.minor);
  if (minorError != std::errc{}) return std::nullopt;
  return release;
}

std::optional<droppedAuditOperation> findDroppedAuditOperation(std::string_view name) {
  for (const auto& dropped : DROPPED)
    if (dropped.name == name) return dropped;
  return std::nullopt;
}

bool sambaKnowsAuditOperation(sambaRelease release, std::string_view name) {
  if (!isAuditOperationName(name)) return false;
  auto dropped = findDroppedAuditOperation(name);
  // Releases compare by major, then minor, as numbers: seekdir, gone in 4.19, is known to 4.18 but
  // not to 4.19 or 4.22.
  return !dropped || release < dropped->goneIn;
}

std::vector<std::string> unknownAuditOperations(std::string_view testparmOutput, std::string_view smbdVersion) {
  std::vector<std::string> problems;
  const auto found = sambaReleaseFromVersion(smbdVersion);
  if (!found) return problems;
  const sambaRelease release = *found;
  std::istringstream lines{std::string(testparmOutput)};
  // Settings found before the first section header are reported under "global".
  std::string line, share = "global";
  while (std::getline(lines, line)) {
    std::string_view text = trimmed(line);
    if (text.starts_with('#') || text.starts_with(';')) continue;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      // A copy, because text views line, which the next getline overwrites.
      share = std::string(text.substr(1, text.size() - 2));
      continue;
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(text.substr(0, equals));
    if (key != "full_audit:success" && key != "full_audit:failure") continue;
    std::istringstream names{std::string(text.substr(equals + 1))};
    for (std::string name; names >> name;) {
      // "!name" leaves an operation out of "all"; both spellings must be known.
      std::string_view bare = name;
      if (bare.starts_with('!')) bare.remove_prefix(1);
      if (bare == "all" || bare == "none" || sambaKnowsAuditOperation(release, bare)) continue;
      std::string problem = "share [" + share + "]: " + std::string(key) + " names " + std::string(bare) +
                            ", which this smbd (Samba " + releaseText(release) + ") does not know";
      // A name that no release in the table dropped, such as a misspelt one, is reported without a
      // reason in parentheses.
      if (auto dropped = findDroppedAuditOperation(bare)) problem += " (" + std::string(dropped->dropped) + ")";
      problem += ", so smbd refuses every connection to the share: remove " + std::string(bare) + " from the list";
      problems.push_back(problem);
    }
  }
  return problems;
}
