#include "configfilemanager.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "output.h"
#include "splitstring.h"

configfilemanager::configfilemanager(std::string path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    printErr("File not exits: ", path);
    std::exit(1);
  }

  // Every read is echoed, including the empty one that follows a final
  // newline, so the echo shows the file exactly as it was read.
  std::string line;
  do {
    // A path that opens but cannot be read, such as a directory, is no
    // configuration file either.
    if (!std::getline(file, line) && file.bad()) {
      printErr("File not exits: ", path);
      std::exit(1);
    }
    printOut(line);
    loadLine(line);
  } while (!file.eof() && !file.fail());

  if (!configMap.contains(CONTAINER_NAME_KEY)) {
    printErr("The container's name not added");
    std::exit(1);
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
