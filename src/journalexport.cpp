/*
 * Splits an export stream into entries with a state machine that can pause and resume at any byte.
 * feed() hands the remaining bytes to the parser of the current state, which returns how many it
 * used; a half-read name, length or value waits in members for the next chunk. beginValue() points
 * kept_ at a field of entry_ or at nothing, endEntry() queues the entry for next(), and
 * malformed() switches to resync, which discards input up to an empty line.
 */
#include "journalexport.h"

#include <algorithm>
#include <cstring>


namespace {

bool isFieldNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void journalExportReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t used = 0;
    switch (state_) {
      case state::fieldName:
        used = parseFieldName(bytes);
        break;
      case state::textValue:
        used = parseTextValue(bytes);
        break;
      case state::binaryLength:
        used = parseBinaryLength(bytes);
        break;
      case state::binaryData:
        used = parseBinaryData(bytes);
        break;
      case state::binaryEnd:
        // The byte is used up either way; one that is not a newline is dropped and starts the
        // search for an empty line.
        used = 1;
        if (bytes[0] == '\n') {
          kept_ = nullptr;
          state_ = state::fieldName;
        } else {
          malformed();
        }
        break;
      case state::resync:
        used = parseResync(bytes);
        break;
    }
    bytes.remove_prefix(used);
  }
}

std::optional<journalEntry> journalExportReader::next() {
  if (ready_.empty()) return std::nullopt;
  journalEntry entry = std::move(ready_.front());
  ready_.pop_front();
  return entry;
}

std::size_t journalExportReader::parseFieldName(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      if (name_.empty()) {
        // An empty line ends the entry; blank lines between entries are no entry.
        if (fieldSeen_) endEntry();
        return i + 1;
      }
      state_ = state::binaryLength;
      lengthBytes_ = 0;
      return i + 1;
    }
    if (c == '=' && !name_.empty()) {
      beginValue();
      state_ = state::textValue;
      return i + 1;
    }
    // Set from the first byte of a name, so blank lines between entries queue nothing. A "=" with
    // no name before it also gets here and is malformed, as is a 65th name byte.
    fieldSeen_ = true;
    if (!isFieldNameByte(c) || name_.size() == MAX_FIELD_NAME) {
      malformed();
      return i + 1;
    }
    name_ += c;
  }
  return bytes.size();
}

std::size_t journalExportReader::parseTextValue(std::string_view bytes) {
  const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
  const std::size_t size =
      newline == nullptr ? bytes.size() : static_cast<const char*>(newline) - bytes.data();
  keep(bytes.substr(0, size));
  if (newline == nullptr) return bytes.size();
  kept_ = nullptr;
  state_ = state::fieldName;
  return size + 1;
}

std::size_t journalExportReader::parseBinaryLength(std::string_view bytes) {
  const std::size_t take = std::min(sizeof length_ - lengthBytes_, bytes.size());
  std::memcpy(length_ + lengthBytes_, bytes.data(), take);
  lengthBytes_ += take;
  if (lengthBytes_ < sizeof length_) return take;
  std::uint64_t size = 0;
  // The last byte is the most significant: 05 01 and six zero bytes give first 1, then 1 * 256 + 5
  // = 261.
  for (int i = 7; i >= 0; --i) size = size << 8 | length_[i];
  if (size > MAX_FIELD_SIZE) {
    // No journal holds such a field: this is not a length, and the bytes
    // that follow cannot be trusted up to the next empty line.
    malformed();
    return take;
  }
  beginValue();
  if (kept_ != nullptr && size > MAX_KEPT_FIELD_SIZE) {
    // A real field, too large to keep: its bytes are counted off unread, so
    // the entries after it are read as they are.
    entry_.damaged = true;
    kept_->clear();
    kept_ = nullptr;
  }
  remaining_ = size;
  // An empty value has no data bytes, so its closing newline comes next.
  state_ = remaining_ == 0 ? state::binaryEnd : state::binaryData;
  return take;
}

std::size_t journalExportReader::parseBinaryData(std::string_view bytes) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
  if (kept_ != nullptr) kept_->append(bytes.data(), take);
  remaining_ -= take;
  if (remaining_ == 0) state_ = state::binaryEnd;
  return take;
}

std::size_t journalExportReader::parseResync(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') {
      afterNewline_ = false;
      continue;
    }
    // afterNewline_ outlives the chunk: after "ab\n", a chunk "\ncd" ends the damaged entry at its
    // first byte, and "cd" starts a new name.
    if (afterNewline_) {
      endEntry();
      state_ = state::fieldName;
      return i + 1;
    }
    afterNewline_ = true;
  }
  return bytes.size();
}

void journalExportReader::beginValue() {
  kept_ = nullptr;
  valueSize_ = 0;
  // A field may occur more than once in an entry; like journalctl's own
  // output modes, take the first.
  if (name_ == "__CURSOR" && !cursorSeen_) {
    kept_ = &entry_.cursor;
    cursorSeen_ = true;
  } else if (name_ == "MESSAGE" && !messageSeen_) {
    kept_ = &entry_.message;
    messageSeen_ = true;
  } else if (name_ == "MESSAGE_ID" && !messageIdSeen_) {
    kept_ = &entry_.messageId;
    messageIdSeen_ = true;
  } else if (name_ == "OBJECT_SYSTEMD_UNIT" && !objectUnitSeen_) {
    kept_ = &entry_.objectUnit;
    objectUnitSeen_ = true;
  } else if (name_ == "N_DROPPED" && !droppedSeen_) {
    kept_ = &entry_.dropped;
    droppedSeen_ = true;
  }
  // parseFieldName() knows an empty line by the empty name, so the old name must be gone before
  // the next field.
  name_.clear();
}

void journalExportReader::keep(std::string_view bytes) {
  if (kept_ == nullptr) return;
  // A text value declares no length, so its size is summed over the chunks. Exactly 16 MiB is
  // still kept; one byte more drops the whole value, while the entry's later fields are read as
  // usual.
  valueSize_ += bytes.size();
  if (valueSize_ > MAX_KEPT_FIELD_SIZE) {
    entry_.damaged = true;
    kept_->clear();
    kept_ = nullptr;
    return;
  }
  kept_->append(bytes);
}

void journalExportReader::endEntry() {
  ready_.push_back(std::move(entry_));
  // A fresh entry, so that no old value or damaged flag reaches the next one; the seen flags below
  // restart with it.
  entry_ = journalEntry{};
  name_.clear();
  kept_ = nullptr;
  fieldSeen_ = false;
  cursorSeen_ = false;
  messageSeen_ = false;
  messageIdSeen_ = false;
  objectUnitSeen_ = false;
  droppedSeen_ = false;
}

void journalExportReader::malformed() {
  // A field cut short is not kept in part.
  if (kept_ != nullptr) kept_->clear();
  kept_ = nullptr;
  name_.clear();
  entry_.damaged = true;
  fieldSeen_ = true;
  afterNewline_ = false;
  state_ = state::resync;
}
