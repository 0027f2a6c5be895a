/*
 * Tests what is known about Samba's audit operations from three sides: reading a release out of
 * smbd's version text, deciding whether a release knows an operation, and wording the complaints
 * about a testparm listing. The fixture helper reduces logged lines to a set of operation names,
 * which are then looked up one by one. The last test joins the parts, since it passes raw version
 * text and share configuration and compares the resulting messages. Fixtures and the shipped
 * example are opened through path macros that must be string literals, because they are joined to
 * the file names at compile time.
 */
#include "auditedoperations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "auditline.h"

namespace {

// The operations of one release's fixture: one line of each that its smbd logged.
std::set<std::string> fixtureOperations(const std::string& release) {
  std::ifstream in(QUILLMERE_FIXTURES_DIR "/smbd-" + release + "-audit-lines.txt");
  EXPECT_TRUE(in.is_open()) << release;
  // A set folds repeated operations together, so its size counts distinct names and not lines.
  std::set<std::string> operations;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t start = 0;
    // The operation is the field after the fourth bar: in "a|b|c|d|mkdirat|ok" start moves through
    // 2, 4, 6 and 8, and the cut yields "mkdirat". A fixture line needs those four bars, because
    // find() returns npos for a missing one and npos + 1 wraps to 0, the start of the line.
    for (int bar = 0; bar < 4; ++bar) start = line.find('|', start) + 1;
    operations.insert(line.substr(start, line.find('|', start) - start));
  }
  return operations;
}

}  // namespace

TEST(AuditedOperations, ReadsTheReleaseThatSmbdNames) {
  struct example {
    std::string text;
    std::optional<sambaRelease> release;
  };
  // Major and minor alone make a release, so patch level and packaging suffix are dropped. The
  // minor is compared as a number, 9 and not a decimal fraction, and a version without one gives
  // nothing.
  for (const auto& [text, release] : std::vector<example>{
           {"Version 4.17.12-Debian\n", sambaRelease{4, 17}},
           {"Version 4.22.11-Debian-4.22.11+dfsg-0+deb13u1\n", sambaRelease{4, 22}},
           {"Version 4.9\n", sambaRelease{4, 9}},
           {"Version 4\n", std::nullopt},
           {"smbd: not found\n", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(sambaReleaseFromVersion(text), release) << text;
  }
}

// Each release's own lines: every operation its smbd logged is one the
// table says that release knows, and the dropped ones are missing from the
// newer release's lines only.
TEST(AuditedOperations, KnowsEveryOperationEachReleaseLogged) {
  for (const auto& [name, release] : std::vector<std::pair<std::string, sambaRelease>>{{"4.17", {4, 17}},
                                                                                        {"4.22", {4, 22}}}) {
    const auto operations = fixtureOperations(name);
    // An empty or nearly empty set would let the loop below pass without proving anything.
    EXPECT_GT(operations.size(), 40u) << name;
    for (const auto& operation : operations)
      EXPECT_TRUE(sambaKnowsAuditOperation(release, operation)) << operation << " logged by " << name;
  }
  EXPECT_TRUE(fixtureOperations("4.17").count("telldir"));
  EXPECT_FALSE(fixtureOperations("4.22").count("telldir"));
  EXPECT_TRUE(fixtureOperations("4.22").count("fstatat"));
}

TEST(AuditedOperations, SaysWhichReleaseDroppedAnOperation) {
  for (const char* name : {"telldir", "seekdir", "fsync"}) {
    EXPECT_TRUE(sambaKnowsAuditOperation({4, 17}, name)) << name;
    EXPECT_FALSE(sambaKnowsAuditOperation({4, 22}, name)) << name;
    // The assertion stops the test here if an entry is missing, so the dereference of telldir's
    // entry below is sound.
    ASSERT_TRUE(findDroppedAuditOperation(name)) << name;
  }
  // goneIn is the first release without the operation: 4.18 still knows telldir and 4.19 does not.
  EXPECT_EQ(findDroppedAuditOperation("telldir")->goneIn, (sambaRelease{4, 19}));
  EXPECT_TRUE(sambaKnowsAuditOperation({4, 18}, "telldir"));
  EXPECT_FALSE(sambaKnowsAuditOperation({4, 19}, "telldir"));
  for (const char* name : {"fsync_send", "fsync_recv", "renameat", "fstatat", "connectpath"}) {
    EXPECT_FALSE(findDroppedAuditOperation(name)) << name;
    EXPECT_TRUE(sambaKnowsAuditOperation({4, 22}, name)) << name;
  }
  // A name absent from the table is unknown even to the older release.
  EXPECT_FALSE(sambaKnowsAuditOperation({4, 17}, "no_such_operation"));
}

TEST(AuditedOperations, NamesEachUnknownOperationInTheSharesLists) {
  // The listing mixes names that must pass with four that must not under 4.22: telldir, seekdir,
  // fsync and typo_op. The words "all" and "none" are not operations and draw no complaint, while
  // "!seekdir" is still checked, under its name without the exclamation mark.
  const std::string testparm =
      "[global]\n\tserver role = standalone server\n\n"
      "[nextcloud]\n\tpath = /srv/nextcloud/data/%U/files\n"
      "\tfull_audit:success = mkdirat renameat telldir pwrite_recv\n"
      "\tfull_audit:failure = none\n\tvfs objects = full_audit\n\n"
      "[projects]\n\tfull_audit:success = all !seekdir\n"
      "\tfull_audit:failure = fsync typo_op\n";
  const std::string on422 = "Version 4.22.11-Debian-4.22.11+dfsg-0+deb13u1";
  const auto problems = unknownAuditOperations(testparm, on422);
  // Problems come in the listing's order, share by share and success before failure here, and the
  // indexes below rely on it.
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0],
            "share [nextcloud]: full_audit:success names telldir, which this smbd (Samba 4.22) does not know "
            "(Samba 4.19 dropped it), so smbd refuses every connection to the share: remove telldir from the list");
  EXPECT_NE(problems[1].find("share [projects]: full_audit:success names seekdir"), std::string::npos);
  // When the exact release of the removal is not given, the message states the range instead: last
  // known in 4.17, gone by 4.22.
  EXPECT_NE(problems[2].find("full_audit:failure names fsync, which this smbd (Samba 4.22) does not know (Samba "
                             "dropped it after 4.17; 4.22 no longer knows it)"),
            std::string::npos);
  EXPECT_NE(problems[3].find("names typo_op, which this smbd (Samba 4.22) does not know, so smbd refuses"),
            std::string::npos);

  // Samba 4.17 knows the dropped ones; a typo stays unknown there too.
  const auto on417 = unknownAuditOperations(testparm, "Version 4.17.12-Debian");
  ASSERT_EQ(on417.size(), 1u);
  EXPECT_NE(on417[0].find("typo_op"), std::string::npos);
  // No release to judge by: nothing is said.
  EXPECT_TRUE(unknownAuditOperations(testparm, "").empty());
  // The shipped example's list is known to both.
  std::ifstream example(QUILLMERE_SOURCE_DIR "/dist/smb.conf.example");
  const std::string text((std::istreambuf_iterator<char>(example)), {});
  // If the example could not be read, text would be empty and the two checks below would pass for
  // nothing.
  ASSERT_NE(text.find("full_audit:success"), std::string::npos);
  EXPECT_TRUE(unknownAuditOperations(text, on422).empty());
  EXPECT_TRUE(unknownAuditOperations(text, "Version 4.17.12-Debian").empty());
}
