// The driver's update commands:
//   nimbra-driver update-check RELAY-URL [--ca PEM]
//     prints the update found as JSON, "Kein neueres Update verfügbar." or the message (exit 1)
//   nimbra-driver update-prepare RELAY-URL [--ca PEM]
//     checks, then downloads, verifies and unpacks: a line "N%" per percentage, then the
//     prepared update as JSON, or the message (exit 1)
#pragma once

#include <string>
#include <vector>

namespace nimbra::driver {

int update_check_command(const std::vector<std::string>& args);
int update_prepare_command(const std::vector<std::string>& args);

}  // namespace nimbra::driver
