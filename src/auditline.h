#pragma once

#include <optional>
#include <string>
#include <string_view>

/// What one smbd audit line says: the rules that read a line of
/// vfs_full_audit's output, for the short-output path and the export path
/// alike. Lines are taken as journalctl prints them; nothing here depends on
/// the journal's machinery or on the service's threads.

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
