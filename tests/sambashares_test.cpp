/*
 * Checks how testparm output is read into shares and what shareFaults says about each of them.
 * parseTestparm turns the text into a sambaSetup, whose parameter lookups fall back to [global];
 * shareFaults then judges one share against the data directory, the known group folder ids and a
 * callback that tells whether a folder exists. Expected messages are matched by fragments, so the
 * rest of their wording may change without breaking a test.
 */
#include "sambashares.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const TESTPARM = R"(# Global parameters
[global]
	full_audit:prefix = %U|%I|%m|%U
	full_audit:success = create_file pwrite_send mkdirat renameat unlinkat
	vfs objects = full_audit

[nextcloud]
	path = /srv/nc/data/%U/files/
	force user = www-data

[old-projects]
	full_audit:prefix = %U|%I|%m|__groupfolders/3
	path = /srv/nc/data/__groupfolders/3

[login]
	full_audit:prefix = %u|%I|%m|%u
	path = /srv/nc/data/%u/files

[forced]
	force user = www-data
	full_audit:prefix = %u|%I|%m|%u
	path = /srv/nc/data/%u/files

[elsewhere]
	path = /srv/other
	vfs objects = acl_xattr
)";

TEST(SambaShares, ParametersFallBackToGlobal) {
  const sambaSetup setup = parseTestparm(TESTPARM);
  // [global] is no share, so the five others take the indexes 0 to 4 in the order of the text, and
  // the next test relies on them. The path loses its trailing slash, and share 4 does not load
  // full_audit because its own vfs objects replaces the global one.
  ASSERT_EQ(setup.shares.size(), 5u);
  EXPECT_EQ(setup.shares[0].name, "nextcloud");
  EXPECT_EQ(setup.path(setup.shares[0]), "/srv/nc/data/%U/files");
  EXPECT_TRUE(setup.loadsFullAudit(setup.shares[0]));
  EXPECT_EQ(setup.parameter(setup.shares[0], "full_audit:prefix"), "%U|%I|%m|%U");
  EXPECT_FALSE(setup.loadsFullAudit(setup.shares[4]));
}

TEST(SambaShares, FaultsOfEachShare) {
  const sambaSetup setup = parseTestparm(TESTPARM);
  // Group folders 1 and 3 are known, and the callback gives the same answer for whatever path it
  // is asked about.
  const auto faultsOf = [&](std::size_t share, bool filesFolderExists) {
    const shareCheckInput input{"/srv/nc/data", std::set<std::string>{"1", "3"},
                                [=](const std::string&) { return filesFolderExists; }};
    return shareFaults(setup, setup.shares[share], input);
  };
  EXPECT_TRUE(faultsOf(0, true).empty());
  // An older group folder app kept the files in __groupfolders/<id> itself.
  EXPECT_TRUE(faultsOf(1, false).empty());
  ASSERT_EQ(faultsOf(1, true).size(), 1u);
  EXPECT_NE(faultsOf(1, true)[0].find("write path = /srv/nc/data/__groupfolders/3/files"), std::string::npos);
  // %u is the login name unless force user makes it www-data.
  EXPECT_TRUE(faultsOf(2, true).empty());
  ASSERT_EQ(faultsOf(3, true).size(), 1u);
  EXPECT_NE(faultsOf(3, true)[0].find("not the login name: write full_audit:prefix = %U|%I|%m|%U"),
            std::string::npos);
  EXPECT_TRUE(faultsOf(4, true).empty()) << "a share outside the data directory is not judged";
}

TEST(SambaShares, AShareAtTheDataDirectoryItselfIsNamed) {
  const sambaSetup setup = parseTestparm(
      "[global]\n\tvfs objects = full_audit\n\tfull_audit:success = all\n[all]\n\tpath = /srv/nc/data/alice\n");
  // The group folder ids are unknown here and the callback is null, so the fault has to be found
  // from the path alone.
  const auto faults = shareFaults(setup, setup.shares[0], {"/srv/nc/data", std::nullopt, nullptr});
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("in no user's <user>/files"), std::string::npos);
  EXPECT_TRUE(isBelowDirectory("/srv/nc/data/x", "/srv/nc/data"));
  // The comparison goes by whole path components: /srv/nc/database begins with the same characters
  // as /srv/nc/data but lies beside it, not below it.
  EXPECT_FALSE(isBelowDirectory("/srv/nc/database", "/srv/nc/data"));
  EXPECT_FALSE(isBelowDirectory("/srv/nc/data", "/srv/nc/data"));
}

TEST(SambaShares, FullAuditMustLogTheOnlyTracesOfAChange) {
  struct successCase {
    std::string success;
    std::string missing;
  };
  // One of create_file, pwrite_send and pwrite_recv is enough as the trace of a write, so
  // pwrite_recv alone passes, and the three are reported together when none is logged. Commas
  // separate names as well as spaces do. An empty string stands for a share without the parameter,
  // as the line is then left out.
  const successCase cases[] = {
      {"create_file pwrite pwrite_send pwrite_recv fntimes mkdirat renameat unlinkat", ""},
      {"all", ""},
      {"pwrite_recv,mkdirat,renameat,unlinkat", ""},
      {"", "renameat unlinkat mkdirat create_file pwrite_send pwrite_recv"},
      {"create_file mkdirat renameat", "unlinkat"},
      {"mkdirat renameat unlinkat close", "create_file pwrite_send pwrite_recv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.success);
    const sambaSetup setup = parseTestparm("[nc]\n\tvfs objects = full_audit\n\tpath = /d/%U/files\n"
                                           "\tfull_audit:prefix = %U|%I|%m|%U\n" +
                                           (c.success.empty() ? "" : "\tfull_audit:success = " + c.success + "\n"));
    const auto faults = shareFaults(setup, setup.shares[0], {"/d", std::nullopt, nullptr});
    if (c.missing.empty()) {
      // The streamed part is evaluated when the check fails, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(faults.empty()) << faults.front();
    } else {
      ASSERT_EQ(faults.size(), 1u);
      // The ", " behind the list proves that it ends there, since the names within it are
      // separated by spaces.
      EXPECT_NE(faults[0].find("full_audit:success does not log " + c.missing + ", "), std::string::npos)
          << faults[0];
    }
  }
}

}  // namespace
