// What the key-value voice suites share around their model files: an
// environment variable set for one scope, the kit's stand-in accelerator
// installed as the loader's GPU source for one scope, the numpy pass beside
// the suite (reference.py) and the raw files it writes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/files/frame_store.h"
#include "engine/kit/standin_backend.hpp"
#include "ggml-backend.h"

namespace tts_kv_kit {

struct EnvGuard {
  std::string name;
  EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

inline orvikasr_testkit::StandinDevice* g_device = nullptr;
inline ggml_backend_t standin_source() { return g_device->make_backend(); }

// A stand-in device named `name` serves as the GPU while the guard lives.
struct StandinGuard {
  orvikasr_testkit::StandinDevice dev;
  explicit StandinGuard(const char* name)
      : dev([&] {
          orvikasr_testkit::StandinOptions o;
          o.name = name;
          return o;
        }()) {
    g_device = &dev;
    orvikasr::core_frame::set_gpu_source(standin_source);
  }
  ~StandinGuard() {
    orvikasr::core_frame::set_gpu_source(nullptr);
    g_device = nullptr;
  }
};

// Runs reference.py with `args` (already quoted); true when it succeeded.
inline bool reference(const std::string& args) {
  const std::string cmd = std::string("/usr/bin/python3 '") + TTS_KV_TEST_DIR + "/reference.py' " + args;
  return std::system(cmd.c_str()) == 0;
}

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

template <typename T>
std::vector<T> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace tts_kv_kit
