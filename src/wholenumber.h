#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

/// The unsigned decimal number that spans all of `text`: digits only, no
/// sign, no space; nothing for anything else or a number `Number` cannot
/// hold. The one parser of the configuration's numbers, the state file's
/// retry counts, journald's counts and JOURNAL_STREAM's device and inode.
template <typename Number>
std::optional<Number> parseWholeNumber(std::string_view text) {
  Number number{};
  const char* end = text.data() + text.size();
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}
