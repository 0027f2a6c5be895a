#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "testsupport.h"

namespace {

// Short lines are copied into one buffer, longer ones go out as three
// pieces; either way the bytes must be prefix, text and one newline. The
// sizes straddle the 512-byte buffer.
TEST(Output, WriteLineWritesPrefixTextAndNewline) {
  TempDir dir;
  const std::string path = dir.file("out");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);

  std::string expected;
  const std::string prefix = "User find: ";
  for (std::size_t size : {0u, 1u, 499u, 500u, 501u, 502u, 5000u, 100000u}) {
    const std::string text(size, static_cast<char>('a' + size % 26));
    writeLine(fd, prefix, text);
    expected += prefix + text + "\n";
  }
  writeLine(fd, "Config file loaded successfuly");
  expected += "Config file loaded successfuly\n";
  writeLine(fd, std::string(600, 'p'), "t");
  expected += std::string(600, 'p') + "t\n";
  close(fd);
  forgetOutputDescriptor(fd);

  EXPECT_EQ(readFile(path), expected);
}

// The level goes in front, in the same line, whichever way the line is
// written: the sizes straddle the 512-byte buffer.
TEST(Output, WriteLineWithALevelPutsItFirst) {
  TempDir dir;
  const std::string path = dir.file("err");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);

  std::string expected;
  for (std::size_t size : {0u, 490u, 491u, 492u, 5000u}) {
    const std::string text(size, 'x');
    writeLine(fd, "<3>", "Fork failed for: ", text);
    expected += "<3>Fork failed for: " + text + "\n";
  }
  writeLine(fd, "", "Journal stream ended: ", "journalctl");
  expected += "Journal stream ended: journalctl\n";
  close(fd);
  forgetOutputDescriptor(fd);

  EXPECT_EQ(readFile(path), expected);
}

std::string streamName(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) std::abort();
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Only the exact "<device>:<inode>" of the descriptor itself means journald.
TEST(Output, ErrorLevelOnlyWhenJournalStreamNamesTheDescriptor) {
  TempDir dir;
  int fd = open(dir.file("journal").c_str(), O_WRONLY | O_CREAT, 0600);
  int other = open(dir.file("other").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);

  EXPECT_EQ(errorLevelFor(streamName(fd).c_str(), fd), "<3>");
  EXPECT_EQ(errorLevelFor(nullptr, fd), "");
  const std::string notIt[] = {
      streamName(other),  // inherited by a process whose stderr went elsewhere
      device + ":" + std::to_string(status.st_ino + 1),
      std::to_string(status.st_dev + 1) + ":" + inode,
      "",
      ":",
      device,
      device + ":",
      ":" + inode,
      device + ":" + inode + ":",
      device + ":" + inode + "\n",
      " " + device + ":" + inode,
      "+" + device + ":" + inode,
      device + ":-" + inode,
      "0x" + device + ":" + inode,
      "99999999999999999999999:" + inode,
  };
  for (const std::string& value : notIt) EXPECT_EQ(errorLevelFor(value.c_str(), fd), "") << value;
  const std::string fdName = streamName(fd);
  close(fd);
  EXPECT_EQ(errorLevelFor(fdName.c_str(), fd), "") << "a closed descriptor";
  close(other);
}

// The way systemd starts the service: JOURNAL_STREAM in the environment,
// standard error on that stream. A file stands in for journald's socket.
TEST(Output, StandardErrorThatIsTheJournalStreamGetsTheErrorLevel) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  int savedStderr = dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(file, 2), 2);
  ASSERT_EQ(setenv("JOURNAL_STREAM", streamName(file).c_str(), 1), 0);

  writeLine(2, errorLevelFor(std::getenv("JOURNAL_STREAM"), 2), "Journal stream ended: ", "journalctl");

  unsetenv("JOURNAL_STREAM");
  dup2(savedStderr, 2);
  forgetOutputDescriptor(2);
  close(savedStderr);
  close(file);
  EXPECT_EQ(readFile(path), "<3>Journal stream ended: journalctl\n");
}

// Nobody reads the pipe while far more lines arrive than it and the queue
// hold: every call returns, whole lines only come out, in order, and once
// the reader drains (and the loop writes what waits), one line counts those
// dropped. Both sockets and pipes,
// the two kinds of stream the service's output meets (journald, a shell).
TEST(Output, AStalledReaderLosesWholeLinesCountedAndNeverHoldsTheWriter) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    constexpr int TOTAL = 20000;
    const std::string padding(40, '.');
    for (int i = 0; i < TOTAL; ++i) writeLine(fds[1], "line " + std::to_string(i) + " ", padding);

    std::string got;
    auto readUntil = [&](const std::string& end) {
      char buffer[65536];
      while (got.find(end) == std::string::npos) {
        // What the service's loop does when the descriptor polls writable.
        writeWaitingOutput();
        pollfd ready{fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the queued lines never came: " << got.substr(got.size() > 300 ? got.size() - 300 : 0);
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
      }
    };
    readUntil(" output lines dropped\n");
    // Drained: a new line goes through again.
    writeLine(fds[1], "after the stall");
    readUntil("after the stall\n");
    EXPECT_FALSE(outputWaiting());
    close(fds[0]);
    close(fds[1]);
    forgetOutputDescriptor(fds[1]);

    std::istringstream lines(got);
    std::string line;
    long last = -1;
    long received = 0;
    long dropped = -1;
    while (std::getline(lines, line)) {
      if (line == "after the stall") break;
      unsigned long count = 0;
      if (std::sscanf(line.c_str(), "%lu output lines dropped", &count) == 1 &&
          line == std::to_string(count) + " output lines dropped") {
        EXPECT_EQ(dropped, -1) << "one report";
        dropped = static_cast<long>(count);
        continue;
      }
      long number = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "line %ld ", &number), 1) << line;
      ASSERT_EQ(line, "line " + std::to_string(number) + " " + padding) << "a whole line";
      EXPECT_GT(number, last) << "in order";
      last = number;
      ++received;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(received + dropped, TOTAL);
  }
}

// While batched, a turn's lines wait for writeWaitingOutput and then go out
// in one write, in order; a batch that grows past its limit goes out
// without waiting for the turn's end, and turning batching off writes the
// rest.
TEST(Output, BatchedLinesGoOutTogetherAtTheTurnsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto readable = [&] {
    pollfd ready{fds[0], POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  };
  auto readAll = [&] {
    std::string got;
    char buffer[65536];
    while (readable()) {
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  batchOutputLines(true);
  writeLine(fds[1], "User find: ", "alice");
  writeLine(fds[1], "<3>", "Fork failed for: ", "bob");
  EXPECT_FALSE(readable()) << "held until the turn ends";
  EXPECT_TRUE(outputWaiting());
  writeWaitingOutput();
  EXPECT_EQ(readAll(), "User find: alice\n<3>Fork failed for: bob\n");
  EXPECT_FALSE(outputWaiting());

  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(100, '.');
    writeLine(fds[1], line);
    expected += line + "\n";
    if (readable()) break;
  }
  EXPECT_TRUE(readable()) << "a big batch goes out before the turn ends";
  std::string got = readAll();
  writeLine(fds[1], "the last");
  expected += "the last\n";
  batchOutputLines(false);
  got += readAll();
  EXPECT_EQ(got, expected);
  close(fds[0]);
  close(fds[1]);
  forgetOutputDescriptor(fds[1]);
}

}  // namespace
