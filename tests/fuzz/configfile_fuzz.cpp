// Fuzz target for configuration loading from arbitrary bytes. The input is
// written to a file, followed by a newline and a container line, so that the
// constructor never takes its exit for a missing container name (a container
// line of the input itself comes first and wins); an input whose
// JOURNAL_UNITS names no unit is skipped, as the constructor exits for it. Properties, checked against
// the file's lines:
// - every stored key and value comes from one line that splits at "=" into
//   exactly those two fields, and it is the first such line for that key;
// - every such line's key is stored;
// - standard output echoes the file byte for byte, then the success line;
// - standard error reports each line that is neither empty, a comment nor a
//   setting, in order, and nothing else.
// A hang shows as a libFuzzer timeout.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configfilemanager.h"
#include "fuzzsupport.h"
#include "journalfollower.h"

namespace {

using ConfigMap = std::map<std::string, std::string>;

// The store keeps its map private and offers no way to list it. An explicit
// instantiation may name a private member, and the friend function that the
// instantiated class defines hands the member pointer out, so the test reads
// the map without any change to the class.
ConfigMap configfilemanager::*storedMap();
template <ConfigMap configfilemanager::*Member>
struct StoredMapAccess {
  friend ConfigMap configfilemanager::*storedMap() { return Member; }
};
template struct StoredMapAccess<&configfilemanager::configMap>;

// The key and value of a setting line, worked out from the file format's
// rule without the splitter: one "=" with something after it, or two "=" of
// which the second is the line's last character.
std::optional<std::pair<std::string, std::string>> settingOf(std::string_view line) {
  std::size_t first = line.find('=');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find('=', first + 1);
  std::string_view key = line.substr(0, first);
  if (second == std::string_view::npos) {
    if (first + 1 == line.size()) return std::nullopt;  // "A=": one field
    return std::pair{std::string(key), std::string(line.substr(first + 1))};
  }
  if (second + 1 != line.size()) return std::nullopt;  // three or more fields
  return std::pair{std::string(key), std::string(line.substr(first + 1, second - first - 1))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content =
      std::string(reinterpret_cast<const char*>(data), size) + "\n" + CONTAINER_NAME_KEY + "=fuzz\n";
  const std::string path = scratchDir() + "/quillmere.config";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) failProperty("cannot write the configuration file");
  }

  // The lines as the file format defines them: the text between newlines,
  // including the empty one after the final newline.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(std::string_view(content).substr(start));
      break;
    }
    lines.push_back(std::string_view(content).substr(start, end - start));
    start = end + 1;
  }
  ConfigMap expected;
  std::string expectedErr;
  for (std::string_view line : lines) {
    if (line.empty() || line.front() == '#') continue;
    if (auto setting = settingOf(line))
      expected.insert(std::move(*setting));  // keeps the first value of a key
    else
      expectedErr += "Invalid line: " + std::string(line) + "\n";
  }

  // A JOURNAL_UNITS that names no unit ends the start by design (the unit
  // test checks that); such an input has nothing else to show.
  if (auto units = expected.find(JOURNAL_UNITS_KEY);
      units != expected.end() && journalUnitNames(units->second).empty())
    return 0;

  CapturedFd out(1);
  CapturedFd err(2);
  configfilemanager config(path);
  std::string stderrText = err.release();
  std::string stdoutText = out.release();

  const ConfigMap& stored = config.*storedMap();
  for (const auto& [key, value] : stored) {
    bool fromOneLine = false;
    for (std::string_view line : lines) {
      if (line.empty() || line.front() == '#') continue;
      auto setting = settingOf(line);
      if (setting && setting->first == key) {
        fromOneLine = setting->second == value;
        break;  // the first line with this key decides
      }
    }
    if (!fromOneLine) failProperty("a stored key and value that no first setting line holds");
  }
  if (stored != expected) failProperty("the stored settings differ from the setting lines");
  if (stdoutText != content + "\nConfig file loaded successfuly\n")
    failProperty("the echo differs from the file");
  if (stderrText != expectedErr) failProperty("the error lines differ from the invalid lines");
  return 0;
}
