// Test helper: a home directory with the data-file fixtures written by
// tests/tools/make_geodata.py.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"

namespace quarl::geodata::testing {

inline std::filesystem::path MakeFixtureHome(const char* tag) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / (std::string("quarl-") + tag + "-" +
                                               std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  std::string cmd = std::string("/usr/bin/python3 ") + QUARL_MAKE_GEOSITE + " " +
                    QUARL_GEODATA_PROTO_DIR + " " + home.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  constant::SetHomeDir(home.string());
  return home;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace quarl::geodata::testing
