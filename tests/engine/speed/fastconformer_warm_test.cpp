// The FastConformer recognisers (Parakeet, Canary, Nemotron, GigaAM) make
// their encoder's compute buffer when they open: neither the first
// encoding of their longest window nor the ones after it grow it. The open
// also runs one layer of that window on the session's threads, so that the
// first encoding allocates no more than the next, and the session keeps the
// encoder's output, position inputs and attention mask, so that an
// encoding of a length it has run allocates nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "canary_model.hpp"
#include "core/kernels/simd_math.h"
#include "core/runtime/compute_warm.h"
#include "families/canary/canary_impl.h"
#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "families/parakeet/parakeet_impl.h"
#include "models.hpp"
#include "parakeet_model.hpp"
#include "testkit/testkit.hpp"
#include "worker_allocations.hpp"

namespace {

// The mel frames of some samples.
struct Mel {
  std::vector<float> frames;
  int32_t t_mel = 0;
};

// One opened recogniser: its scheduler, its mel front end, the encoder
// over those frames (the number of encoder frames, 0 on failure), the
// output the session keeps of its last encoding, and an encoding of n
// samples (the two in turn, or the family's own call where it has one).
struct Opened {
  std::shared_ptr<void> owner;
  std::function<ggml_backend_sched*()> sched;
  std::function<Mel(const std::vector<float>&)> mel;
  std::function<int32_t(const Mel&)> run;
  std::function<const std::vector<float>&()> output;
  std::function<int32_t(const std::vector<float>&)> encode;
};

// `o.mel`, `o.run` and `o.output` through a family's mel front end,
// mel(ctx, pcm, n, t_mel), and its encoder in one of two forms: run(ctx,
// mel, n_mels, t_mel, n_enc) returning the session's encoder frames (none on
// failure), or run(ctx, mel, n_mels, t_mel, out, n_enc, width) returning
// false on failure, given the session's storage as its transcriptions do.
template <auto mel_of, auto run_of, typename Ctx>
void set_mel_and_run(Opened& o, Ctx* c) {
  o.output = [c]() -> const std::vector<float>& { return c->encoder_calls.frames; };
  o.mel = [c](const std::vector<float>& pcm) {
    Mel m;
    m.frames = mel_of(c, pcm.data(), static_cast<int32_t>(pcm.size()), m.t_mel);
    return m;
  };
  o.run = [c](const Mel& m) {
    int32_t n_enc = 0;
    const auto n_mels = static_cast<int32_t>(c->n_mels);
    if constexpr (std::is_invocable_v<decltype(run_of), Ctx*, const float*, int32_t, int32_t, int32_t&>) {
      return run_of(c, m.frames.data(), n_mels, m.t_mel, n_enc).empty() ? 0 : n_enc;
    } else {
      int32_t width = 0;
      return run_of(c, m.frames.data(), n_mels, m.t_mel, c->encoder_calls.frames, n_enc, width) ? n_enc : 0;
    }
  };
}

// Gives `o` an encoding of samples as `mel` then `run` where the family has
// no call of its own.
Opened with_encode_of_parts(Opened o) {
  if (o.owner && !o.encode) {
    o.encode = [mel = o.mel, run = o.run](const std::vector<float>& pcm) {
      const Mel m = mel(pcm);
      return m.frames.empty() ? 0 : run(m);
    };
  }
  return o;
}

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
         set_mel_and_run<orvikasr::parakeet_compute_mel, orvikasr::parakeet_run_encoder>(o, c);
         return o;
       }},
      {"canary", 40,
       [](const std::filesystem::path& dir) {
         canary_context* c = canary_test::open(canary_test::model(canary_test::Options{}), dir / "c.gguf", 0);
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { canary_free(static_cast<canary_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         set_mel_and_run<orvikasr::canary_compute_mel, orvikasr::canary_run_encoder>(o, c);
         return with_encode_of_parts(o);
       }},
      {"nemotron", 30,
       [](const std::filesystem::path& dir) {
         nemotron_context* c = nemo_giga_test::open_nemotron(
             nemo_giga_test::nemotron_model(nemo_giga_test::NemotronOptions{}), dir / "n.gguf");
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { nemotron_free(static_cast<nemotron_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         set_mel_and_run<orvikasr::nemotron_compute_mel, orvikasr::nemotron_encode_full>(o, c);
         return with_encode_of_parts(o);
       }},
      {"gigaam", 30,
       [](const std::filesystem::path& dir) {
         gigaam_context* c =
             nemo_giga_test::open_gigaam(nemo_giga_test::gigaam_model(nemo_giga_test::GigaamOptions{}), dir / "g.gguf");
         Opened o;
         if (c == nullptr) return o;
         o.owner.reset(c, [](void* p) { gigaam_free(static_cast<gigaam_context*>(p)); });
         o.sched = [c] { return c->sched.get(); };
         set_mel_and_run<orvikasr::gigaam_compute_mel, orvikasr::gigaam_encode>(o, c);
         return with_encode_of_parts(o);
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

// The open ran one layer of the longest window on the session's threads
// and built its graph where the calls build theirs: counted on every thread
// (the calling one computes its share of the graph too), the first encoding
// of that length, its mel made before the count, allocates no more than the
// one after it, and the second and third, which find the output, position
// inputs and mask of that length in the session, allocate nothing.
TEST(FastConformerWarmBuffers, TheFirstEncodingAllocatesNoMoreThanTheNext) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    brelvo::testkit::TempDir dir;
    const Opened o = f.open(dir.path());
    ASSERT_TRUE(o.owner) << "the model did not open";
    const Mel mel = o.mel(parakeet_test::noise(static_cast<size_t>(f.longest_seconds * 16000)));
    ASSERT_FALSE(mel.frames.empty());
    std::vector<size_t> counted;
    for (int call = 0; call < 3; ++call) {
      worker_allocations::arm_every_thread();
      const int32_t frames = o.run(mel);
      counted.push_back(worker_allocations::disarm());
      ASSERT_GT(frames, 0);
    }
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_EQ(counted[1], 0u) << "the second encoding allocated";
    EXPECT_EQ(counted[2], 0u) << "the third encoding allocated";
  }
}

// The output of one encoding of `seconds` of noise by a session just opened.
std::vector<float> fresh_encoding(const Family& f, const std::filesystem::path& dir, double seconds) {
  const Opened o = f.open(dir);
  if (!o.owner) return {};
  const Mel mel = o.mel(parakeet_test::noise(static_cast<size_t>(seconds * 16000)));
  if (mel.frames.empty() || o.run(mel) <= 0) return {};
  return o.output();
}

// The kept output and position inputs grow for an input longer than the
// window the open sized them for, and a shorter one after it reads nothing
// of the longer: each encoding equals, bit for bit, that of a session just
// opened (the same threads).
TEST(FastConformerWarmBuffers, KeptBuffersGrowForALongerInputAndAShorterOneReadsNothingStale) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    brelvo::testkit::TempDir dir;
    brelvo::testkit::TempDir fresh_dir;  // a file of its own: the kept session maps its one
    const Opened o = f.open(dir.path());
    ASSERT_TRUE(o.owner) << "the model did not open";
    for (const double seconds : {7.0, f.longest_seconds + 5, 3.0}) {
      SCOPED_TRACE(seconds);
      const Mel mel = o.mel(parakeet_test::noise(static_cast<size_t>(seconds * 16000)));
      ASSERT_FALSE(mel.frames.empty());
      ASSERT_GT(o.run(mel), 0);
      const std::vector<float> fresh = fresh_encoding(f, fresh_dir.path(), seconds);
      ASSERT_FALSE(fresh.empty());
      EXPECT_EQ(o.output(), fresh);
    }
  }
}

// GigaAM's rotary attention and Nemotron's relative-position attention
// over its chunks on the CPU (their explicit forms, flash attention not
// asked for) run as the engine's fused node, not as ggml's products of the
// heads' short rows and materialised score matrices; and no node of either
// encoder is ggml's own product (GigaAM's convolution stem included, whose
// patches go through the engine's product node). GigaAM's rotation is the
// engine's node too, read by one product of the queries and keys together.
TEST(FastConformerFastPaths, GigaamsAndNemotronsAttentionOnTheCpuIsTheFusedNode) {
  // The fused nodes are built where the kernels may take AVX2 and FMA; below
  // that (a machine without them, or the kernels capped) the graph keeps
  // ggml's nodes.
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the fused nodes need AVX2 and FMA";
  struct Seen {
    int fused = 0;
    int ggml_products = 0;
    int ggml_rotations = 0;
    int rotations = 0;
    int fused_qk_products = 0;
  };
  for (const Family& f : families()) {
    if (std::string(f.name) != "gigaam" && std::string(f.name) != "nemotron") continue;
    SCOPED_TRACE(f.name);
    brelvo::testkit::TempDir dir;
    const Opened o = f.open(dir.path());
    ASSERT_TRUE(o.owner) << "the model did not open";
    Seen seen;
    ggml_backend_sched_set_eval_callback(
        o.sched(),
        [](ggml_tensor* t, bool ask, void* user) {
          auto* s = static_cast<Seen*>(user);
          if (ask && std::strstr(t->name, "fused_attention") != nullptr) ++s->fused;
          if (ask && t->op == GGML_OP_MUL_MAT) ++s->ggml_products;
          if (ask && t->op == GGML_OP_ROPE) ++s->ggml_rotations;
          if (ask && std::strcmp(t->name, "rotated_heads") == 0) ++s->rotations;
          if (ask && t->op == GGML_OP_CUSTOM && t->src[0] != nullptr &&
              std::strcmp(t->src[0]->name, "fused_qk.weight") == 0) {
            ++s->fused_qk_products;
          }
          return false;
        },
        &seen);
    ASSERT_GT(o.encode(parakeet_test::noise(2 * 16000)), 0);
    ggml_backend_sched_set_eval_callback(o.sched(), nullptr, nullptr);
    EXPECT_GT(seen.fused, 0);
    EXPECT_EQ(seen.ggml_products, 0);
    EXPECT_EQ(seen.ggml_rotations, 0);
    if (std::string(f.name) == "gigaam") {
      EXPECT_GT(seen.rotations, 0);
      EXPECT_EQ(seen.fused_qk_products, seen.rotations);
    }
  }
}

}  // namespace
