#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journalexport.h"

/// journald's MESSAGE_ID for "Suppressed N messages from UNIT": its rate
/// limit dropped that many of the unit's messages.
inline constexpr std::string_view SUPPRESSION_MESSAGE_ID = "a596d6fe7bfa4994828e72309e95d61e";

/// A stretch of the journal that the watcher cannot have read whole: lines
/// that journald dropped, a saved position the journal no longer holds, a
/// state file that could not be used at start. Whatever a lost line named
/// may need a scan that no line will ask for, so a gap leads to a reconcile
/// (gapReconcile). Gaps found before the dispatcher takes them fold into one.
struct journalGap {
  /// What happened, in words, each once, in the order found; empty for no
  /// gap. For example "journald suppressed 1234 messages from smbd.service".
  std::vector<std::string> causes;
  /// How many lines journald said it dropped, summed over the gaps that said.
  std::uint64_t dropped = 0;

  bool empty() const { return causes.empty(); }
  /// Folds a later gap into this one.
  void merge(const journalGap& later);
};

/// The gap that one export entry shows: journald's suppression entry
/// (MESSAGE_ID SUPPRESSION_MESSAGE_ID), with its OBJECT_SYSTEMD_UNIT and
/// N_DROPPED. A follower of `journalctl -u UNIT` shows such an entry only for
/// UNIT (journalctl matches journald's notes about a unit with it), so any
/// one it shows is about a followed unit. Nothing for any other entry.
std::optional<journalGap> gapFromEntry(const journalEntry& entry);

/// The same for one line of short output, where only the text is left:
/// "DATE HOST systemd-journald[PID]: Suppressed N messages from UNIT" and its
/// newline. The sender must be journald itself and the message this text
/// whole, so that a file name of that text in an audit line is no gap.
std::optional<journalGap> gapFromShortLine(std::string_view line);

/// A saved journal position that the journal no longer holds: what was
/// logged between it and the oldest entry left is lost to the watcher.
journalGap positionNotFoundGap();

/// A state file that could not be used at start: the service starts from
/// the newest entry, and what was logged while it was down is lost to the
/// watcher.
journalGap unusableStateFileGap();
