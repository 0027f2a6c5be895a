#include "occcommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "testsupport.h"

namespace {

std::unique_ptr<configfilemanager> loadConfig(const TempDir& dir, const std::string& content) {
  writeFile(dir.file("quillmere.config"), content);
  testing::internal::CaptureStdout();
  auto config = std::make_unique<configfilemanager>(dir.file("quillmere.config"));
  testing::internal::GetCapturedStdout();
  return config;
}

struct PrefixCase {
  std::string name;
  std::string config;
  std::string prefix;
};

TEST(OccCommand, PrefixIsTheConfiguredCommandWithTheContainerInserted) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(occCommandPrefix(*loadConfig(dir, c.config)), c.prefix);
  }
}

TEST(OccCommand, OnlyThePlaceholderNeedsTheContainer) {
  EXPECT_TRUE(occCommandNeedsContainer(DEFAULT_OCC_COMMAND));
  EXPECT_TRUE(occCommandNeedsContainer("kubectl exec -n nc %1% -- php occ"));
  EXPECT_FALSE(occCommandNeedsContainer("nextcloud.occ"));
  EXPECT_FALSE(occCommandNeedsContainer("docker exec %1 occ"));
}

TEST(OccCommandDeathTest, APlaceholderWithoutAContainerFailsTheStart) {
  TempDir dir;
  writeFile(dir.file("quillmere.config"), "NEXTCLOUD_OCC_COMMAND=podman exec -u www-data %1% php occ\n");
  EXPECT_EXIT(configfilemanager{dir.file("quillmere.config")}, testing::ExitedWithCode(1),
              "^The container's name not added\n$");
}

}  // namespace
