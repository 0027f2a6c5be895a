#pragma once

// Generated smbd audit lines in the shape journalctl prints them, for the
// benchmark's inputs. Deterministic for a given seed on every platform.

#include <cstdint>
#include <cstdio>
#include <string>

/// splitmix64: small, fast, and the same sequence everywhere.
class benchRng {
 public:
  explicit benchRng(std::uint64_t seed) : state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  /// Uniform enough in [0, bound) for the bench's purposes.
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

 private:
  std::uint64_t state;
};

/// The scan target with index `k`: every tenth one is a group folder.
inline std::string benchTarget(std::uint32_t k) {
  char name[32];
  if (k % 10 == 9)
    std::snprintf(name, sizeof name, "__groupfolders/%u", k / 10 + 1);
  else
    std::snprintf(name, sizeof name, "user%03u", k);
  return name;
}

/// One journal line (with its newline) whose fourth "|"-separated field is
/// `target`: the journal's "Mon DD HH:MM:SS host ident[pid]: " prefix, then
/// smbd's full_audit fields user|ip|machine|target|operation|result|path.
/// `second` is the entry's time of day in seconds.
inline std::string auditLine(benchRng& rng, const std::string& target, std::uint32_t second) {
  static const char* const operations[] = {"pwrite_send", "openat",      "renameat", "unlinkat",
                                           "mkdirat",     "create_file", "fntimes"};
  static const char* const extensions[] = {"odt", "pdf", "txt", "jpg", "xlsx", "md"};
  const std::uint32_t user = rng.below(50);
  char line[512];
  int length = std::snprintf(
      line, sizeof line,
      "Mar %2u %02u:%02u:%02u fs1 smbd_audit[%u]: smbuser%02u|192.168.%u.%u|ws-%03u|%s|%s|ok|"
      "/srv/nextcloud/data/%s/files/Projects/p%02u/doc-%05u.%s\n",
      11 + second / 86400 % 18, second / 3600 % 24, second / 60 % 60, second % 60, 3000 + rng.below(8), user,
      rng.below(4), 10 + user, user, target.c_str(), operations[rng.below(7)], target.c_str(), rng.below(40),
      rng.below(100000), extensions[rng.below(6)]);
  return {line, static_cast<std::size_t>(length)};
}
