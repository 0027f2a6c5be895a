#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

  EXPECT_EQ(readFile(path), expected);
}

}  // namespace
