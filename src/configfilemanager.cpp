#include "configfilemanager.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "exitstatus.h"
#include "journalfollower.h"
#include "occcommand.h"
#include "output.h"
#include "splitstring.h"

configfilemanager::configfilemanager(std::string path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    printErr("File not exits: ", path);
    std::exit(STATUS_CONFIGURATION_ERROR);
  }

  // Every read is echoed, including the empty one that follows a final
  // newline, so the echo shows the file exactly as it was read.
  std::string line;
  do {
    // A path that opens but cannot be read, such as a directory, is no
    // configuration file either.
    if (!std::getline(file, line) && file.bad()) {
      printErr("File not exits: ", path);
      std::exit(STATUS_CONFIGURATION_ERROR);
    }
    printOut(line);
    loadLine(line);
  } while (!file.eof() && !file.fail());

  // Only an occ command that names the container needs its name.
  auto occCommand = configMap.find(OCC_COMMAND_KEY);
  if (occCommandNeedsContainer(occCommand == configMap.end() ? DEFAULT_OCC_COMMAND : occCommand->second) &&
      !configMap.contains(CONTAINER_NAME_KEY)) {
    printErr("The container's name not added");
    std::exit(STATUS_CONFIGURATION_ERROR);
  }
  // Without a unit, journalctl would follow every entry of the journal.
  auto units = configMap.find(JOURNAL_UNITS_KEY);
  if (units != configMap.end() && journalUnitNames(units->second).empty()) {
    printErr("No journal unit in JOURNAL_UNITS");
    std::exit(STATUS_CONFIGURATION_ERROR);
  }
  printOut("Config file loaded successfuly");
}

void configfilemanager::loadLine(const std::string& line) {
  if (line.empty() || line.front() == '#') return;
  auto fields = splitString(line, '=');
  if (fields.size() != 2) {
    printErr("Invalid line: ", line);
    return;
  }
  // emplace keeps the first value of a repeated key.
  configMap.emplace(std::move(fields[0]), std::move(fields[1]));
}

std::string configfilemanager::getValue(const std::string& key) {
  std::lock_guard lock(configMutex);
  return configMap.at(key);
}
