/*
 * Turns renames and a scan scope into one-line JSON requests, and reads the JSON lines that come
 * back. On the way out, renameOfJournalLine() picks the renames out of journal lines through
 * pathInFiles(), and companionRequestLine() writes them with the scope, passing names and paths
 * through appendJsonString(). On the way in, findCompanionAnswer() tries parseCompanionAnswer() on
 * the line and then on its later parts, and each try runs a fresh answerReader from front to back.
 * Failure is an empty optional in both directions, never a partial request or answer. No state
 * outlives a call.
 */
#include "companionprotocol.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "jsonvalue.h"
#include "scantarget.h"

namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates): PHP's json_decode
// refuses anything else, and the whole request with it.
bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence's length; 0 marks a byte that can't start one,
    // such as a stray continuation byte. The size check that follows keeps the loop over the
    // continuation bytes inside the text.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead byte's payload bits: for length 3 the mask is 0x7F >> 3 = 0x0F, for length 2
    // it is 0x1F.
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, the smallest code that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Appends `text` as a quoted JSON string. The check comes before the first append, so on false
// `out` is unchanged. Bytes from 0x80 on are copied as they are, since JSON may carry UTF-8
// directly.
bool appendJsonString(std::string& out, std::string_view text) {
  if (!isUtf8(text)) return false;
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
  return true;
}

// A reader of just enough JSON for the app's answers: it walks any value and
// keeps the top-level members quillmere reads.
class answerReader {
 public:
  // Keeps only a view: the text must outlive the reader. The answer it returns owns its strings.
  explicit answerReader(std::string_view text) : text_(text) {}

  std::optional<companionAnswer> read() {
    companionAnswer answer;
    bool haveId = false;
    bool haveOutcome = false;
    skipSpace();
    if (!take('{')) return std::nullopt;
    skipSpace();
    if (!take('}')) {
      do {
        skipSpace();
        std::string key;
        if (!readString(key)) return std::nullopt;
        skipSpace();
        if (!take(':')) return std::nullopt;
        skipSpace();
        if (key == "id") {
          // null: the app could not read the request's line.
          if (text_.substr(at_, 4) == "null") {
            // The id stays 0 here. Only the four letters are matched, but anything longer, such as
            // "nullx", fails at the "," or "}" expected next.
            at_ += 4;
            answer.requestUnread = true;
          } else if (!readUnsigned(answer.id)) {
            return std::nullopt;
          }
          haveId = true;
        } else if (key == "outcome") {
          if (!readString(answer.outcome)) return std::nullopt;
          haveOutcome = true;
        } else if (key == "reason") {
          if (!readString(answer.reason)) return std::nullopt;
        } else if (key == "applied" || key == "fellBack") {
          // Only the number of elements is kept, not their content: [{"from":"a"},{"from":"b"}]
          // gives 2. A value that is neither an array nor an object gives 0.
          std::size_t count = 0;
          if (!skipValue(0, &count)) return std::nullopt;
          (key == "applied" ? answer.applied : answer.fellBack) = count;
        } else if (key == "memoryBytes") {
          if (!readUnsigned(answer.memoryBytes)) return std::nullopt;
        } else if (!skipValue(0, nullptr)) {
          return std::nullopt;
        }
        skipSpace();
      } while (take(','));
      // A trailing comma never gets here: the loop goes round again and readString() fails on the
      // "}".
      if (!take('}')) return std::nullopt;
    }
    skipSpace();
    // Text left after the closing brace refuses the whole line, and so does a missing id or
    // outcome; the other members keep their defaults when absent.
    if (at_ != text_.size() || !haveId || !haveOutcome) return std::nullopt;
    return answer;
  }

 private:
  // Bounds skipValue()'s recursion, and with it the stack that a deeply nested line can use.
  static constexpr int MAX_DEPTH = 32;

  // Moves on only when the character matches, so a caller can try one character and then another
  // at the same place.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // strchr() also finds the terminating NUL of its list, so a NUL in the text needs its own test,
  // here and in the other strchr() loops.
  void skipSpace() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
  }
  bool readUnsigned(std::uint64_t& value) {
    const char* begin = text_.data() + at_;
    const char* end = text_.data() + text_.size();
    // For an unsigned type from_chars() accepts no sign, and a number too large for 64 bits is an
    // error, so "-1" and an overflow are both refused.
    const auto [next, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || next == begin) return false;
    // JSON's own form only: no leading zero.
    if (*begin == '0' && next - begin > 1) return false;
    at_ += static_cast<std::size_t>(next - begin);
    // Refuses "12.5" and "1e3" instead of reading them as 12 and 1.
    return at_ == text_.size() || std::strchr(".eE", text_[at_]) == nullptr || text_[at_] == '\0';
  }
  bool readHex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      // Setting bit 0x20 lowers a letter's case, so "F" and "f" both give 15; "00e9" adds up to
      // 233.
      code = code * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  }
  // Decodes a string into `out`, which is overwritten. Fails on a missing opening quote, a raw
  // control character, an unknown escape, or a text that ends before the closing quote, as a line
  // cut short does.
  bool readString(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"': case '\\': case '/': out += escaped; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!readHex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && at_ + 1 < text_.size() && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
            at_ += 2;
            std::uint32_t low = 0;
            if (!readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A half standing alone has no UTF-8 form, so the replacement character takes its
            // place and the rest of the answer stays readable.
            code = 0xFFFD;
          }
          appendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Walks one value; with `count`, counts an array's elements.
  bool skipValue(int depth, std::size_t* count) {
    if (depth > MAX_DEPTH || at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      // Reading the string properly keeps brackets, commas and escaped quotes inside it from being
      // taken for structure.
      std::string ignored;
      return readString(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      skipSpace();
      if (take(close)) return true;
      do {
        skipSpace();
        if (c == '{') {
          std::string ignored;
          if (!readString(ignored)) return false;
          skipSpace();
          if (!take(':')) return false;
          skipSpace();
        }
        // Inner values get no counter, so [[1,2],3] counts 2, not 4.
        if (!skipValue(depth + 1, nullptr)) return false;
        if (count != nullptr) ++*count;
        skipSpace();
      } while (take(','));
      return take(close);
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    // Takes any run of number characters without checking its grammar, as the value is dropped; an
    // empty run means that no value starts here.
    const std::size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> pathInFiles(std::string_view path, std::string_view filesDirectory) {
  // The length test comes first, so the index after it is in range, and it leaves at least one
  // character after the slash. Below "/d/alice/files", "/d/alice/files/x" gives "x", while
  // "/d/alice/files2/x" fails on the slash.
  if (path.size() <= filesDirectory.size() + 1 || path.substr(0, filesDirectory.size()) != filesDirectory ||
      path[filesDirectory.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(filesDirectory.size() + 1));
}

std::optional<companionRename> renameOfJournalLine(std::string_view line, std::string_view target,
                                                   std::string_view dataDirectory) {
  if (dataDirectory.empty()) return std::nullopt;
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  // Splits at every "|" and keeps empty fields, so the positions stay fixed: seven bars make the
  // eight fields asked for below.
  for (std::size_t at = 0;;) {
    const auto bar = line.find('|', at);
    fields.push_back(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  // A "|" in either name would make more fields, and no way to tell where
  // one path ends: such a line is left to the scan.
  if (fields.size() != 8 || fields[3] != target || fields[4] != "renameat" || fields[5] != "ok") return std::nullopt;
  const std::string files = std::string(dataDirectory) + "/" + std::string(target) + "/files";
  // Both ends must lie in this target's files: a move into or out of them, or to another user,
  // gives no rename.
  auto from = pathInFiles(fields[6], files);
  auto to = pathInFiles(fields[7], files);
  if (!from || !to) return std::nullopt;
  for (const std::string* path : {&*from, &*to}) {
    for (std::size_t at = 0;;) {
      const auto slash = path->find('/', at);
      const std::string_view component =
          std::string_view(*path).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      // An empty component comes from "a//b" or a trailing slash.
      if (component.empty() || component == "." || component == "..") return std::nullopt;
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  return companionRename{std::move(*from), std::move(*to)};
}

std::optional<std::string> companionRequestLine(std::uint64_t id, const std::string& target,
                                                const std::vector<companionRename>& renames,
                                                const scanScope& scope, bool scanOnlyIfOneFallsBack,
                                                bool mayWait) {
  // Every piece of text is encoded here, the target as a JSON string too,
  // so that no name can make the line something other than JSON.
  std::string line = "{\"id\":" + std::to_string(id) + ",";
  // An empty id means that the target is a user, here and in the choices below.
  const std::string_view folderId = groupFolderId(target);
  line += folderId.empty() ? "\"user\":" : "\"groupfolder\":";
  if (!appendJsonString(line, folderId.empty() ? std::string_view(target) : folderId)) return std::nullopt;
  line += ",\"renames\":[";
  for (std::size_t i = 0; i < renames.size(); ++i) {
    line += i == 0 ? "{\"from\":" : ",{\"from\":";
    if (!appendJsonString(line, renames[i].from)) return std::nullopt;
    line += ",\"to\":";
    if (!appendJsonString(line, renames[i].to)) return std::nullopt;
    line += '}';
  }
  line += "],\"scope\":";
  const std::string files = "/" + target + "/files";
  // A group folder stays whole: the app scans a folder's own storage, which,
  // scoped, would leave the folder's root etag as it was.
  std::string folder = folderId.empty() && scope.isPathOf(target) ? scope.nextcloudPath() : std::string();
  // The app scans folders: one entry is covered by its folder's own entries.
  const bool shallow = scope.isShallow() || scope.isEntry();
  // "/alice/files/Docs/a.txt" becomes "/alice/files/Docs". The size test keeps the cut from going
  // above the files folder.
  if (scope.isEntry() && folder.size() > files.size()) folder.resize(folder.rfind('/'));
  // The character after the prefix must be a slash, so "/alice/files_x" falls through to a whole
  // scan. The files folder itself passes and is sent as an empty relative path.
  if (!folder.empty() && folder.compare(0, files.size(), files) == 0 &&
      (folder.size() == files.size() || folder[files.size()] == '/')) {
    line += "{\"folder\":";
    const std::string relative = folder.size() == files.size() ? std::string() : folder.substr(files.size() + 1);
    if (!appendJsonString(line, relative)) return std::nullopt;
    line += shallow ? ",\"shallow\":true}" : ",\"shallow\":false}";
  } else {
    line += "{\"whole\":true}";
  }
  // Both flags are left out of the line when false.
  if (scanOnlyIfOneFallsBack) line += ",\"scan\":\"ifFellBack\"";
  if (mayWait) line += ",\"mayWait\":true";
  line += "}\n";
  return line;
}

std::optional<companionAnswer> parseCompanionAnswer(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return answerReader(line).read();
}

std::optional<foundCompanionAnswer> findCompanionAnswer(std::string_view line) {
  if (auto answer = parseCompanionAnswer(line)) return foundCompanionAnswer{0, std::move(*answer)};
  // The app writes "id" first: only there can an answer start after
  // something PHP printed without a newline.
  static constexpr std::string_view START = "{\"id\":";
  // Starts at 1 because the whole line was tried above. In `Warning: x{"id":7,"outcome":"failed"}`
  // the answer is found at 10. Each candidate must parse through to the line's end, so one that
  // fails only moves the search on to the next.
  for (std::size_t at = line.find(START, 1); at != std::string_view::npos; at = line.find(START, at + 1)) {
    if (auto answer = parseCompanionAnswer(line.substr(at))) return foundCompanionAnswer{at, std::move(*answer)};
  }
  return std::nullopt;
}
