// The numpy passes of reference_music.py, run as a subprocess, and the
// float files they exchange with the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/family_files.hpp"

namespace music_reference {

inline bool numpy_available() { return orvikasr_testkit::numpy_present(); }

using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_floats;

// Runs `reference_music.py <args> <out>` and reads what it wrote.
inline std::vector<float> run(const std::string& args, const std::filesystem::path& out) {
  const std::string cmd = std::string("/usr/bin/python3 '") + MUSIC_LOADERS_TEST_DIR + "/reference_music.py' " + args +
                          " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd;
    return {};
  }
  return read_floats(out);
}

}  // namespace music_reference
