#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Which of vfs_full_audit's operation names each Samba release knows.
/// Samba 4.17 (Debian 12) knows every name in auditline.cpp's table; later
/// releases dropped a few, and smbd refuses every connection to a share
/// whose full_audit:success or full_audit:failure names an operation it
/// doesn't know (NT_STATUS_UNSUCCESSFUL at the client). Checked against the
/// lines of both releases: tests/fixtures/smbd-4.17-audit-lines.txt and
/// smbd-4.22-audit-lines.txt.

/// A Samba release, as "4.22".
struct sambaRelease {
  int major = 0;
  int minor = 0;
  auto operator<=>(const sambaRelease&) const = default;
};

/// The release in `smbd --version`'s output ("Version 4.22.11-Debian-4.22.11+dfsg-0+deb13u1"),
/// or nothing when it names none.
std::optional<sambaRelease> sambaReleaseFromVersion(std::string_view text);

/// An operation that a release after 4.17 dropped.
struct droppedAuditOperation {
  std::string_view name;
  /// The first release without it, as far as is known for sure.
  sambaRelease goneIn;
  /// How that is known, for the message: "Samba 4.19 dropped it".
  std::string_view dropped;
};

/// The dropped operation of that name, or nothing for one that every
/// release from 4.17 to 4.22 knows (or none knows).
std::optional<droppedAuditOperation> findDroppedAuditOperation(std::string_view name);

/// True when smbd of `release` knows the operation name: it is one of
/// Samba 4.17's, and not dropped by `release`.
bool sambaKnowsAuditOperation(sambaRelease release, std::string_view name);

/// For `quillmere --check`: one line per operation that a full_audit:success
/// or full_audit:failure list in `testparmOutput` (as `testparm -s` prints
/// the shares) names and that this smbd doesn't know (`smbdVersion`: what
/// `smbd --version` prints), with the share and the release that dropped it.
/// Empty when every name is known, or the version names no release.
std::vector<std::string> unknownAuditOperations(std::string_view testparmOutput, std::string_view smbdVersion);
