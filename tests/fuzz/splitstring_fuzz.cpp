// Fuzz target for the field splitter. The first byte is the delimiter, the
// rest the text. Properties: no field holds the delimiter, and joining the
// fields with it rebuilds the text, except that one trailing delimiter is
// dropped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "splitstring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto fields = splitString(text, delimiter);

  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].find(delimiter) != std::string::npos) std::abort();
    if (i > 0) joined += delimiter;
    joined += fields[i];
  }
  std::string_view expected = text;
  if (!expected.empty() && expected.back() == delimiter) expected.remove_suffix(1);
  if (joined != expected) std::abort();
  // The empty text, and only it, has no field at all.
  if (fields.empty() != text.empty()) std::abort();
  return 0;
}
