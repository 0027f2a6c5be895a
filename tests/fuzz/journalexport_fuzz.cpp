// Fuzz target for the export reader. The first byte picks where the input
// is cut in two, the rest is the stream. Properties: the entries do not
// depend on how the stream is cut into chunks; no kept field is over the
// cap; and the entries, written out again as export output, read back as
// the same entries, undamaged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auditline.h"
#include "fuzzsupport.h"
#include "journalexport.h"

namespace {

std::vector<journalEntry> readAll(std::string_view stream, std::size_t cut) {
  journalExportReader reader;
  std::vector<journalEntry> entries;
  reader.feed(stream.substr(0, cut));
  while (auto entry = reader.next()) entries.push_back(std::move(*entry));
  reader.feed(stream.substr(cut));
  while (auto entry = reader.next()) entries.push_back(std::move(*entry));
  return entries;
}

void appendBinary(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += '\n';
  for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<std::uint64_t>(value.size()) >> (8 * i) & 0xff);
  out += value;
  out += '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = stream.empty() ? 0 : data[0] % (stream.size() + 1);

  const auto whole = readAll(stream, stream.size());
  if (readAll(stream, cut) != whole) failProperty("the entries depend on where the stream is cut");

  std::string rewritten;
  std::vector<journalEntry> expected;
  for (const auto& entry : whole) {
    if (entry.cursor.size() > journalExportReader::MAX_KEPT_FIELD_SIZE ||
        entry.message.size() > journalExportReader::MAX_KEPT_FIELD_SIZE)
      failProperty("a kept field is over the cap");
    appendBinary(rewritten, "__CURSOR", entry.cursor);
    appendBinary(rewritten, "MESSAGE", entry.message);
    rewritten += '\n';
    expected.push_back({entry.cursor, entry.message, false});
  }
  if (readAll(rewritten, rewritten.size()) != expected) failProperty("written out again, the entries change");
  // The target rule takes any message.
  for (const auto& entry : whole) (void)targetFromJournalMessage(entry.message);
  return 0;
}
