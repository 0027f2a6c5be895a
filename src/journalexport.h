#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

/// One entry of `journalctl -o export` output, with the fields the watcher
/// needs.
struct journalEntry {
  /// `__CURSOR`: where the entry is in the journal. Empty if the entry had none
  /// (journalctl always writes one).
  std::string cursor;
  /// `MESSAGE`, byte for byte: it may hold NUL bytes, newlines and bytes that
  /// are not UTF-8. Empty if the entry had none.
  std::string message;
  /// The entry was malformed, or held a field over MAX_KEPT_FIELD_SIZE: the
  /// fields read whole before the fault are kept, the rest of it is lost.
  bool damaged = false;
  /// `MESSAGE_ID`, `OBJECT_SYSTEMD_UNIT` and `N_DROPPED` as journald wrote
  /// them, each empty if the entry had none: journald's note that it dropped
  /// a unit's messages carries them (journalgap.h).
  std::string messageId = {};
  std::string objectUnit = {};
  std::string dropped = {};

  bool operator==(const journalEntry&) const = default;
};

/// Reads `journalctl -o export` output incrementally, from chunks as a pipe
/// delivers them. Each entry is a run of fields ended by an empty line; a
/// field is either "KEY=value\n", or "KEY\n" followed by the value's length
/// as a little-endian 64-bit number, the value's bytes and "\n".
///
/// Malformed input never stops it: an entry with a bad field name, a length
/// beyond what journald can store or data not followed by "\n" is cut there,
/// handed out as damaged, and reading goes on at the next empty line. Memory
/// stays bounded whatever the input declares: a kept field over
/// MAX_KEPT_FIELD_SIZE is skipped, not stored. One object per stream; not
/// safe for use from two threads at once.
class journalExportReader {
 public:
  /// The largest value kept of a field that journalEntry holds; larger ones are skipped
  /// and mark their entry damaged.
  static constexpr std::uint64_t MAX_KEPT_FIELD_SIZE = 16 * 1024 * 1024;
  /// journald refuses fields over 768 MiB, so a larger length is no field.
  static constexpr std::uint64_t MAX_FIELD_SIZE = 768 * 1024 * 1024;
  /// Journal field names are at most 64 characters.
  static constexpr std::size_t MAX_FIELD_NAME = 64;

  /// Parses `bytes`; the entries that they complete become available to next().
  void feed(std::string_view bytes);
  void feed(const char* data, std::size_t size) { feed(std::string_view(data, size)); }

  /// The oldest complete entry not yet taken, or nothing until more is fed.
  std::optional<journalEntry> next();


 private:
  enum class state { fieldName, textValue, binaryLength, binaryData, binaryEnd, resync };

  std::size_t parseFieldName(std::string_view bytes);
  std::size_t parseTextValue(std::string_view bytes);
  std::size_t parseBinaryLength(std::string_view bytes);
  std::size_t parseBinaryData(std::string_view bytes);
  std::size_t parseResync(std::string_view bytes);
  // Chooses where the value of the field named name_ goes.
  void beginValue();
  // Appends value bytes to the kept field, unless it is over the cap.
  void keep(std::string_view bytes);
  void endEntry();
  void malformed();

  state state_ = state::fieldName;
  std::string name_;
  // The field of entry_ that the current value goes to, or null to drop it.
  std::string* kept_ = nullptr;
  std::uint64_t valueSize_ = 0;
  unsigned char length_[8] = {};
  std::size_t lengthBytes_ = 0;
  std::uint64_t remaining_ = 0;
  bool fieldSeen_ = false;
  bool cursorSeen_ = false;
  bool messageSeen_ = false;
  bool messageIdSeen_ = false;
  bool objectUnitSeen_ = false;
  bool droppedSeen_ = false;
  bool afterNewline_ = false;
  journalEntry entry_;
  std::deque<journalEntry> ready_;
};
