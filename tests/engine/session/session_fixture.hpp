// Shared pieces of the session tests: owning handles for sessions and
// results, a fixture that installs the scripted families, and PCM builders.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fake_family.hpp"
#include "orvikasr.h"
#include "session.h"
#include "session_result.h"
#include "testkit/testkit.hpp"

namespace session_test {

// unique_ptr skips the deleter for a null pointer, so a failed open leaves nothing to close.
struct SessionCloser {
  void operator()(orvikasr_session* s) const { orvikasr_session_close(s); }
};
struct ResultFreer {
  void operator()(orvikasr_session_result* r) const { orvikasr_session_result_free(r); }
};
using SessionPtr = std::unique_ptr<orvikasr_session, SessionCloser>;
using ResultPtr = std::unique_ptr<orvikasr_session_result, ResultFreer>;

// Locals of a test body are destroyed before these members, so the sessions and results a test
// holds are released while fakes_ still exists.
class SessionTest : public ::testing::Test {
 protected:
  SessionPtr open(const std::string& backend, int32_t n_threads = 2) {
    // The path is formed but no file is written here; the backend comes from the caller, not from
    // a model.
    const std::string path = (dir_ / "model.gguf").string();
    return SessionPtr(orvikasr_session_open_explicit(path.c_str(), backend.c_str(), n_threads));
  }
  ResultPtr transcribe(orvikasr_session* s, const std::vector<float>& pcm, const char* lang = nullptr) {
    // An empty pointer means that the call failed, which is different from a result without
    // segments.
    return ResultPtr(orvikasr_session_transcribe_lang(s, pcm.data(), static_cast<int32_t>(pcm.size()), lang));
  }
  fake::World& w() { return fake::world(); }

  fake::FakeFamilies fakes_;
  brelvo::testkit::TempDir dir_;
};

// A 440 Hz tone of `seconds` at 16 kHz.
inline std::vector<float> tone(double seconds, float amp = 0.3f) {
  std::vector<float> v(static_cast<size_t>(seconds * 16000.0));
  // The phase is computed from the index in double precision, so rounding errors do not build up
  // over long inputs.
  for (size_t i = 0; i < v.size(); ++i) v[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
  return v;
}

// Times are absolute centiseconds.
inline orvikasr::family::Token tok(const std::string& text, int64_t t0, int64_t t1, float p = 0.9f) {
  return orvikasr::family::Token{text, t0, t1, p};
}

}  // namespace session_test
