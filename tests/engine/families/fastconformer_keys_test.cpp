// The FastConformer recognisers read their encoder keys through one key
// table: a file that breaks two of them is refused before any weight is
// read, and the refusal names both keys, each in the table's own line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/canary/canary_model.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/nemotron_gigaam/models.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace fastconformer_keys_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// One recogniser under test: how to build a file it accepts as its own, and how its keys are
// spelled. The test body is shared, so a new family needs just a new row in fc_recognisers().
struct FcRecogniser {
  // Also the printed parameter and the test's name suffix. It can differ from the key prefix:
  // "canary-ctc" reads keys under "canary_ctc.".
  const char* backend;
  std::string prefix;     // the family's key prefix
  std::string heads_key;  // the encoder's head count after the prefix
  std::function<GgufModel()> model;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing parameter is shown as raw bytes.
void PrintTo(const FcRecogniser& r, std::ostream* os) { *os << r.backend; }

std::vector<FcRecogniser> fc_recognisers() {
  namespace ct = canary_test;
  // Captured by value in the canary-ctc row, because that lambda runs after this function has
  // returned.
  const std::string mark = "\xE2\x96\x81";
  return {
      {"parakeet", "parakeet.", "n_heads", [] { return parakeet_test::model({}); }},
      {"nemotron", "nemotron.", "n_heads",
       [] {
         return nemo_giga_test::nemotron_chain({}, {0, 1, 2});
       }},
      {"gigaam", "gigaam.", "n_heads",
       [] {
         return nemo_giga_test::gigaam_chain({}, {0, 1, 2});
       }},
      {"canary", "canary.", "n_heads",
       [] {
         return ct::scripted({}, {ct::kHello, ct::kStop});
       }},
      {"canary-ctc", "canary_ctc.", "n_heads",
       [mark] {
         return ct::ctc_model({}, {mark + "the", "s"});
       }},
      {"canary-qwen", "canary_qwen.", "enc_n_heads",
       [] {
         return ct::qwen_model({}, {ct::kQwenHello, ct::kQwenStop, ct::kQwenImEnd});
       }},
  };
}

class FastConformerKeys : public ::testing::TestWithParam<FcRecogniser> {};

// Both keys are broken in one file, so a reader that stopped at the first bad key would name one
// and fail here.
TEST_P(FastConformerKeys, EveryBrokenEncoderKeyIsNamed) {
  const FcRecogniser& r = GetParam();
  TempDir dir;
  const fs::path path = dir.path() / "model.gguf";
  GgufModel m = r.model();
  m.set_u32(r.prefix + r.heads_key, 0);
  m.set_u32(r.prefix + "hop_length", 0);
  ASSERT_TRUE(m.write(path));

  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit(path.string().c_str(), r.backend, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Closed before the checks, so a session that opened against expectation is not left behind.
  orvikasr_session_close(s);
  EXPECT_EQ(s, nullptr);
  // The whole line is matched, prefix included, for example "canary_qwen.enc_n_heads = 0 is
  // outside the supported range".
  for (const std::string& key : {r.heads_key, std::string("hop_length")}) {
    EXPECT_NE(err.find(r.prefix + key + " = 0 is outside the supported range"), std::string::npos)
        << key << " not named in:\n"
        << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Recognisers, FastConformerKeys, ::testing::ValuesIn(fc_recognisers()),
                         [](const ::testing::TestParamInfo<FcRecogniser>& i) {
                           // GoogleTest allows just letters, digits and underscores in a
                           // parameter's name, so "canary-ctc" becomes "canary_ctc".
                           std::string n = i.param.backend;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace fastconformer_keys_tests
