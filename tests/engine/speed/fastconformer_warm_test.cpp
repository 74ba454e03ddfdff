// The FastConformer recognisers (Parakeet, Canary, Nemotron, GigaAM) make
// their encoder's compute buffer when they open: neither the first
// encoding of their longest window nor the ones after it grow it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canary_model.hpp"
#include "core/runtime/compute_warm.h"
#include "families/canary/canary_impl.h"
#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "families/parakeet/parakeet_impl.h"
#include "models.hpp"
#include "parakeet_model.hpp"
#include "testkit/testkit.hpp"

namespace {

// One opened recogniser: its scheduler and an encoding of n samples (the
// number of encoder frames, 0 on failure).
struct Opened {
  std::shared_ptr<void> owner;
  std::function<ggml_backend_sched*()> sched;
  std::function<int32_t(const std::vector<float>&)> encode;
};

struct Family {
  const char* name;
  double longest_seconds;  // the longest input its windows give the encoder
  std::function<Opened(const std::filesystem::path&)> open;
};

const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"parakeet", 30,
       [](const std::filesystem::path& dir) {
         parakeet_context* c = parakeet_test::open(parakeet_test::model(parakeet_test::Options{}), dir / "p.gguf");
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { parakeet_free(static_cast<parakeet_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         o.encode = [c](const std::vector<float>& pcm) {
           int t_enc = 0, width = 0;
           float* enc = parakeet_encode(c, pcm.data(), static_cast<int>(pcm.size()), &t_enc, &width);
           std::free(enc);
           return enc != nullptr ? t_enc : 0;
         };
         return o;
       }},
      {"canary", 40,
       [](const std::filesystem::path& dir) {
         canary_context* c = canary_test::open(canary_test::model(canary_test::Options{}), dir / "c.gguf", 0);
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { canary_free(static_cast<canary_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         o.encode = [c](const std::vector<float>& pcm) {
           int32_t t_mel = 0, n_enc = 0;
           const std::vector<float> mel =
               orvikasr::canary_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
           if (mel.empty()) return 0;
           return orvikasr::canary_run_encoder(c, mel.data(), static_cast<int32_t>(c->n_mels), t_mel, n_enc).empty()
                      ? 0
                      : n_enc;
         };
         return o;
       }},
      {"nemotron", 30,
       [](const std::filesystem::path& dir) {
         nemotron_context* c =
             nemo_giga_test::open_nemotron(nemo_giga_test::nemotron_model(nemo_giga_test::NemotronOptions{}),
                                           dir / "n.gguf");
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { nemotron_free(static_cast<nemotron_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         o.encode = [c](const std::vector<float>& pcm) {
           int32_t t_mel = 0, T = 0, width = 0;
           const std::vector<float> mel =
               orvikasr::nemotron_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
           std::vector<float> out;
           if (mel.empty()) return 0;
           return orvikasr::nemotron_encode_full(c, mel.data(), static_cast<int32_t>(c->n_mels), t_mel, out, T, width)
                      ? T
                      : 0;
         };
         return o;
       }},
      {"gigaam", 30,
       [](const std::filesystem::path& dir) {
         gigaam_context* c =
             nemo_giga_test::open_gigaam(nemo_giga_test::gigaam_model(nemo_giga_test::GigaamOptions{}), dir / "g.gguf");
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { gigaam_free(static_cast<gigaam_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         o.encode = [c](const std::vector<float>& pcm) {
           int32_t t_mel = 0, T = 0, width = 0;
           const std::vector<float> mel =
               orvikasr::gigaam_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
           std::vector<float> out;
           if (mel.empty()) return 0;
           return orvikasr::gigaam_encode(c, mel.data(), static_cast<int32_t>(c->n_mels), t_mel, out, T, width) ? T
                                                                                                                 : 0;
         };
         return o;
       }},
  };
  return all;
}

// The buffer the open made holds an encoding of the longest window (30 s,
// Canary's 40 s): the high-water mark of the allocator stays where the open
// left it through a first call of that length, a second one, a shorter one
// and one just under it.
TEST(FastConformerWarmBuffers, TheOpenAllocatesTheComputeBufferAndNoCallGrowsIt) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    brelvo::testkit::TempDir dir;
    const Opened o = f.open(dir.path());
    ASSERT_TRUE(o.owner) << "the model did not open";
    ASSERT_NE(o.sched(), nullptr) << "the open left the scheduler to the first call";
    const size_t opened = orvikasr::core_warm::compute_buffer_bytes(o.sched());
    EXPECT_GT(opened, 0u) << "the open left the compute buffer to the first call";
    const double longest = f.longest_seconds;
    for (const double seconds : {longest, longest, 10.0, longest - 0.01}) {
      SCOPED_TRACE(seconds);
      const std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(seconds * 16000));
      ASSERT_GT(o.encode(pcm), 0);
      EXPECT_EQ(opened, orvikasr::core_warm::compute_buffer_bytes(o.sched()));
    }
  }
}

}  // namespace
