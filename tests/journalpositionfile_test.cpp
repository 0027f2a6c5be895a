#include "journalpositionfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fuzzsupport.h"
#include "journalposition.h"
#include "testsupport.h"

namespace {

using outcome = journalPositionRead::outcome;
using namespace std::chrono_literals;

// Holds no newline of its own, so that each case adds the line ending it wants to try.
const std::string CURSOR =
    "s=c0c6b291db88438c9bb2cadaadbb6338;i=1f;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=663325a2c3324;"
    "x=530e6be2f44441f4";

// A file is taken whole or refused whole: one malformed pending line makes the good cursor in
// front of it unusable too. The retry count shows the limit: 1234567890 has ten digits and is
// refused, while nine digits are read back in the next test.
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
      {"a pending target", CURSOR + "\npending 0 alice whole\n", outcome::found},
      {"a pending target without newline", CURSOR + "\npending 2 alice folder deep -", outcome::found},
      {"pending before the cursor", "pending 0 alice whole\n" + CURSOR + "\n", outcome::unusable},
      {"a pending line without scope", CURSOR + "\npending 0 alice\n", outcome::unusable},
      {"an unknown scope", CURSOR + "\npending 0 alice some\n", outcome::unusable},
      {"a retry count that is no number", CURSOR + "\npending x alice whole\n", outcome::unusable},
      {"a retry count too long", CURSOR + "\npending 1234567890 alice whole\n", outcome::unusable},
      {"a raw space in a name", CURSOR + "\npending 0 al ice whole\n", outcome::unusable},
      {"a bad escape", CURSOR + "\npending 0 al%4 whole\n", outcome::unusable},
      {"a lower-case escape", CURSOR + "\npending 0 al%4a whole\n", outcome::unusable},
      {"an empty name", CURSOR + "\npending 0  whole\n", outcome::unusable},
      {"a blank line after the pending ones", CURSOR + "\npending 0 a whole\n\n", outcome::unusable},
      {"a folder without its path", CURSOR + "\npending 0 alice folder deep\n", outcome::unusable},
      {"a folder neither shallow nor deep", CURSOR + "\npending 0 alice folder wide /a\n", outcome::unusable},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file("position"), c.content);
    journalPositionRead read = readJournalPosition(dir.file("position"));
    EXPECT_EQ(read.result, c.result) << c.what;
    // A refused file must not hand out the cursor it began with, or a caller could go on from a
    // position that was never accepted.
    EXPECT_EQ(read.cursor, c.result == outcome::found ? CURSOR : "") << c.what;
    // The problem text is for files that cannot be read. Bad content leaves it empty, even where
    // the result is unusable.
    EXPECT_TRUE(read.problem.empty()) << c.what;
  }
}

TEST(JournalPositionFile, PendingTargetsComeBackAsTheyWereWritten) {
  // Names and folders with every byte the line format must protect.
  std::string everyByte;
  for (int byte = 1; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  const journalState state{
      CURSOR,
      {
          {"__groupfolders/7", scanScope::wholeTarget(), 0},
          {"alice", scanScope::folderOf("alice", "/Docs/Plans 2026", true), 3},
          {"bob", scanScope::folderOf("bob", "", false), 0},
          {"carol%20", scanScope::folderOf("carol%20", "/100%/\xc3\xa9t\xc3\xa9\n\r\t", false), 1},
          {"dave", scanScope::entryOf("dave", "/Docs/a b.txt"), 2},
          {"n\n" + everyByte, scanScope::wholeTarget(), 999999999},
      }};
  const std::string content = formatJournalState(state);
  EXPECT_EQ(content.substr(0, CURSOR.size() + 1), CURSOR + "\n");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 7) << content;
  EXPECT_NE(content.find("\npending 2 dave entry /Docs/a%20b.txt\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\npending 3 alice folder shallow /Docs/Plans%202026\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\npending 0 bob folder deep -\n"), std::string::npos) << content;
  EXPECT_EQ(parseJournalState(content), state);

  TempDir dir;
  std::string error;
  ASSERT_TRUE(writeJournalState(dir.file("state"), state, error)) << error;
  journalPositionRead read = readJournalPosition(dir.file("state"));
  EXPECT_EQ(read.result, outcome::found);
  EXPECT_EQ(read.cursor, CURSOR);
  EXPECT_EQ(read.pending, state.pending);

  // A count past nine digits is written as the most the file holds.
  auto many = parseJournalState(formatJournalState({CURSOR, {{"x", scanScope::wholeTarget(), 4000000000u}}}));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->pending.at(0).retries, 999999999u);
  // Nothing pending: the one cursor line that older files hold.
  EXPECT_EQ(formatJournalState({CURSOR, {}}), CURSOR + "\n");
  // A folder the scope cannot take reads as the whole target, never narrower;
  // a group folder's folder is a folder of its files, like a user's.
  auto odd = parseJournalState(CURSOR + "\npending 0 dave folder deep /a/../b\npending 0 __groupfolders/1 "
                                         "folder deep /x\npending 0 erin entry /a//b\n");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->pending.size(), 3u);
  EXPECT_TRUE(odd->pending[0].scope.isWholeTarget());
  EXPECT_EQ(odd->pending[1].scope, scanScope::folderOf("__groupfolders/1", "/x", false));
  EXPECT_TRUE(odd->pending[2].scope.isWholeTarget());
}

// The head of the journal is a position like a cursor, written as it is and
// read back exactly.
TEST(JournalPositionFile, TheHeadIsAPositionToo) {
  // The text must match to the byte, so a single space behind it makes the file unusable. Pending
  // lines may follow it as they follow a cursor, but a cursor may not, since a file holds one
  // position.
  const std::string head(JOURNAL_HEAD);
  struct {
    std::string content;
    outcome result;
  } cases[] = {
      {head + "\n", outcome::found},
      {head, outcome::found},
      {"From the head\n", outcome::unusable},
      {head + " \n", outcome::unusable},
      {head + "\n" + CURSOR + "\n", outcome::unusable},
      {head + "\npending 0 alice whole\n", outcome::found},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file("position"), c.content);
    journalPositionRead read = readJournalPosition(dir.file("position"));
    EXPECT_EQ(read.result, c.result) << c.content;
    EXPECT_EQ(read.cursor, c.result == outcome::found ? head : "") << c.content;
  }
  TempDir dir;
  std::string error;
  ASSERT_TRUE(writeJournalState(dir.file("position"), journalState{head, {}}, error)) << error;
  EXPECT_EQ(readJournalPosition(dir.file("position")).cursor, head);
}

// The check at start tries the temp file a write begins with, and leaves
// nothing behind.
TEST(JournalPositionFile, CanWriteTriesTheDirectory) {
  TempDir dir;
  std::string error;
  EXPECT_TRUE(canWriteJournalPosition(dir.file("position"), error)) << error;
  // Checked straight after a successful try, before the test puts a file of its own into the
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(canWriteJournalPosition(dir.file("missing/position"), error));
  EXPECT_EQ(error, "No such file or directory");
  // A plain file used as a directory gives another system error than a missing directory, and the
  // caller gets that system message unchanged.
  writeFile(dir.file("file"), "");
  EXPECT_FALSE(canWriteJournalPosition(dir.file("file/position"), error));
  EXPECT_EQ(error, "Not a directory");
  EXPECT_EQ(journalPositionDirectory(dir.file("missing/position")), dir.file("missing"));
  // A bare file name has no directory part, so the directory is the current one and not an empty
  // string.
  EXPECT_EQ(journalPositionDirectory("position"), ".");
}

// Absent covers both a missing file and a missing directory on the way to it. Whatever else stands
// in the way is unusable, with the reason in the problem text, so that a caller can stay silent
// about a first start and still report a real fault.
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
  // The path runs through a plain file. This must not count as absent, although no file can exist
  // there.
  EXPECT_EQ(notADirectory.problem, "Not a directory");
}

// A missing file is silent, as on a first start. An unusable one gives one line that names the
// path, and its wording tells bad content from a failed read.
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
  // The table above holds only paths, so the files can be made after it. The file "good" has to be
  // a plain file for "good/x" to fail with "Not a directory".
  writeFile(dir.file("good"), CURSOR + "\n");
  // The expected message names the path alone: the control bytes and the text of a damaged file
  // must not reach the log.
  writeFile(dir.file("garbage"), "\x01\x02 rm -rf /\n");
  writeFile(dir.file("empty"), "");
  for (const auto& c : cases) {
    CapturedFd err(2);
    std::optional<journalState> state = loadJournalPosition(c.path);
    // The whole captured text is compared, so a second message or a stray line fails the case as
    // well.
    EXPECT_EQ(err.release(), c.stderrText) << c.path;
    EXPECT_EQ(state ? std::optional(state->position) : std::nullopt, c.position) << c.path;
  }
}

TEST(JournalPositionFile, WriteReplacesTheFileAndAStaleTempFileDoesNotMatter) {
  TempDir dir;
  const std::string path = dir.file("position");
  std::string error;
  ASSERT_TRUE(writeJournalState(path, journalState{CURSOR, {}}, error)) << error;
  EXPECT_EQ(readFile(path), CURSOR + "\n");

  // A crash in the middle of the next write leaves its temp file: the old
  // position stands, and the write after it goes through.
  writeFile(path + ".tmp", "s=c0c6b291db88438c9bb2ca");
  // The reader looks at the path itself and not at the temp file beside it, so half a cursor there
  // does no harm.
  EXPECT_EQ(readJournalPosition(path).cursor, CURSOR);
  const std::string newer =
      "s=c0c6b291db88438c9bb2cadaadbb6338;i=20;b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
  ASSERT_TRUE(writeJournalState(path, journalState{newer, {}}, error)) << error;
  EXPECT_EQ(readJournalPosition(path).cursor, newer);
  // The rename moves the temp file to its final name, so a finished write leaves none behind, not
  // even the stale one.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::regular);

  EXPECT_FALSE(writeJournalState(dir.file("no-dir/position"), journalState{CURSOR, {}}, error));
  EXPECT_EQ(error, "No such file or directory");
}

// A clock the test moves by hand.
struct FakeClock {
  journalPositionWriter::clock::time_point now{std::chrono::hours(1000)};
  // The returned function holds a pointer to this object. The clock must outlive the writer and
  // stay where it is, so the tests declare it before the writer.
  std::function<journalPositionWriter::clock::time_point()> function() {
    return [this] { return now; };
  }
};

// Tells a rewritten file from an untouched one when both hold the same text. A path that cannot be
// examined gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Gives cursors that differ in the "i" field alone, so that the tests can tell which position
// reached the file.
std::string cursorNumber(int i) {
  return "s=c0c6b291db88438c9bb2cadaadbb6338;i=" + std::to_string(i) +
         ";b=14342560c2454f9fba4b6a1a469b8f6c;m=0;t=1;x=2";
}

TEST(JournalPositionWriter, WritesWhenThePositionMovedAtMostOnceASecond) {
  TempDir dir;
  const std::string path = dir.file("position");
  FakeClock clock;
  std::string position;
  std::vector<pendingScan> pending;
  // Counts the calls of the callback. The callback captures by reference, so later changes to the
  // position and the pending list are seen the next time the writer asks.
  int asked = 0;
  journalPositionWriter writer(
      path, {},
      [&] {
        ++asked;
        return journalState{position, pending};
      },
      clock.function());

  // Nothing moved: nothing to do, and no wake-up.
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);
  writer.writeIfDue();
  // Without positionMayHaveMoved() the writer does not even ask for the state.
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
  // The wait runs from the last write, not from the move. With that write at T, the calls at
  // T+0.4s and T+0.9s leave the file alone and the one at T+1.0s writes. Position 2 never reaches
  // the file, because the state is asked for when a write is due.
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

  // A move back to the position on file writes nothing: each write renames
  // a new inode into place, and this one stays.
  const auto written = inodeOf(path);
  writer.positionMayHaveMoved();
  // Five seconds are well past the one-second wait, so only the comparison with the file can hold
  // this write back.
  clock.now += 5s;
  writer.writeIfDue();
  EXPECT_EQ(inodeOf(path), written);
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);

  // flush() does not wait for the second.
  position = cursorNumber(4);
  // No positionMayHaveMoved() comes first: flush() asks for the state by itself.
  writer.flush();
  EXPECT_EQ(readFile(path), cursorNumber(4) + "\n");

  // A target still owed a scan changes the file as a move does.
  pending = {{"alice", scanScope::wholeTarget(), 1}};
  // The clock has not moved since the flush above, so this second write falls into the same
  // instant.
  writer.flush();
  EXPECT_EQ(readFile(path), cursorNumber(4) + "\npending 1 alice whole\n");
}

// The file on disk, not only the position, is checked at each due write:
// one deleted, replaced or cut short while the service runs is written
// again, though the position has not moved. From the file found at start
// or from the last one written alike.
TEST(JournalPositionWriter, AFileDeletedOrReplacedIsWrittenAgain) {
  struct {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"deleted", [](const std::string& path) { std::filesystem::remove(path); }},
      {"replaced",
       [](const std::string& path) {
         // Position 1 is exactly as long as position 7, so the size of the file does not give the
         // swap away. Writing under another name and renaming puts a different inode at the path.
         writeFile(path + ".other", cursorNumber(1) + "\n");
         std::filesystem::rename(path + ".other", path);
       }},
      {"cut short in place", [](const std::string& path) { writeFile(path, ""); }},
      {"a directory in its place",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
  };
  for (const auto& c : cases) {
    for (bool foundAtStart : {true, false}) {
      TempDir dir;
      const std::string path = dir.file("position");
      FakeClock clock;
      std::string position = cursorNumber(7);
      // In one round the file is there before the writer and is only compared; in the other the
      // writer makes it. Both must leave the writer able to notice a later change.
      if (foundAtStart) writeFile(path, position + "\n");
      journalPositionWriter writer(
          path, journalState{foundAtStart ? position : "", {}}, [&] { return journalState{position, {}}; },
          clock.function());
      writer.positionMayHaveMoved();
      writer.writeIfDue();
      ASSERT_EQ(readFile(path), position + "\n") << c.what;
      const auto untouched = inodeOf(path);
      // Makes the next write due, so that an unchanged inode shows the comparison at work and not
      // the wait.
      clock.now += 5s;
      writer.positionMayHaveMoved();
      writer.writeIfDue();
      EXPECT_EQ(inodeOf(path), untouched) << c.what << ": an untouched file is not written";

      c.change(path);
      clock.now += 5s;
      CapturedFd err(2);
      writer.positionMayHaveMoved();
      writer.writeIfDue();
      // Noted before anything is repaired, because the branch below removes the directory and the
      // path then holds a plain file again.
      const bool directory = std::filesystem::is_directory(path);
      const std::string stderrText = err.release();
      if (directory) {
        // Not the file's to remove: said, and tried again.
        EXPECT_NE(stderrText.find("State file could not be written: " + path), std::string::npos) << c.what;
        // The failed write stays due without another positionMayHaveMoved().
        EXPECT_NE(writer.nextWriteDue(), std::nullopt) << c.what;
        // This removes a directory only if it is empty, so the failed write must have left nothing
        // inside it.
        std::filesystem::remove(path);
        clock.now += 1s;
        writer.writeIfDue();
      } else {
        EXPECT_EQ(stderrText, "") << c.what;
      }
      EXPECT_EQ(readFile(path), position + "\n") << c.what << (foundAtStart ? ", found at start" : "");
      EXPECT_EQ(writer.nextWriteDue(), std::nullopt) << c.what;
    }
  }
}

// The first start writes the file before the writer exists, and a write's
// identity is taken after its rename: a file replaced or cut short in
// between is not taken for the one written.
TEST(JournalPositionWriter, AFileChangedBeforeItsIdentityIsTakenIsWrittenAgain) {
  for (const std::string other : {"garbage\n", ""}) {
    TempDir dir;
    const std::string path = dir.file("position");
    FakeClock clock;
    const std::string position = cursorNumber(7);
    writeFile(path, position + "\n");
    writeFile(path + ".other", other);
    std::filesystem::rename(path + ".other", path);
    // The writer is told that the position is already on file, while the file holds something
    // else. It has to look at the file rather than take the given state for granted.
    journalPositionWriter writer(path, journalState{position, {}}, [&] { return journalState{position, {}}; },
                                 clock.function());
    writer.flush();
    // The size is printed instead of the content, since the empty case would show nothing.
    EXPECT_EQ(readFile(path), position + "\n") << "replaced by " << other.size() << " bytes";
  }
}

TEST(JournalPositionWriter, AFailedWriteIsReportedOnceAMinuteAndRetried) {
  TempDir dir;
  // The directory "state" is not made until the end, so every write before that fails.
  const std::string path = dir.file("state/position");
  FakeClock clock;
  std::string position = cursorNumber(1);
  journalPositionWriter writer(
      path, {}, [&] { return journalState{position, {}}; }, clock.function());
  const std::string line = "State file could not be written: " + path + ": No such file or directory\n";

  CapturedFd err(2);
  writer.positionMayHaveMoved();
  writer.writeIfDue();
  // Retried every second, even though nothing moves; reported once a minute.
  std::string expected = line;
  // The first failure, at second 0, is reported at once. Of the 130 retries that follow, those at
  // seconds 60 and 120 add a line, which makes three lines in all.
  for (int second = 1; second <= 130; ++second) {
    EXPECT_EQ(writer.nextWriteDue(), clock.now + 1s) << second;
    clock.now += 1s;
    writer.writeIfDue();
    if (second == 60 || second == 120) expected += line;
  }
  position = cursorNumber(2);
  // This flush fails too, at second 130. The last report is only ten seconds old, so no line is
  // added.
  writer.flush();
  EXPECT_EQ(err.release(), expected);

  std::filesystem::create_directory(dir.file("state"));
  clock.now += 1s;
  writer.writeIfDue();
  // The retry writes the newest position, not the one whose write failed first.
  EXPECT_EQ(readFile(path), cursorNumber(2) + "\n");
  EXPECT_EQ(writer.nextWriteDue(), std::nullopt);
}

}  // namespace
