/*
 * Checks how the occ command that starts a scan is built from the configuration, and which
 * configurations are reported as errors. Each configuration is literal KEY=value text handed to a
 * configfilemanager. occCommandPrefix is judged by the string it returns, occCommandFlaw by the
 * exact phrase it gives for a bad template, and checkOccCommand by the errors it adds to a
 * configProblems. The phrase for a flaw turns up again inside checkOccCommand's message, so
 * rewording one means changing both expectations.
 */
#include "occcommand.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct PrefixCase {
  std::string name;
  std::string config;
  std::string prefix;
};

TEST(OccCommand, PrefixIsTheConfiguredCommandWithTheContainerInserted) {
  // Without NEXTCLOUD_OCC_COMMAND the default template applies. Every %1% is replaced, but in a
  // single pass: the name c%1% goes in once, where a second pass over the result would make it
  // cc%1%. Spaces at either end of a value come through untouched, and the value starts after the
  // first "=" of its line, so memory_limit=512M survives.
  const PrefixCase cases[] = {
      {"default", "NEXTCLOUD_CONTAINER_NAME=web\n", "docker exec --user www-data web /var/www/html/occ"},
      {"all-in-one",
       "NEXTCLOUD_CONTAINER_NAME=nextcloud-aio-nextcloud\n"
       "NEXTCLOUD_OCC_COMMAND=docker exec --user www-data %1% php occ\n",
       "docker exec --user www-data nextcloud-aio-nextcloud php occ"},
      {"placeholder twice", "NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_OCC_COMMAND=%1% %1%\n", "web web"},
      {"a placeholder in the name stays", "NEXTCLOUD_CONTAINER_NAME=c%1%\n",
       "docker exec --user www-data c%1% /var/www/html/occ"},
      {"no placeholder needs no container",
       "NEXTCLOUD_OCC_COMMAND=sudo -u www-data php /var/www/nextcloud/occ\n",
       "sudo -u www-data php /var/www/nextcloud/occ"},
      {"no placeholder ignores the container",
       "NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_OCC_COMMAND=nextcloud.occ\n", "nextcloud.occ"},
      {"kept as written", "NEXTCLOUD_CONTAINER_NAME=web\nNEXTCLOUD_OCC_COMMAND= a  $(b) \n", " a  $(b) "},
      {"a value may hold \"=\"", "NEXTCLOUD_OCC_COMMAND=php -d memory_limit=512M /var/www/nextcloud/occ\n",
       "php -d memory_limit=512M /var/www/nextcloud/occ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occCommandPrefix(configfilemanager(c.config)), c.prefix);
  }
}

// The placeholder is the three characters %1%, so "%1" followed by a space is ordinary text and
// asks for no container.
TEST(OccCommand, OnlyThePlaceholderNeedsTheContainer) {
  EXPECT_TRUE(occCommandNeedsContainer(DEFAULT_OCC_COMMAND));
  EXPECT_TRUE(occCommandNeedsContainer("kubectl exec -n nc %1% -- php occ"));
  EXPECT_FALSE(occCommandNeedsContainer("nextcloud.occ"));
  EXPECT_FALSE(occCommandNeedsContainer("docker exec %1 occ"));
}

TEST(OccCommand, APlaceholderWithoutAContainerIsAnError) {
  // The second configuration is empty, so the default template applies, and that one has the
  // placeholder too. Comparing the whole vector also shows that no complaint about the template is
  // added beside the missing name.
  for (std::string config : {"NEXTCLOUD_OCC_COMMAND=podman exec -u www-data %1% php occ\n", ""}) {
    configProblems problems;
    checkOccCommand(configfilemanager(config), problems);
    EXPECT_EQ(problems.errors, std::vector<std::string>{"The container's name not added"}) << config;
  }
  // A key with nothing after "=" counts as set; the error is for a key that is absent.
  configProblems problems;
  checkOccCommand(configfilemanager("NEXTCLOUD_CONTAINER_NAME=\n"), problems);
  EXPECT_TRUE(problems.errors.empty()) << "an empty name is a name";
}

}  // namespace

namespace {

struct TemplateCase {
  std::string command;
  std::optional<std::string> flaw;
};

// The forms an admin writes, and the forms with which a name from the journal
// would run as shell code or a scan would "succeed" without scanning.
TEST(OccCommand, TheTemplateMustBeOneSimpleCommand) {
  // The scan's arguments are appended to this command, which is why a "#" at the start of a word
  // or a final backslash is refused: the first would turn files:scan into a comment, the second
  // would make the space before it part of the word. Within a word, as in occ#1, the "#" is plain
  // text. Single quotes keep ${OCC} literal, whereas "$(" is refused even in double quotes,
  // because the shell still expands it there.
  const TemplateCase cases[] = {
      {DEFAULT_OCC_COMMAND, std::nullopt},
      {"sudo -u www-data php /var/www/nextcloud/occ", std::nullopt},
      {"php -d memory_limit=512M /var/www/nextcloud/occ", std::nullopt},
      {"docker exec --user www-data 'my nextcloud' php occ", std::nullopt},
      {"sh -c 'exec php occ \"$@\"' sh", std::nullopt},
      {"docker exec \"nc\" php occ#1", std::nullopt},
      {"env A=\\; php occ", std::nullopt},
      {"su -s /bin/sh www-data -c 'php occ", "an unbalanced single quote"},
      {"docker exec \"nc php occ", "an unbalanced double quote"},
      {"php occ #", "a comment outside quotes"},
      {"php occ #files:scan", "a comment outside quotes"},
      {"cd /var/www; php occ", "a \";\" outside quotes"},
      {"true | php occ", "a \"|\" outside quotes"},
      {"php occ &", "a \"&\" outside quotes"},
      {"true && php occ", "a \"&\" outside quotes"},
      {"php `which occ`", "a backtick"},
      {"php $(which occ)", "a \"$(\""},
      {"php \"$(which occ)\"", "a \"$(\""},
      {"php occ \\", "a backslash at its end"},
      {"exec php occ > /tmp/scans", "a \">\" outside quotes"},
      {"php occ 2>/dev/null", "a \">\" outside quotes"},
      {"php occ < /dev/null", "a \"<\" outside quotes"},
      {"php occ <<EOF", "a \"<<\" outside quotes"},
      {"(php occ)", "a \"(\" outside quotes"},
      {"f() php occ", "a \"(\" outside quotes"},
      {"php occ )", "a \")\" outside quotes"},
      {"php ${OCC:-occ}", "a \"${\" outside quotes"},
      {"php ${OCC}", "a \"${\" outside quotes"},
      {"php '${OCC}' 'a > b' '(c)'", std::nullopt},
      {"php \"a > b (c)\" occ", std::nullopt},
      {"php a\\>b occ", std::nullopt},
      {"", "no command"},
      {"   ", "no command"},
  };
  for (const auto& c : cases) EXPECT_EQ(occCommandFlaw(c.command), c.flaw) << c.command;
}

TEST(OccCommand, TheCheckNamesTheKeyTheFlawAndTheCommand) {
  configProblems problems;
  // The default template has no flaw by itself; the ";" comes from the container's name. The check
  // therefore has to look at the command with the name already inserted, and the message quotes it
  // in that form.
  checkOccCommand(configfilemanager("NEXTCLOUD_CONTAINER_NAME=a;b\n"), problems);
  EXPECT_EQ(problems.errors, std::vector<std::string>{"Invalid NEXTCLOUD_OCC_COMMAND, it has a \";\" outside "
                                                      "quotes: docker exec --user www-data a;b /var/www/html/occ"});
  configProblems sound;
  checkOccCommand(configfilemanager("NEXTCLOUD_OCC_COMMAND=php occ\n"), sound);
  EXPECT_TRUE(sound.errors.empty());
}

}  // namespace
