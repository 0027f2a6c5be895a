/*
 * Holds the table of configuration keys against everything that has to agree with it: the
 * constants and defaults of the code that reads the keys, the parsers of yes/no and whole number
 * values, the man page source and the usage text. The tests mostly walk configTable(), so a new
 * row is checked without being added here, except in the list of consumed keys. Parsers append to
 * a configProblems that the caller passes in, which is why a fresh one is made wherever the exact
 * warnings matter. The last test covers the command line that picks the configuration file.
 */
#include "configtable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commandline.h"
#include "configfilemanager.h"
#include "gapreconcile.h"
#include "journalfollower.h"
#include "journalwatcher.h"
#include "occcommand.h"
#include "scanscope.h"
#include "scansettings.h"
#include "usermanager.h"

namespace {

// Keeps the table's order and any duplicates: the man page test relies on the first, the check for
// a key listed twice on the second.
std::vector<std::string> tableNames() {
  std::vector<std::string> names;
  for (const auto& key : configTable()) names.emplace_back(key.name);
  return names;
}

TEST(ConfigTable, EveryKeyAConsumerReadsHasItsRowAndEveryRowIsOne) {
  // The names as the rooms that read them spell them: a key without a row
  // would be reported as unknown at every start.
  const std::vector<std::string> consumed = {
      CONTAINER_NAME_KEY, OCC_COMMAND_KEY,      JOURNAL_UNITS_KEY,    USERS_KEY,
      GROUPFOLDER_IDS_KEY, COMPANION_APP_KEY,   DATA_DIRECTORY_KEY,   STATE_FILE_KEY,
      SCAN_CONCURRENCY_KEY, SCAN_RETRY_MAX_SECONDS_KEY, SCAN_TIMEOUT_SECONDS_KEY, QUIET_KEY,
      RECONCILE_EVERYTHING_KEY, SCAN_STOP_GRACE_SECONDS_KEY};
  for (const auto& key : consumed) EXPECT_NE(findConfigKey(key), nullptr) << key;
  const std::vector<std::string> names = tableNames();
  // A set drops duplicates, so the sizes differ as soon as one name occurs twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a key listed twice";
  EXPECT_EQ(findConfigKey("NEXTCLOUD_DATA_DIR"), nullptr);
}

TEST(ConfigTable, TextDefaultsAreTheOnesTheConsumersUse) {
  const configfilemanager empty("");
  EXPECT_EQ(textValue(empty, OCC_COMMAND_KEY), DEFAULT_OCC_COMMAND);
  EXPECT_EQ(textValue(empty, JOURNAL_UNITS_KEY), DEFAULT_JOURNAL_UNITS);
  EXPECT_EQ(textValue(configfilemanager("JOURNAL_UNITS=smbd samba-ad-dc\n"), JOURNAL_UNITS_KEY),
            "smbd samba-ad-dc");
  // A key that is present with nothing after the equals sign gives the empty text; the default is
  // only for a key that is absent.
  EXPECT_EQ(textValue(configfilemanager("JOURNAL_UNITS=\n"), JOURNAL_UNITS_KEY), "");
}

TEST(ConfigTable, DefaultsAreValidValuesOfTheirKind) {
  const configfilemanager empty("");
  for (const auto& key : configTable()) {
    SCOPED_TRACE(std::string(key.name));
    EXPECT_FALSE(key.help.empty());
    EXPECT_EQ(key.help.find('\n'), std::string_view::npos) << "one line of help";
    configProblems problems;
    // Writes the default out as a user would, then expects the same value as from a text without
    // the key, and no warning. A default outside its own row's range or misspelt would show up
    // here.
    const configfilemanager written(std::string(key.name) + "=" + std::string(key.defaultValue) + "\n");
    if (key.kind == configValueKind::yesNo) {
      EXPECT_EQ(yesNoValue(written, key.name, problems), yesNoValue(empty, key.name, problems));
    } else if (key.kind == configValueKind::wholeNumber) {
      EXPECT_EQ(wholeNumberValue(written, key.name, problems), wholeNumberValue(empty, key.name, problems));
      EXPECT_LE(key.minimum, key.maximum);
    }
    // front() on an empty vector is undefined, but gtest evaluates the streamed message only when
    // the check fails, and then there is a warning to show.
    EXPECT_TRUE(problems.warnings.empty()) << problems.warnings.front();
  }
}

TEST(ConfigTable, YesNoIsYesOrNoExactly) {
  struct yesNoCase {
    std::string line;
    bool value;
    std::string warning;
  };
  // An absent key is silently no, while an empty value is invalid and warned about. A trailing
  // space stays part of the value and spoils it, but the carriage return is already gone when the
  // value is parsed, and its warning belongs to the configfilemanager, not to these problems.
  const yesNoCase cases[] = {
      {"", false, ""},
      {"RECONCILE_EVERYTHING=yes\n", true, ""},
      {"RECONCILE_EVERYTHING=no\n", false, ""},
      {"RECONCILE_EVERYTHING=Yes\n", false, "Invalid RECONCILE_EVERYTHING, using no: Yes"},
      {"RECONCILE_EVERYTHING=yes \n", false, "Invalid RECONCILE_EVERYTHING, using no: yes "},
      {"RECONCILE_EVERYTHING=\n", false, "Invalid RECONCILE_EVERYTHING, using no: "},
      {"RECONCILE_EVERYTHING=true\n", false, "Invalid RECONCILE_EVERYTHING, using no: true"},
      {"RECONCILE_EVERYTHING=yes\r\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const configfilemanager config("NEXTCLOUD_CONTAINER_NAME=web\n" + c.line);
    configProblems problems;
    EXPECT_EQ(yesNoValue(config, RECONCILE_EVERYTHING_KEY, problems), c.value);
    EXPECT_TRUE(problems.errors.empty());
    EXPECT_EQ(problems.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning});
  }
}

TEST(ConfigTable, EveryYesNoKeyReadsAlike) {
  // QUIET and NEXTCLOUD_COMPANION_APP are read by other rooms through the
  // same parser: the same words, the same warning.
  for (const char* key : {QUIET_KEY, COMPANION_APP_KEY, RECONCILE_EVERYTHING_KEY}) {
    SCOPED_TRACE(key);
    configProblems problems;
    EXPECT_TRUE(yesNoValue(configfilemanager(std::string(key) + "=yes\n"), key, problems));
    EXPECT_FALSE(yesNoValue(configfilemanager(std::string(key) + "=1\n"), key, problems));
    EXPECT_EQ(problems.warnings, std::vector<std::string>{"Invalid " + std::string(key) + ", using no: 1"});
  }
  configProblems problems;
  // Both loaders add to the same problems, so the one check after them covers the two.
  EXPECT_TRUE(loadWatchSettings(configfilemanager("QUIET=yes\n"), problems).quiet);
  EXPECT_TRUE(loadScanSettings(configfilemanager("NEXTCLOUD_COMPANION_APP=yes\n"), problems).companionApp);
  EXPECT_TRUE(problems.warnings.empty());
}

TEST(ConfigTable, AKeyNotInTheTableIsAFaultOfTheCaller) {
  configProblems problems;
  const configfilemanager config("");
  EXPECT_THROW(yesNoValue(config, "NO_SUCH_KEY", problems), std::logic_error);
  // The row exists here but is of another kind, which must throw just as a missing row does.
  EXPECT_THROW(wholeNumberValue(config, QUIET_KEY, problems), std::logic_error) << "QUIET is yes/no";
}

TEST(ConfigTable, UnknownKeysAreNamedOnceEach) {
  configProblems problems;
  reportUnknownKeys(
      configfilemanager("QUIET=yes\nNEXTCLOUD_DATA_DIR=/srv\nQUIET =2\nNEXTCLOUD_DATA_DIR=/x\nSTATE_FILE=/s\n"),
      problems);
  // Spaces around a key are kept, so "QUIET " is a different key from QUIET and is reported with
  // its space. NEXTCLOUD_DATA_DIR stands in the text twice but is named once, and the order is
  // that of the file.
  EXPECT_EQ(problems.warnings, (std::vector<std::string>{"Unknown key in the configuration: NEXTCLOUD_DATA_DIR",
                                                         "Unknown key in the configuration: QUIET "}));
  EXPECT_TRUE(problems.errors.empty());
}

// The man page's CONFIGURATION section: each ".TP" followed by ".B KEY"
// starts the entry of KEY; the entry runs to the next ".TP", ".PP" or ".SH".
struct manEntry {
  std::string key;
  // Raw roff source of the lines after the ".B" line, each ending in a newline.
  std::string text;
};

std::vector<manEntry> manPageKeyEntries() {
  // If the file cannot be opened, the loop below never runs and the empty list fails the
  // comparison with the table's names.
  std::ifstream file(QUILLMERE_SOURCE_DIR "/doc/quillmere.8.in");
  std::vector<manEntry> entries;
  std::string line, previous;
  bool inSection = false;
  // Points into `entries`, whose elements may move on push_back. That does no harm because the
  // ".TP" line required before a new entry has already set it to null, and it is set again right
  // after the push.
  manEntry* open = nullptr;
  while (std::getline(file, line)) {
    if (line.starts_with(".SH")) inSection = line == ".SH CONFIGURATION";
    if (line.starts_with(".SH") || line.starts_with(".TP") || line == ".PP") open = nullptr;
    // Only a ".B" directly after ".TP" starts an entry; any other one is bold text inside the open
    // entry and is added to it. The lines ".TP", ".B QUIET", "words" give the key QUIET with the
    // text "words\n".
    if (inSection && previous == ".TP" && line.starts_with(".B ")) {
      entries.push_back({line.substr(3), {}});
      open = &entries.back();
    } else if (open != nullptr) {
      open->text += line + "\n";
    }
    previous = line;
  }
  return entries;
}

// Roff's escapes undone where a default holds them: "\-" is "-".
std::string plain(std::string text) {
  // Erasing one character at the match removes the backslash and leaves the hyphen, so
  // "samba\-ad\-dc" becomes "samba-ad-dc" after two rounds.
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(ConfigTable, TheManPageDescribesEveryKeyInTheTablesOrderWithItsDefault) {
  const std::vector<manEntry> entries = manPageKeyEntries();
  std::vector<std::string> described;
  for (const auto& entry : entries) described.push_back(entry.key);
  // This has to be an ASSERT: the loop below pairs entry i with row i, which holds only when both
  // lists are equal.
  ASSERT_EQ(described, tableNames()) << "doc/quillmere.8.in's CONFIGURATION entries, one per row, in order";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const configKey& key = configTable()[i];
    // An empty default would be found in any text, so the search would prove nothing.
    if (key.defaultValue.empty()) continue;
    SCOPED_TRACE(std::string(key.name));
    EXPECT_NE(plain(entries[i].text).find(key.defaultValue), std::string::npos) << "its default";
    if (key.kind == configValueKind::wholeNumber) {
      const std::string range = std::to_string(key.minimum) + " to " + std::to_string(key.maximum);
      EXPECT_NE(entries[i].text.find(range), std::string::npos) << "its range " << range;
    }
  }
}

TEST(ConfigTable, HelpListsEveryKeyWithItsLineOfHelp) {
  const std::string& usage = usageText();
  for (const auto& key : configTable()) {
    SCOPED_TRACE(std::string(key.name));
    // Name and help are searched as one string, so the help must stand on the very next line,
    // indented by six spaces.
    EXPECT_NE(usage.find("  " + std::string(key.name) + "\n      " + std::string(key.help)), std::string::npos);
  }
}

TEST(CommandLine, ConfigFileComesFromTheCommandLineOrTheDefault) {
  struct commandLineCase {
    std::vector<const char*> arguments;
    commandLineMode mode;
    std::string path;
  };
  // The option --config comes before --check, and the reverse order is misuse. After "--config="
  // whatever follows is the path, even "--check", but an empty path is refused in both spellings.
  const commandLineCase cases[] = {
      {{"quillmere"}, commandLineMode::serve, "./quillmere.config"},
      {{"quillmere", "--check"}, commandLineMode::check, "./quillmere.config"},
      {{"quillmere", "--config", "/etc/q.config"}, commandLineMode::serve, "/etc/q.config"},
      {{"quillmere", "--config", "/etc/q.config", "--check"}, commandLineMode::check, "/etc/q.config"},
      {{"quillmere", "--config=/etc/q.config", "--check"}, commandLineMode::check, "/etc/q.config"},
      {{"quillmere", "--config=--check"}, commandLineMode::serve, "--check"},
      {{"quillmere", "--config"}, commandLineMode::misuse, ""},
      {{"quillmere", "--config="}, commandLineMode::misuse, ""},
      {{"quillmere", "--config", ""}, commandLineMode::misuse, ""},
      {{"quillmere", "--check", "--config", "/etc/q.config"}, commandLineMode::misuse, ""},
      {{"quillmere", "--config", "a", "--check", "x"}, commandLineMode::misuse, ""},
      {{"quillmere", "--configs", "a"}, commandLineMode::misuse, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* argument : c.arguments) shown += std::string(argument) + " ";
    SCOPED_TRACE(shown);
    const int argc = static_cast<int>(c.arguments.size());
    // Unlike main's argv, this array has no null pointer after its last element, so the parser
    // must stop by argc.
    EXPECT_EQ(parseCommandLine(argc, c.arguments.data()), c.mode);
    // For misuse no path is asked for, and the empty path in those rows is not compared.
    if (c.mode != commandLineMode::misuse) {
      EXPECT_EQ(configFilePath(argc, c.arguments.data()), c.path);
    }
  }
}

}  // namespace
