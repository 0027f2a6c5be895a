/*
 * Turns signs of lost journal lines into journalGap values. The recognisers for export entries and
 * for short lines both end in suppressionGap(), so the same unit and count give the same cause
 * text in either form, and merge() compares that text to drop repeats. The two fixed gaps leave
 * dropped at 0, so only causes tells whether there is a gap.
 */
#include "journalgap.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "wholenumber.h"

namespace {

// N_DROPPED, or nothing when it is not a plain decimal count.
std::optional<std::uint64_t> parseCount(std::string_view text) { return parseWholeNumber<std::uint64_t>(text); }

// Without a count the cause says "some" and dropped gets 0, so a sum over gaps may be too low.
journalGap suppressionGap(std::string_view unit, std::optional<std::uint64_t> dropped) {
  journalGap gap;
  std::string cause = "journald suppressed ";
  cause += dropped ? std::to_string(*dropped) : std::string("some");
  cause += " messages from ";
  cause += unit.empty() ? std::string_view("a followed unit") : unit;
  gap.causes.push_back(std::move(cause));
  gap.dropped = dropped.value_or(0);
  return gap;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void journalGap::merge(const journalGap& later) {
  // A repeated cause is listed once but its count is still added: two gaps of 5 from smbd.service
  // give one cause and 10 dropped.
  for (const auto& cause : later.causes)
    if (std::find(causes.begin(), causes.end(), cause) == causes.end()) causes.push_back(cause);
  // Saturates: a count this large says "everything" either way.
  dropped = later.dropped > std::numeric_limits<std::uint64_t>::max() - dropped
                ? std::numeric_limits<std::uint64_t>::max()
                : dropped + later.dropped;
}

std::optional<journalGap> gapFromEntry(const journalEntry& entry) {
  if (entry.messageId != SUPPRESSION_MESSAGE_ID) return std::nullopt;
  // The message id alone proves the suppression, so an unreadable count still makes a gap; the
  // short form rejects one.
  return suppressionGap(entry.objectUnit, parseCount(entry.dropped));
}

std::optional<journalGap> gapFromShortLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // A message's further lines are printed indented under its first one.
  if (line.empty() || line.front() == ' ') return std::nullopt;
  // The sender ends at the first ": ": the date and the host hold none.
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view sender = line.substr(0, colon);
  std::string_view message = line.substr(colon + 2);

  // The leading space demands a whole word: a sender ending in "my-systemd-journald" does not
  // match.
  constexpr std::string_view JOURNALD = " systemd-journald";
  if (sender.ends_with(']')) {
    const std::size_t open = sender.rfind('[');
    // For "systemd-journald[311]", open is 16 and the size 21, which leaves the 3 characters
    // "311".
    if (open == std::string_view::npos || !parseCount(sender.substr(open + 1, sender.size() - open - 2)))
      return std::nullopt;
    sender = sender.substr(0, open);
  }
  if (!sender.ends_with(JOURNALD)) return std::nullopt;

  constexpr std::string_view SUPPRESSED = "Suppressed ";
  constexpr std::string_view FROM = " messages from ";
  if (!startsWith(message, SUPPRESSED)) return std::nullopt;
  message.remove_prefix(SUPPRESSED.size());
  const std::size_t from = message.find(FROM);
  if (from == std::string_view::npos) return std::nullopt;
  auto dropped = parseCount(message.substr(0, from));
  std::string_view unit = message.substr(from + FROM.size());
  // A space after the unit means further text, so the message is not journald's whole one.
  if (!dropped || unit.empty() || unit.find(' ') != std::string_view::npos) return std::nullopt;
  return suppressionGap(unit, dropped);
}

journalGap positionNotFoundGap() {
  journalGap gap;
  gap.causes.push_back("the saved journal position was not found");
  return gap;
}

journalGap unusableStateFileGap() {
  journalGap gap;
  gap.causes.push_back("the state file could not be used at start");
  return gap;
}
