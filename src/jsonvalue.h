#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct jsonMember;

/// One JSON value as read from a program's output (occ's `--output=json`),
/// for reading, never for writing back. Strings are kept as UTF-8 with their
/// escapes undone; numbers as written.
struct jsonValue {
  enum class kind { null, boolean, number, string, array, object };
  kind what = kind::null;
  bool flag = false;
  /// A string's text, or a number as written.
  std::string text;
  std::vector<jsonValue> items;
  /// An object's members in the order written; a repeated key keeps its first.
  std::vector<jsonMember> members;

  bool isObject() const { return what == kind::object; }
  bool isArray() const { return what == kind::array; }
  bool isString() const { return what == kind::string; }
  /// The member `key` of an object, or nullptr.
  const jsonValue* find(std::string_view key) const;
};

/// A member of an object. A struct of its own, not a std::pair: a pair may
/// not be named with jsonValue while jsonValue is still incomplete, which
/// clang's libstdc++ checks refuse.
struct jsonMember {
  std::string key;
  jsonValue value;
};

/// The JSON values that `text` holds one after another (whitespace, or
/// nothing, between them), or nothing when any of it is not JSON: a bad
/// escape, a lone surrogate, bytes that are not UTF-8 in a string, nesting
/// deeper than MAX_JSON_DEPTH, or a trailing piece.
std::optional<std::vector<jsonValue>> parseJsonValues(std::string_view text);

inline constexpr std::size_t MAX_JSON_DEPTH = 64;

/// Appends the code point `code` (at most U+10FFFF) to `out` as UTF-8, as
/// a JSON string's \u escape is undone.
void appendUtf8(std::string& out, std::uint32_t code);
