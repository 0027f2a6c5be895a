#pragma once

#include <optional>
#include <string>

/// Which Debian package brings a program that a configured command needs,
/// where the package's name changed between releases: on Debian 13 the
/// docker command is in docker-cli, which docker.io only recommends.
/// `offered` says whether apt knows a package (runs `apt-cache`).

/// The advice for a missing `program` ("install the package docker-cli,
/// which holds the docker command: apt-get install docker-cli"), or nothing
/// when no package of a changed name brings it, or apt doesn't offer that one.
std::optional<std::string> packageForMissingProgram(const std::string& program);

/// True when apt on this host offers the package (`apt-cache show` finds it).
bool aptOffers(const std::string& package);
