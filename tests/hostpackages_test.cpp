#include "hostpackages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport.h"

namespace {

// PATH with only a stand-in apt-cache that answers as apt would: the
// stanza of a package it offers, or nothing and status 100.
class FakeApt {
 public:
  explicit FakeApt(const std::string& offered) {
    char pattern[] = "/tmp/quillmere-apt-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string script = dir_ + "/apt-cache";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for last; do :; done\n"
                          << "case \" " << offered << " \" in *\" $last \"*) echo \"Package: $last\"; exit 0;; esac\n"
                          << "exit 100\n";
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeApt() {
    setenv("PATH", saved_.c_str(), 1);
    std::remove((dir_ + "/apt-cache").c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_, saved_;
};

}  // namespace

TEST(HostPackages, AdvisesDockerCliWhereAptOffersIt) {
  FakeApt apt("docker.io docker-cli");
  EXPECT_TRUE(aptOffers("docker-cli"));
  EXPECT_EQ(packageForMissingProgram("docker"),
            "install the package docker-cli, which holds the docker command: apt-get install docker-cli");
  // Only programs whose package changed its name get a package named.
  EXPECT_EQ(packageForMissingProgram("podman"), std::nullopt);
}

TEST(HostPackages, SaysNothingWhereAptHasNoDockerCli) {
  FakeApt apt("docker.io");
  EXPECT_FALSE(aptOffers("docker-cli"));
  EXPECT_EQ(packageForMissingProgram("docker"), std::nullopt);
}
