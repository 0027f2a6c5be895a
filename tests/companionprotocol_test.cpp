// The lines exchanged with the companion app's occ quillmere:apply: the
// requests quillmere writes must be JSON the app reads as meant (paths with
// quotes, backslashes and control characters included, or no request at
// all), and its answers must be read back, whatever else PHP prints.

#include "companionprotocol.h"

#include <gtest/gtest.h>

namespace {

// The data directory for these tests; a target's files lie under it as "<DATA>/<target>/files".
const std::string DATA = "/srv/nextcloud/data";

// Wraps an operation and its fields in a full syslog-style audit line and lets scanScope parse it,
// so the tests use scopes as the journal yields them. The target goes in twice, as the line's
// fourth field and as the argument it is read for; the paths in the operation's fields are the
// caller's to match.
scanScope scopeOf(const std::string& operationAndFields, const std::string& target = "alice") {
  return scanScope::fromJournalLine("Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|" + target + "|" +
                                        operationAndFields,
                                    target, DATA);
}

TEST(CompanionRequest, NamesTheTargetAndKeepsTheRenamesInOrderBeforeTheScope) {
  // Docs/b.txt is where the first rename ends and the second begins, so the pair makes sense in
  // this order only. Sorting or merging the list would change what the request means.
  const std::vector<companionRename> renames = {{"Docs/a.txt", "Docs/b.txt"}, {"Docs/b.txt", "Old/b.txt"}};
  EXPECT_EQ(companionRequestLine(7, "alice", renames, scopeOf("renameat|ok|" + DATA + "/alice/files/Docs/a.txt")),
            "{\"id\":7,\"user\":\"alice\",\"renames\":[{\"from\":\"Docs/a.txt\",\"to\":\"Docs/b.txt\"},"
            "{\"from\":\"Docs/b.txt\",\"to\":\"Old/b.txt\"}],\"scope\":{\"folder\":\"Docs\",\"shallow\":true}}\n");
  // A group folder is sent by its bare id, without the "__groupfolders/" prefix, and an empty
  // rename list is still written as [].
  EXPECT_EQ(companionRequestLine(8, "__groupfolders/12", {}, scanScope::wholeTarget()),
            "{\"id\":8,\"groupfolder\":\"12\",\"renames\":[],\"scope\":{\"whole\":true}}\n");
}

// Keeping the id as a string preserves "01" and a 23-digit id, which a number would alter or
// overflow. The key counts as a group folder only if the prefix stands at the very start and
// nothing but digits, at least one, follows; all the other targets here go out unchanged as user
// names.
TEST(CompanionRequest, TheTargetIsAlwaysAJsonStringAndOnlyGroupFolderKeysAreGroupFolders) {
  const struct {
    const char* target;
    const char* member;
  } cases[] = {
      {"__groupfolders/01", "\"groupfolder\":\"01\""},
      {"__groupfolders/0", "\"groupfolder\":\"0\""},
      {"__groupfolders/99999999999999999999999", "\"groupfolder\":\"99999999999999999999999\""},
      {"team__groupfolders", "\"user\":\"team__groupfolders\""},
      {"x__groupfolder", "\"user\":\"x__groupfolder\""},
      {"__groupfolders/", "\"user\":\"__groupfolders/\""},
      {"__groupfolders/1a", "\"user\":\"__groupfolders/1a\""},
      {"__groupfolders/../1", "\"user\":\"__groupfolders/../1\""},
      {"__groupfolders/-1", "\"user\":\"__groupfolders/-1\""},
  };
  for (const auto& c : cases) {
    const auto line = companionRequestLine(5, c.target, {}, scanScope::wholeTarget());
    ASSERT_TRUE(line.has_value()) << c.target;
    EXPECT_EQ(*line, std::string("{\"id\":5,") + c.member + ",\"renames\":[],\"scope\":{\"whole\":true}}\n");
  }
}

TEST(CompanionRequest, ARequestOfRenamesOnlyAsksForAScanOnlyIfOneFallsBack) {
  const auto line = companionRequestLine(3, "bob", {{"a", "b"}}, scanScope::wholeTarget(), true);
  ASSERT_TRUE(line.has_value());
  // The expected tail is 22 characters long, newline included; a change to the text must change
  // the number too. The 17 further down works the same way.
  EXPECT_EQ(line->substr(line->size() - 22), ",\"scan\":\"ifFellBack\"}\n");
  // Without the fifth argument the request has no such member, so the scan is not made
  // conditional.
  EXPECT_EQ(companionRequestLine(3, "bob", {{"a", "b"}}, scanScope::wholeTarget())->find("ifFellBack"),
            std::string::npos);
  const auto mayWait = companionRequestLine(4, "bob", {}, scanScope::wholeTarget(), false, true);
  ASSERT_TRUE(mayWait.has_value());
  EXPECT_EQ(mayWait->substr(mayWait->size() - 17), ",\"mayWait\":true}\n");
}

// A rename needs exactly two usable paths. An extra bar leaves it unclear where the first path
// ends, so the line is refused and not guessed at. Also refused are a path in another target's
// files, the files folder itself as an end, and paths with ".." or an empty component, since
// neither is in plain relative form.
TEST(CompanionRename, OnlyASuccessfulRenameatWithBothPathsInTheTargetsFilesIsARename) {
  const std::string files = DATA + "/alice/files";
  const std::string prefix = "Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|alice|";
  struct lineCase {
    std::string line;
    std::optional<companionRename> expected;
  } cases[] = {
      {prefix + "renameat|ok|" + files + "/Docs/a.txt|" + files + "/Old/b.txt\n", companionRename{"Docs/a.txt", "Old/b.txt"}},
      // The message alone, as the export path gives it.
      {"alice|127.0.0.1|pc|alice|renameat|ok|" + files + "/a|" + files + "/b", companionRename{"a", "b"}},
      {prefix + "renameat|ok|" + files + "/a|" + files + "/b\0junk", companionRename{"a", "b"}},
      {prefix + "renameat|fail (No such file or directory)|" + files + "/a|" + files + "/b", std::nullopt},
      {prefix + "unlinkat|ok|" + files + "/a", std::nullopt},
      {prefix + "renameat|ok|" + files + "/a|b|" + files + "/c", std::nullopt},  // a "|" in a name
      {prefix + "renameat|ok|" + files + "/a|" + DATA + "/bob/files/a", std::nullopt},
      {prefix + "renameat|ok|" + files + "/a|" + files, std::nullopt},
      {prefix + "renameat|ok|" + files + "/a|" + files + "/x/../../b", std::nullopt},
      {prefix + "renameat|ok|" + files + "/a|" + files + "/x//b", std::nullopt},
      {"Dec 22 02:10:24 host smbd_audit[3799]: alice|127.0.0.1|pc|bob|renameat|ok|" + files + "/a|" + files + "/b",
       std::nullopt},  // another target's line
  };
  for (const auto& c : cases) EXPECT_EQ(renameOfJournalLine(c.line, "alice", DATA), c.expected) << c.line;
  // The same line is accepted above, so the empty data directory alone makes the difference: there
  // is no base to make the paths relative to.
  EXPECT_FALSE(renameOfJournalLine(cases[0].line, "alice", ""));
  const std::string group = DATA + "/__groupfolders/4/files";
  // Group folders follow the same layout, with "__groupfolders/4" in the place of the user name,
  // so the results are relative to that folder's own files.
  EXPECT_EQ(renameOfJournalLine("u|ip|pc|__groupfolders/4|renameat|ok|" + group + "/x|" + group + "/y/x",
                                "__groupfolders/4", DATA),
            (companionRename{"x", "y/x"}));
}

// Shallow means the folder's own entries without what lies below. A changed or removed entry needs
// just its parent, shallow; a new folder needs itself in full. The move from A/x to A/B/y touches
// both A and A/B, so the scope becomes their common folder A, not shallow. A scope that is empty
// or lies outside the requested target widens to the whole target, so nothing is missed.
TEST(CompanionRequest, ScopesGiveTheFolderRelativeToTheFilesOrTheWholeTarget) {
  struct scopeCase {
    const char* name;
    scanScope scope;
    const char* expected;
  } cases[] = {
      {"the files' root", scopeOf("unlinkat|ok|" + DATA + "/alice/files/Old"), "{\"folder\":\"\",\"shallow\":true}"},
      {"a new folder, with all below", scopeOf("mkdirat|ok|" + DATA + "/alice/files/New"),
       "{\"folder\":\"New\",\"shallow\":false}"},
      {"one file: its folder's own entries", scopeOf("pwrite_send|ok|" + DATA + "/alice/files/Docs/a.txt"),
       "{\"folder\":\"Docs\",\"shallow\":true}"},
      {"a file at the top", scopeOf("pwrite_send|ok|" + DATA + "/alice/files/a.txt"),
       "{\"folder\":\"\",\"shallow\":true}"},
      {"a deep folder, not shallow", scopeOf("renameat|ok|" + DATA + "/alice/files/A/x|" + DATA + "/alice/files/A/B/y"),
       "{\"folder\":\"A\",\"shallow\":false}"},
      {"the whole target", scanScope::wholeTarget(), "{\"whole\":true}"},
      {"nothing gathered", scanScope(), "{\"whole\":true}"},
      {"another user's folder", scopeOf("mkdirat|ok|" + DATA + "/bob/files/Docs/x", "bob"), "{\"whole\":true}"},
  };
  for (const auto& c : cases) {
    const auto line = companionRequestLine(1, "alice", {}, c.scope);
    ASSERT_TRUE(line.has_value()) << c.name;
    // Skips the 8 characters of "scope": and compares to the end of the line; the added brace
    // closes the request object around the scope.
    EXPECT_EQ(line->substr(line->find("\"scope\":") + 8), std::string(c.expected) + "}\n") << c.name;
  }
}

TEST(CompanionRequest, EscapesWhatJsonMustEscapeAndRefusesWhatItCannotCarry) {
  // The input covers a quote, a backslash, a tab and a control byte, which must be escaped, and a
  // two-byte UTF-8 letter, which passes through unescaped.
  const auto line = companionRequestLine(1, "alice", {{"a \"q\"\\b\tc", "d\x01\xc3\xa9"}}, scanScope::wholeTarget());
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("{\"from\":\"a \\\"q\\\"\\\\b\\u0009c\",\"to\":\"d\\u0001\xc3\xa9\"}"), std::string::npos) << *line;
  // The newline ends the request, so one inside it would split it in two; the first newline found
  // must be the last character.
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one line per request";

  // Text that is not valid UTF-8 gives no request at all, whether it stands in either path of a
  // rename or in the target. The byte ff never occurs in UTF-8, c0 af is a two-byte spelling of
  // "/", and ed a0 80 encodes the surrogate U+D800.
  EXPECT_FALSE(companionRequestLine(1, "alice", {{"bad\xff", "b"}}, scanScope::wholeTarget()));
  EXPECT_FALSE(companionRequestLine(1, "alice", {{"a", "\xc0\xaf"}}, scanScope::wholeTarget())) << "overlong";
  EXPECT_FALSE(companionRequestLine(1, "al\xed\xa0\x80", {}, scanScope::wholeTarget())) << "surrogate";
}

TEST(CompanionPath, OnlyPathsBelowTheFilesAreRelative) {
  const std::string files = DATA + "/alice/files";
  EXPECT_EQ(pathInFiles(files + "/Docs/a.txt", files), "Docs/a.txt");
  // The files folder itself has no relative path, with or without a final slash.
  EXPECT_FALSE(pathInFiles(files, files));
  EXPECT_FALSE(pathInFiles(files + "/", files));
  // "filesx" begins with the same characters as "files" but is a sibling folder, so a plain prefix
  // comparison is not enough: a slash must follow.
  EXPECT_FALSE(pathInFiles(files + "x/a", files));
  EXPECT_FALSE(pathInFiles(DATA + "/bob/files/a", files));
}

TEST(CompanionAnswer, ReadsTheAppsAnswer) {
  // An answer as the app on the kit writes it.
  const auto answer = parseCompanionAnswer(
      "{\"id\":12,\"outcome\":\"succeeded\",\"reason\":\"\",\"applied\":[{\"from\":\"s1/in\",\"to\":\"s1/out\"}],"
      "\"fellBack\":[{\"from\":\"s1/in/doc.txt\",\"to\":\"s1/in/report.txt\",\"reason\":\"the target is not on disk\"}],"
      "\"scanned\":{\"folder\":\"s1\",\"shallow\":false},\"folders\":2,\"files\":1,\"new\":0,\"updated\":1,"
      "\"removed\":1,\"errors\":0,\"messages\":[],\"milliseconds\":26,\"memoryBytes\":30264152}\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 12u);
  EXPECT_EQ(answer->outcome, "succeeded");
  // The arrays of renames are reduced to their lengths, so one entry in each gives 1. Members such
  // as "scanned" and "messages" may be present without disturbing the rest.
  EXPECT_EQ(answer->applied, 1u);
  EXPECT_EQ(answer->fellBack, 1u);
  EXPECT_EQ(answer->memoryBytes, 30264152u);

  const auto failed = parseCompanionAnswer(
      "{\"id\":3,\"outcome\":\"failed\",\"reason\":\"Another process is already scanning '\\/alice\\/files\\/x' \\u00e9\","
      "\"applied\":[],\"scanned\":null}");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->reason, "Another process is already scanning '/alice/files/x' \xc3\xa9");
  EXPECT_EQ(failed->applied, 0u);
}

// An answer must be one complete JSON object with a whole, non-negative id and a string outcome.
// Text after the closing brace disqualifies it, as does very deep nesting, even inside a member
// that is otherwise ignored.
TEST(CompanionAnswer, AnythingElseIsNoAnswer) {
  for (const char* line : {
           "",
           "PHP Warning:  something in /var/www/html/lib/base.php on line 3",
           "{\"id\":1,\"outcome\":\"succ",                        // cut short by the worker's death
           "{\"outcome\":\"succeeded\"}",                          // no id
           "{\"id\":01,\"outcome\":\"succeeded\"}",                // not JSON's form of a number
           "{\"id\":nul,\"outcome\":\"succeeded\"}",
           "{\"id\":-1,\"outcome\":\"succeeded\"}",
           "{\"id\":1.5,\"outcome\":\"succeeded\"}",
           "{\"id\":1,\"outcome\":7}",
           "{\"id\":1,\"outcome\":\"succeeded\"} trailing",
           "[1,2]",
           "{\"id\":1,\"outcome\":\"succeeded\",\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
       }) {
    EXPECT_FALSE(parseCompanionAnswer(line).has_value()) << line;
  }
}

TEST(CompanionAnswer, AnIdOfNullAnswersARequestWhoseLineTheAppCouldNotRead) {
  const auto answer = parseCompanionAnswer(
      "{\"id\":null,\"outcome\":\"unscannable\",\"reason\":\"Invalid request: not a JSON object\"}");
  ASSERT_TRUE(answer.has_value());
  // A null id matches no request by number, so this flag tells such an answer apart from an
  // ordinary one. The cut-off word "nul" is refused in the test above.
  EXPECT_TRUE(answer->requestUnread);
  EXPECT_FALSE(parseCompanionAnswer("{\"id\":4,\"outcome\":\"succeeded\"}")->requestUnread);
}

TEST(CompanionAnswer, IsFoundOnItsLineWhateverWasPrintedBeforeIt) {
  const std::string answer = "{\"id\":9,\"outcome\":\"succeeded\",\"reason\":\"\"}";
  const struct {
    // Output without a final newline ends up on the answer's own line. The later cases look like
    // the start of an answer themselves, so the search has to go on after a candidate that fails
    // to parse.
    std::string before;
  } cases[] = {{""}, {"PHP Warning:  fopen(x): Failed in /var/www/html/lib/a.php on line 4"},
               {"{\"id\":"}, {"{\"id\":{\"id\":"}, {"{\"id\":1,\"outc"}};
  for (const auto& c : cases) {
    const auto found = findCompanionAnswer(c.before + answer);
    ASSERT_TRUE(found.has_value()) << c.before;
    // The offset marks where the answer starts and so how much foreign text precedes it: after the
    // six characters {"id": it is 6.
    EXPECT_EQ(found->at, c.before.size()) << c.before;
    EXPECT_EQ(found->answer.id, 9u);
  }
  // A truncated answer is not reported, even though its beginning is recognisable.
  EXPECT_FALSE(findCompanionAnswer("PHP Warning: {\"id\":9,\"outcome\":\"succ"));
  EXPECT_FALSE(findCompanionAnswer("PHP Warning: no answer"));
}

}  // namespace
