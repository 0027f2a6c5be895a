/*
 * Reads JSON by recursive descent: one cursor moves forward through the text, and the methods of
 * the reader share it. A value is built in place, with nested arrays and objects read by the same
 * method one level deeper. A failed read at any depth ends the whole parse, and the values already
 * read are thrown away with it.
 */
#include "jsonvalue.h"

#include <cstdint>

namespace {

// Holds a view, so the text must outlive the reader. The cursor is never reset, so a reader serves
// one pass.
class jsonReader {
 public:
  explicit jsonReader(std::string_view text) : text(text) {}

  // Blank text gives an empty list, not a failure. Values need no space between them: "1-2" reads
  // as 1 and then -2.
  std::optional<std::vector<jsonValue>> all() {
    std::vector<jsonValue> values;
    for (skipSpace(); at < text.size(); skipSpace()) {
      jsonValue value;
      if (!read(value, 0)) return std::nullopt;
      values.push_back(std::move(value));
    }
    return values;
  }

 private:
  void skipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }

  bool take(char c) {
    skipSpace();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }

  // Leaves the cursor in place on a mismatch, so words can be tried in turn. Near the end substr
  // yields a shorter piece, which can't match.
  bool word(std::string_view w) {
    if (text.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }

  bool read(jsonValue& value, std::size_t depth) {
    // Bounds the recursion, and so the stack. The outermost value has depth 0; a number inside 64
    // nested arrays would have depth 64 and is refused.
    if (depth >= MAX_JSON_DEPTH) return false;
    skipSpace();
    if (at >= text.size()) return false;
    const char c = text[at];
    if (c == '{') {
      ++at;
      value.what = jsonValue::kind::object;
      if (take('}')) return true;
      // A comma commits to another member, so {"a":1,} fails at the missing key.
      do {
        skipSpace();
        std::string key;
        if (!readString(key) || !take(':')) return false;
        jsonValue member;
        if (!read(member, depth + 1)) return false;
        // A repeated member is still read in full, so bad JSON inside it fails the parse too.
        if (!value.find(key)) value.members.push_back({std::move(key), std::move(member)});
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++at;
      value.what = jsonValue::kind::array;
      if (take(']')) return true;
      do {
        jsonValue item;
        if (!read(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
      } while (take(','));
      return take(']');
    }
    if (c == '"') {
      value.what = jsonValue::kind::string;
      return readString(value.text);
    }
    if (word("true") || word("false")) {
      value.what = jsonValue::kind::boolean;
      value.flag = text[at - 1] == 'e' && text[at - 2] == 'u';  // "true", not "false"
      return true;
    }
    // Nothing to set: the value arrives newly made, and its kind starts as null.
    if (word("null")) return true;
    return readNumber(value);
  }

  // Keeps the digits as text without converting them, so a large number neither overflows nor
  // loses precision. Any other stray character also ends up here and fails for want of a digit.
  bool readNumber(jsonValue& value) {
    const std::size_t start = at;
    if (at < text.size() && text[at] == '-') ++at;
    auto digits = [&] {
      const std::size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      return at > from;
    };
    if (!digits()) return false;
    if (at < text.size() && text[at] == '.' && (++at, !digits())) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!digits()) return false;
    }
    value.what = jsonValue::kind::number;
    value.text = text.substr(start, at - start);
    return true;
  }

  // Each digit shifts the earlier ones up four bits: "00e9" gives 0, 0, 0xE, 0xE9.
  bool hex4(std::uint32_t& code) {
    if (text.size() - at < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text[at++];
      code <<= 4;
      if (h >= '0' && h <= '9') code |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') code |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') code |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The length of the UTF-8 sequence at `at`, or 0 when it is not one.
  std::size_t utf8Length() const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char first = byte(0);
    std::size_t length = first >= 0xF0 && first <= 0xF4 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 && first < 0xE0 ? 2 : 0;
    // Must come before the later bytes are read, as a sequence may be cut off by the end of the
    // text.
    if (length == 0 || text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i)
      if ((byte(i) & 0xC0) != 0x80) return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (first == 0xE0 && byte(1) < 0xA0) return 0;
    if (first == 0xED && byte(1) >= 0xA0) return 0;
    if (first == 0xF0 && byte(1) < 0x90) return 0;
    if (first == 0xF4 && byte(1) >= 0x90) return 0;
    return length;
  }

  // Expects the cursor on the opening quote and leaves it past the closing one; text that ends
  // first is a failure.
  bool readString(std::string& out) {
    if (at >= text.size() || text[at] != '"') return false;
    ++at;
    while (at < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = utf8Length();
        if (length == 0) return false;
        out.append(text.substr(at, length));
        at += length;
        continue;
      }
      ++at;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at >= text.size()) return false;
      const char e = text[at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code;
          if (!hex4(code)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes.
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low;
            if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text;
  std::size_t at = 0;
};

}  // namespace

// The lead byte holds the top bits and each later byte six more: U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The pointer leads into members, so it lasts only while that vector is unchanged.
const jsonValue* jsonValue::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

std::optional<std::vector<jsonValue>> parseJsonValues(std::string_view text) { return jsonReader(text).all(); }
