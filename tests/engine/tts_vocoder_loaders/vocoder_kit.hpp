// What the vocoder-loader tests share: capturing a load's standard error,
// the numpy reference runner (reference.py beside the tests), raw float
// files, reading a tensor back from its backend, and the session sweeps
// over a family's file (the kit's edits, its backend names).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace vocoder_kit {

namespace fs = std::filesystem;

inline bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }
inline size_t count(const std::string& err, const std::string& s) {
  size_t n = 0;
  for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) ++n;
  return n;
}

inline bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

inline void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}
inline std::vector<float> read_floats(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// reference.py with `args`; true when it ran cleanly.
inline bool reference(const std::string& args) {
  const std::string cmd = std::string("/usr/bin/python3 ") + TTS_VOCODER_TEST_DIR + "/reference.py " + args;
  return std::system(cmd.c_str()) == 0;
}

inline std::vector<float> tensor_f32(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::abs(got[i] - want[i]) <= tol)) {
      if (bad++ < 5) ADD_FAILURE() << what << " [" << i << "] " << got[i] << " vs " << want[i];
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

// Standard error of `f()`.
template <typename F>
std::string captured(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The frame's sweep through the session: `base` with each of its tensors
// dropped in turn opens, or (for a name `fatal` accepts) is refused with a
// message naming it; none aborts.
template <typename Model, typename Fatal>
void drop_sweep(const Model& base, const char* backend, Fatal fatal, const fs::path& dir) {
  for (const auto& t : base.tensors()) {
    Model m = base;
    m.drop_tensor(t.name);
    ASSERT_TRUE(m.write(dir / "drop.gguf"));
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "drop.gguf").string().c_str(), backend, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s == nullptr, fatal(t.name)) << backend << " without " << t.name << "\n" << err;
    if (s == nullptr) {
      EXPECT_TRUE(has(err, t.name)) << backend << " names " << t.name << "\n" << err;
    }
    orvikasr_session_close(s);
  }
}

// Every well-formed edit of the kit's table (semantic_edits.hpp) applied
// to `base` and opened through the session as `backend`: none aborts.
inline void sweep_kit_edits(const orvikasr_testkit::GgufModel& base, const char* backend) {
  brelvo::testkit::TempDir dir;
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    orvikasr_testkit::GgufModel m = base;
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "e.gguf")) << e.name;
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "e.gguf").string().c_str(), backend, 1);
    testing::internal::GetCapturedStderr();
    orvikasr_session_close(s);
  }
}

// `m` opens through the session under each of `names` as the backend
// `canonical`, and a missing file under the first name is refused.
inline void session_names(const orvikasr_testkit::GgufModel& m, std::initializer_list<const char*> names,
                          const char* canonical) {
  brelvo::testkit::TempDir dir;
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  for (const char* name : names) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    EXPECT_STREQ(orvikasr_session_backend(s), canonical) << name;
    orvikasr_session_close(s);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "none.gguf").string().c_str(), *names.begin(), 1), nullptr);
  testing::internal::GetCapturedStderr();
}

}  // namespace vocoder_kit
