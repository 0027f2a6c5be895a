#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanscope.h"

/// The lines quillmere and the companion Nextcloud app (nextcloud-app/quillmere,
/// `occ quillmere:apply`) exchange: one JSON request per line on the app's
/// stdin, one JSON answer per request on its stdout, matched by "id". Plain
/// functions on strings, safe from any thread.

/// A rename made on disk, both paths relative to the target's files
/// ("Docs/a.txt"), in the order the journal logged them.
struct companionRename {
  std::string from;
  std::string to;
  bool operator==(const companionRename&) const = default;
};

/// `path` relative to `filesDirectory` (the target's files on disk, without a
/// trailing "/"): the part after filesDirectory + "/". Empty optional when the
/// path does not lie below it (the folder itself included).
std::optional<std::string> pathInFiles(std::string_view path, std::string_view filesDirectory);

/// The rename that one journal line logs for `target`: a successful
/// `renameat` with exactly its old and new path as the fields after the
/// operation's result, both below the target's files F = `dataDirectory` +
/// "/" + target + "/files" and naming no empty, "." or ".." component, given
/// relative to F. Nothing for any other line, and with `dataDirectory` empty
/// (normaliseDataDirectory()): the scan then covers what the line changed, as
/// without the app. `line` is the whole line as journalctl prints it, or an
/// entry's message; a final newline and anything from the first NUL on are
/// left out.
std::optional<companionRename> renameOfJournalLine(std::string_view line, std::string_view target,
                                                   std::string_view dataDirectory);

/// The request line (with its final newline) that asks the app to apply
/// `renames` in order to `target`'s file cache and then scan what `scope`
/// covers: a folder scope of this same user gives its folder relative to the
/// user's files and its shallowness; any other scope the whole target. With
/// `scanOnlyIfOneFallsBack`, the scan runs only when a rename could not be
/// applied. With `mayWait`, the app may hold the request back, answering
/// "failed" with a reason that starts with COMPANION_HELD_BACK, when its scan
/// would likely take a move whose line has not come yet for a delete and an
/// add; the caller retries it shortly without `mayWait`.
/// `target` is quillmere's name: a group folder as scantarget.h says, sent as
/// "groupfolder" with its id as a JSON string, or else a user, sent as
/// "user". Empty optional when the request can't be written: a name or path
/// that is not valid UTF-8 (JSON can't carry it); the caller then runs a
/// plain scan.
std::optional<std::string> companionRequestLine(std::uint64_t id, const std::string& target,
                                                const std::vector<companionRename>& renames,
                                                const scanScope& scope, bool scanOnlyIfOneFallsBack = false,
                                                bool mayWait = false);

/// One answer of the app, as far as quillmere reads it.
struct companionAnswer {
  std::uint64_t id = 0;
  /// The answer says "id":null: the app could not read the request's line
  /// (it was no JSON). It answers the request in flight, which has lost its
  /// text; `id` is 0.
  bool requestUnread = false;
  /// "succeeded", "failed", "unscannable" or "cutShort", as the app wrote it.
  std::string outcome;
  /// occ's message for the outcome; empty on success.
  std::string reason;
  /// How many renames were applied to the cache, and how many were left to the scan.
  std::size_t applied = 0;
  std::size_t fellBack = 0;
  /// The app process's memory in use after the request, 0 when not given.
  std::uint64_t memoryBytes = 0;
};

/// Reads one line of the app's stdout. Empty optional for anything that is not
/// a JSON object with a non-negative integer "id" (or null) in JSON's form and
/// a string "outcome" (PHP's own notices, a line cut short by the process's
/// death): the caller logs it and goes on waiting for the answer.
std::optional<companionAnswer> parseCompanionAnswer(std::string_view line);

/// An answer found at byte `at` of a line.
struct foundCompanionAnswer {
  std::size_t at = 0;
  companionAnswer answer;
};
/// The answer on `line`, the whole line or its end from a `{"id":` on:
/// whatever PHP printed before it without a newline (a warning) is not part
/// of it, and is line.substr(0, at).
std::optional<foundCompanionAnswer> findCompanionAnswer(std::string_view line);

/// The start of the reason the app gives a request it cannot read: the
/// request lost its text on the way, and a plain scan covers it.
inline constexpr std::string_view COMPANION_INVALID_REQUEST = "Invalid request: ";

/// The start of the reason of a request that the app held back (`mayWait`).
inline constexpr std::string_view COMPANION_HELD_BACK = "A rename may be on its way: ";

/// What occ prints on stderr when the app is not installed or not enabled.
inline constexpr const char* COMPANION_NOT_INSTALLED = "There are no commands defined in the \"quillmere\" namespace";
