#include "journalpositionfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fuzzsupport.h"
#include "testsupport.h"

namespace {

using outcome = journalPositionRead::outcome;
using namespace std::chrono_literals;

const std::string CURSOR =
    "s=c0c6b291db88438c9bb2cadaadbb6338;i=1f;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=663325a2c3324;"
    "x=530e6be2f44441f4";

TEST(JournalPositionFile, ReadsACursorAndNothingElse) {
  struct {
    const char* what;
    std::string content;
    outcome result;
  } cases[] = {
      {"a cursor and a newline", CURSOR + "\n", outcome::found},
      {"a cursor without newline", CURSOR, outcome::found},
      {"empty", "", outcome::unusable},
      {"a newline", "\n", outcome::unusable},
      {"garbage", "garbage\n", outcome::unusable},
      {"two newlines", CURSOR + "\n\n", outcome::unusable},
      {"two cursors", CURSOR + "\n" + CURSOR + "\n", outcome::unusable},
      {"a carriage return", CURSOR + "\r\n", outcome::unusable},
      {"a NUL", CURSOR + std::string(1, '\0'), outcome::unusable},
      {"a cursor and an option", CURSOR + " -f\n", outcome::unusable},
      {"a cursor padded to 5000 bytes", CURSOR + "\n" + std::string(5000, 'x'), outcome::unusable},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file("position"), c.content);
    journalPositionRead read = readJournalPosition(dir.file("position"));
    EXPECT_EQ(read.result, c.result) << c.what;
    EXPECT_EQ(read.cursor, c.result == outcome::found ? CURSOR : "") << c.what;
    EXPECT_TRUE(read.problem.empty()) << c.what;
  }
}

TEST(JournalPositionFile, TellsAMissingFileFromAnUnreadableOne) {
  TempDir dir;
  EXPECT_EQ(readJournalPosition(dir.file("none")).result, outcome::absent);
  EXPECT_EQ(readJournalPosition(dir.file("no-dir/position")).result, outcome::absent);

  std::filesystem::create_directory(dir.file("directory"));
  journalPositionRead directory = readJournalPosition(dir.file("directory"));
  EXPECT_EQ(directory.result, outcome::unusable);
  EXPECT_EQ(directory.problem, "not a regular file");

  // A FIFO would block a plain read until someone writes to it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(readJournalPosition(dir.file("fifo")).result, outcome::unusable);

  writeFile(dir.file("file"), CURSOR);
  journalPositionRead notADirectory = readJournalPosition(dir.file("file") + "/position");
  EXPECT_EQ(notADirectory.result, outcome::unusable);
  EXPECT_EQ(notADirectory.problem, "Not a directory");
}

TEST(JournalPositionFile, LoadSaysOnceWhyItStartsFromNow) {
  TempDir dir;
  struct {
    std::string path;
    std::optional<std::string> position;
    std::string stderrText;
  } cases[] = {
      {dir.file("good"), CURSOR, ""},
      {dir.file("missing"), std::nullopt, ""},
      {dir.file("garbage"), std::nullopt,
       "State file holds no journal position, starting from now; changes made before this start may be "
       "missed: " +
           dir.file("garbage") + "\n"},
      {dir.file("empty"), std::nullopt,
       "State file holds no journal position, starting from now; changes made before this start may be "
       "missed: " +
           dir.file("empty") + "\n"},
      {dir.file("good") + "/x", std::nullopt,
       "State file could not be read, starting from now; changes made before this start may be missed: " +
           dir.file("good") + "/x: Not a directory\n"},
  };
  writeFile(dir.file("good"), CURSOR + "\n");
  writeFile(dir.file("garbage"), "\x01\x02 rm -rf /\n");
  writeFile(dir.file("empty"), "");
  for (const auto& c : cases) {
    CapturedFd err(2);
    std::optional<std::string> position = loadJournalPosition(c.path);
    EXPECT_EQ(err.release(), c.stderrText) << c.path;
    EXPECT_EQ(position, c.position) << c.path;
  }
}

TEST(JournalPositionFile, WriteReplacesTheFileAndAStaleTempFileDoesNotMatter) {
  TempDir dir;
  const std::string path = dir.file("position");
  std::string error;
  ASSERT_TRUE(writeJournalPosition(path, CURSOR, error)) << error;
  EXPECT_EQ(readFile(path), CURSOR + "\n");

  // A crash in the middle of the next write leaves its temp file: the old
  // position stands, and the write after it goes through.
  writeFile(path + ".tmp", "s=c0c6b291db88438c9bb2ca");
  EXPECT_EQ(readJournalPosition(path).cursor, CURSOR);
  const std::string newer =
      "s=c0c6b291db88438c9bb2cadaadbb6338;i=20;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
  ASSERT_TRUE(writeJournalPosition(path, newer, error)) << error;
  EXPECT_EQ(readJournalPosition(path).cursor, newer);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::regular);

  EXPECT_FALSE(writeJournalPosition(dir.file("no-dir/position"), CURSOR, error));
  EXPECT_EQ(error, "No such file or directory");
}

// A clock the test moves by hand.
struct FakeClock {
  journalPositionWriter::clock::time_point now{std::chrono::hours(1000)};
  std::function<journalPositionWriter::clock::time_point()> function() {
    return [this] { return now; };
  }
};

std::string cursorNumber(int i) {
  return "s=c0c6b291db88438c9bb2cadaadbb6338;i=" + std::to_string(i) +
         ";b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
}

TEST(JournalPositionWriter, WritesWhenThePositionMovedAtMostOnceASecond) {
  TempDir dir;
  const std::string path = dir.file("position");
  FakeClock clock;
  std::string position;
  int asked = 0;
  journalPositionWriter writer(
      path, "",
      [&] {
        ++asked;
        return position;
      },
      clock.function());

  // Nothing moved: nothing to do, and no wake-up.
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);
  writer.writeIfDue();
  EXPECT_EQ(asked, 0);

  // No position yet (started at "now", nothing read): nothing written.
  writer.positionMayHaveMoved();
  writer.writeIfDue();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The first position goes out at once.
  position = cursorNumber(1);
  writer.positionMayHaveMoved();
  writer.writeIfDue();
  EXPECT_EQ(readFile(path), cursorNumber(1) + "\n");
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);

  // Moves within the second wait for it to pass; then the newest is written.
  position = cursorNumber(2);
  writer.positionMayHaveMoved();
  EXPECT_EQ(writer.nextWriteDue(), clock.now + 1s);
  clock.now += 400ms;
  writer.writeIfDue();
  position = cursorNumber(3);
  writer.positionMayHaveMoved();
  clock.now += 500ms;
  writer.writeIfDue();
  EXPECT_EQ(readFile(path), cursorNumber(1) + "\n");
  clock.now += 100ms;
  writer.writeIfDue();
  EXPECT_EQ(readFile(path), cursorNumber(3) + "\n");

  // A move back to the position on file writes nothing: the file, removed
  // here, does not come back.
  writer.positionMayHaveMoved();
  clock.now += 5s;
  std::filesystem::remove(path);
  writer.writeIfDue();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);

  // flush() does not wait for the second.
  position = cursorNumber(4);
  writer.flush();
  EXPECT_EQ(readFile(path), cursorNumber(4) + "\n");
  EXPECT_EQ(writer.written(), cursorNumber(4));
}

TEST(JournalPositionWriter, StartsFromThePositionOnFile) {
  TempDir dir;
  const std::string path = dir.file("position");
  writeFile(path, cursorNumber(7) + "\n");
  FakeClock clock;
  std::string position = cursorNumber(7);
  journalPositionWriter writer(
      path, cursorNumber(7), [&] { return position; }, clock.function());
  writer.positionMayHaveMoved();
  std::filesystem::remove(path);
  writer.writeIfDue();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(JournalPositionWriter, AFailedWriteIsReportedOnceAMinuteAndRetried) {
  TempDir dir;
  const std::string path = dir.file("state/position");
  FakeClock clock;
  std::string position = cursorNumber(1);
  journalPositionWriter writer(
      path, "", [&] { return position; }, clock.function());
  const std::string line = "State file could not be written: " + path + ": No such file or directory\n";

  CapturedFd err(2);
  writer.positionMayHaveMoved();
  writer.writeIfDue();
  // Retried every second, even though nothing moves; reported once a minute.
  std::string expected = line;
  for (int second = 1; second <= 130; ++second) {
    EXPECT_EQ(writer.nextWriteDue(), clock.now + 1s) << second;
    clock.now += 1s;
    writer.writeIfDue();
    if (second == 60 || second == 120) expected += line;
  }
  position = cursorNumber(2);
  writer.flush();
  EXPECT_EQ(err.release(), expected);

  std::filesystem::create_directory(dir.file("state"));
  clock.now += 1s;
  writer.writeIfDue();
  EXPECT_EQ(readFile(path), cursorNumber(2) + "\n");
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);
}

}  // namespace
