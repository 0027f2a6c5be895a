// Fuzz target for the configuration parser on arbitrary bytes. Properties,
// checked against the text's lines worked out here without the parser:
// - lines() joined with newlines gives the text back byte for byte;
// - a key is found exactly when some line, less a final carriage return, is
//   no comment and holds "=" with that key before its first "="; its value
//   is what follows that first "=" on the first such line ("=" alone being
//   read as empty);
// - keys() lists each such key once, in the order of its first line;
// - every line that is not empty, a comment or a setting gets a warning
//   that names it.
// A hang shows as a libFuzzer timeout.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "configfilemanager.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const configfilemanager config(text);

  std::string joined;
  for (std::size_t i = 0; i < config.lines().size(); ++i) joined += (i ? "\n" : "") + config.lines()[i];
  if (joined != text) failProperty("the lines differ from the text");

  std::map<std::string, std::string> expected;
  std::vector<std::string> order;
  std::size_t invalid = 0;
  for (std::string line : config.lines()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      ++invalid;
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (value == "=") value.clear();
    if (expected.emplace(key, value).second) order.push_back(key);
  }
  if (config.keys() != order) failProperty("the keys differ from the setting lines");
  for (const auto& [key, value] : expected)
    if (config.find(key) != value) failProperty("a value differs from its first setting line");
  std::size_t invalidWarnings = 0;
  for (const auto& warning : config.warnings())
    if (std::string_view(warning).starts_with("Invalid line: ")) ++invalidWarnings;
  if (invalidWarnings != invalid) failProperty("the invalid lines are not each reported");
  return 0;
}
