// What a file or an input makes the engine allocate: caches and graphs sized
// from keys stay within what the file's tensors imply (each crafted file
// opened in a child process whose peak memory is measured), a compute
// buffer the machine cannot give ends the call with a message and never a
// signal, and a side file that is no regular file is refused at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/decoding/kv_cache.h"
#include "core/files/frame_store.h"
#include "core/runtime/compute_alloc.h"
#include "engine/families/child_open.hpp"
#include "engine/families/recognisers.hpp"
#include "engine/families/small_models.hpp"
#include "engine/kit/frame_sweep.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "engine/tts_codec_loaders/qwen3_tts_model.hpp"
#include "engine/tts_kv_loaders/kv_models.hpp"
#include "engine/vibevoice_omni/omniasr_model.hpp"
#include "families/kokoro/kokoro_tables.h"
#include "families/moss_tts_local/moss_tts_local_tables.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace allocation_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using families_test::ChildOpen;
using families_test::kAddressSanitizer;
using families_test::open_in_child;
using orvikasr_testkit::GgufModel;

constexpr long kPeakLimitKb = 256 * 1024;
constexpr uint64_t kAddressCap = uint64_t{8} << 30;

struct Bomb {
  const char* what;
  const char* backend;
  std::function<GgufModel()> model;
  const char* named;  // what the refusal names
};

GgufModel edited(GgufModel m, const std::function<void(GgufModel&)>& edit) {
  edit(m);
  return m;
}

// Each a small file whose keys, all within their ranges, ask for a cache
// or a graph of gigabytes.
const std::vector<Bomb>& bombs() {
  static const std::vector<Bomb> k = {
      {"dia cache", "dia",
       [] {
         return edited(tts_kv_models::dia_model(), [](GgufModel& m) {
           m.set_u32("dia.attn_head_size", 64).set_u32("dia.decoder.attn_heads", 16);
           m.set_u32("dia.decoder.max_generation_size", 1 << 17).set_u32("dia.encoder.max_context_length", 1 << 16);
         });
       },
       "dia.decoder.max_generation_size"},
      {"qwen3 tts talker cache", "qwen3-tts",
       [] {
         return edited(qwen3_tts_model::model(), [](GgufModel& m) {
           m.set_u32("qwen3tts.talker.n_heads", 16).set_u32("qwen3tts.talker.n_kv_heads", 16);
           m.set_u32("qwen3tts.talker.head_dim", 1024);
         });
       },
       "talker.blk.0.attn_k.weight"},
      {"miotts cache", "miotts",
       [] {
         return edited(tts_kv_models::mio_model(), [](GgufModel& m) {
           m.set_u32("miotts.head_dim", 256).set_u32("miotts.attention.head_count_kv", 256);
         });
       },
       "the language model's cache"},
      {"csm backbone cache", "csm",
       [] {
         return edited(tts_kv_models::csm_model(), [](GgufModel& m) {
           m.set_u32("csm.backbone.head_dim", 512).set_u32("csm.backbone.n_kv_heads", 64);
           m.set_u32("csm.backbone.max_pos", 8192);
         });
       },
       "the backbone's cache"},
      // Key projections as wide as the cache: its length, a key alone,
      // still asks for gigabytes of a file of a few kilobytes.
      {"csm backbone context beside its key projections", "csm",
       [] {
         return edited(tts_kv_models::csm_model(), [](GgufModel& m) {
           m.set_u32("csm.backbone.head_dim", 128).set_u32("csm.backbone.n_kv_heads", 16);
           m.set_u32("csm.backbone.max_pos", 1 << 17);
           for (const char* k : {"backbone.blk.0.attn_k.weight", "backbone.blk.1.attn_k.weight"}) {
             m.add_tensor(k, {16, 128 * 16}, GGML_TYPE_F16);
           }
         });
       },
       "csm.backbone.max_pos = 131072"},
      // Every key projection as wide as the talker's cache of 128 heads:
      // the cache's fixed length over them outweighs the file hundreds of
      // times.
      {"qwen3 tts talker cache beside its key projections", "qwen3-tts",
       [] {
         return edited(qwen3_tts_model::model(), [](GgufModel& m) {
           constexpr int64_t kHeads = 128, kWidth = kHeads * qwen3_tts_model::kHd;
           m.set_u32("qwen3tts.talker.n_heads", kHeads).set_u32("qwen3tts.talker.n_kv_heads", kHeads);
           for (int l = 0; l < 4; ++l) {
             const std::string p = "talker.blk." + std::to_string(l) + ".";
             m.reshape_tensor(p + "attn_q.weight", {qwen3_tts_model::kD, kWidth});
             m.reshape_tensor(p + "attn_k.weight", {qwen3_tts_model::kD, kWidth});
             m.reshape_tensor(p + "attn_v.weight", {qwen3_tts_model::kD, kWidth});
             m.reshape_tensor(p + "attn_output.weight", {kWidth, qwen3_tts_model::kD});
           }
         });
       },
       "the talker's cache would take"},
      {"csm token id past its vocabulary", "csm",
       [] {
         return edited(tts_kv_models::csm_model(), [](GgufModel& m) {
           m.set_u32("csm.text_vocab_size", 32).set_u32("csm.bos_token_id", 0xffffffffu);
         });
       },
       "csm.bos_token_id = 4294967295 is not below csm.text_vocab_size = 32"},
      {"csm codebook id past the audio vocabulary", "csm",
       [] {
         return edited(tts_kv_models::csm_model(), [](GgufModel& m) {
           m.set_u32("csm.audio_vocab_size", 64).set_u32("csm.codebook_pad_token_id", 64);
         });
       },
       "csm.codebook_pad_token_id = 64 is not below csm.audio_vocab_size = 64"},
      // No key projection in the file: its few bytes of tensor data hold
      // the two caches to a small size.
      {"tada talker caches", "tada",
       [] {
         return edited(tts_kv_models::tada_model(), [](GgufModel& m) {
           m.set_u32("tada.talker.head_dim", 1024).set_u32("tada.talker.n_kv_heads", 64);
         });
       },
       "the talker's caches"},
      // A key projection narrower than the cache the keys ask for.
      {"tada talker caches beside a key projection", "tada",
       [] {
         return edited(tts_kv_models::tada_model(), [](GgufModel& m) {
           m.set_u32("tada.talker.head_dim", 1024).set_u32("tada.talker.n_kv_heads", 64);
           m.add_tensor("talker.blk.0.attn_k.weight", {32, 32});
         });
       },
       "talker.blk.0.attn_k.weight"},
  };
  return k;
}

class CacheBomb : public ::testing::TestWithParam<size_t> {};

TEST_P(CacheBomb, IsRefusedByNameWithSmallPeakMemory) {
  const Bomb& b = bombs()[GetParam()];
  TempDir dir;
  ASSERT_TRUE(b.model().write(dir / "bomb.gguf")) << b.what;
  const ChildOpen r = open_in_child(dir / "bomb.gguf", b.backend, kAddressCap);
  EXPECT_TRUE(r.exited) << b.what << " died: " << r.err;
  EXPECT_FALSE(r.opened) << b.what << " opened";
  EXPECT_NE(r.err.find(b.named), std::string::npos) << b.what << " names no '" << b.named << "': " << r.err;
  if (!kAddressSanitizer) {
    EXPECT_LT(r.peak_kb, kPeakLimitKb) << b.what << ": peak " << r.peak_kb / 1024 << " MB";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CacheBomb, ::testing::Range<size_t>(0, bombs().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return families_test::case_name(bombs()[i.param].what); });

// The shared cache holds a stated context at most, whatever its caller asks.
TEST(CacheBound, TheSharedCacheRefusesAContextAboveItsMaximum) {
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  orvikasr::core_kv_cache::Cache c;
  EXPECT_TRUE(orvikasr::core_kv_cache::init(c, "t", cpu.get(), cpu.get(), 8, 16, 1, 1));
  EXPECT_FALSE(orvikasr::core_kv_cache::init(c, "t", cpu.get(), cpu.get(), 8,
                                             static_cast<int>(orvikasr::core_frame::kMaxKvContext) + 1, 1, 1));
  EXPECT_EQ(c.k, nullptr);
}

TEST(CacheBombBase, TheUneditedFilesOpen) {
  TempDir dir;
  const struct {
    const char* backend;
    GgufModel model;
  } bases[] = {{"dia", tts_kv_models::dia_model()},
               {"qwen3-tts", qwen3_tts_model::model()},
               {"miotts", tts_kv_models::mio_model()},
               {"csm", tts_kv_models::csm_model()},
               {"tada", tts_kv_models::tada_model()}};
  for (const auto& b : bases) {
    ASSERT_TRUE(b.model.write(dir / "m.gguf"));
    const ChildOpen r = open_in_child(dir / "m.gguf", b.backend, kAddressCap);
    EXPECT_TRUE(r.opened) << b.backend << ": " << r.err;
  }
}

// A window every layer of the file fits, of 65536 samples: the graph of the
// default batch would reserve gigabytes, more than the child's address space
// holds; the open takes a smaller batch instead.
TEST(GraphBudget, ACrepeWindowOfTheLayersOpensWithinTheBudget) {
  TempDir dir;
  GgufModel m = small_models::crepe_model();
  m.set_u32("crepe.window_size", 65536);
  // The classifier takes what the layers give: 65536 / 4 / 2^6 frames.
  m.reshape_tensor("classifier.weight", {256 * small_models::kCrepeChannels, small_models::kCrepeBins});
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const ChildOpen r = open_in_child(dir / "m.gguf", "crepe", uint64_t{3} << 30);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_TRUE(r.opened) << r.err;
  if (!kAddressSanitizer) {
    EXPECT_LT(r.peak_kb, kPeakLimitKb) << "peak " << r.peak_kb / 1024 << " MB";
  }
}

// A Kokoro file whose one convolution weight is 256 MB of F16 (its data a
// hole): the F32 copy the load makes of it is the one copy beside the
// weight, with no staged copy of the whole weight in either type.
TEST(WeightCopies, KokoroLoadsWithinTwiceItsWeightsAndSchedulersOfItsSize) {
  TempDir dir;
  orvikasr_testkit::SparseFile f("kokoro");
  for (const char* n : orvikasr::kokoro::kRequired) f.tensor(n, {4}, GGML_TYPE_F32);
  constexpr int64_t kWeightBytes = int64_t{8} * 4096 * 4096 * 2;
  f.tensor("dec.decode.0.conv1.weight", {8, 4096, 4096}, GGML_TYPE_F16);
  ASSERT_TRUE(f.write(dir / "m.gguf"));
  // Its schedulers are sized from the file's few tensors: the open fits an
  // address space of the weight, its copy and the process.
  const ChildOpen r = open_in_child(dir / "m.gguf", "kokoro", kAddressCap);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_TRUE(r.opened) << r.err;
  // The weight's one F32 copy (twice its F16 bytes), the source's pages
  // handed back as they are converted, and the process beside them.
  constexpr int64_t kProcess = int64_t{64} << 20;
  if (!kAddressSanitizer) {
    EXPECT_LT(r.peak_kb, (2 * kWeightBytes + kProcess) >> 10)
        << "peak " << r.peak_kb / 1024 << " MB for a " << (kWeightBytes >> 20) << " MB weight";
  }
}

// --------------------------------------------------------- compute buffers

// 0: a result, 1: no result, 2: not opened.
int transcribe(const fs::path& model, const char* backend, const std::vector<float>& pcm, uint64_t address_cap) {
  if (!kAddressSanitizer) {
    rlimit cap{address_cap, address_cap};
    setrlimit(RLIMIT_AS, &cap);
  }
  return orvikasr_testkit::transcription_code(model, backend, 2, pcm);
}

// A graph whose buffers the address space cannot hold: the allocation is
// refused with a line naming the compute buffer, the scheduler left usable
// (ggml's own allocation would write through the buffer it could not get).
TEST(ComputeBuffer, AGraphBeyondTheAddressSpaceIsRefused) {
  TempDir dir;
  const recogniser_table::Outcome o = recogniser_table::run_in_child(dir / "child.err", [&] {
    if (!kAddressSanitizer) {
      rlimit cap{kAddressCap, kAddressCap};
      setrlimit(RLIMIT_AS, &cap);
    }
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    ggml_backend_t list[1] = {cpu.get()};
    ggml_backend_sched_ptr sched(ggml_backend_sched_new(list, nullptr, 1, 64, false, false));
    ggml_init_params ip{64 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    ggml_tensor* big = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, int64_t{1} << 32);  // 16 GiB
    ggml_set_input(big);
    ggml_tensor* out = ggml_scale(ctx.get(), big, 2.0f);
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, out);
    if (orvikasr::core_sched::alloc_graph(sched.get(), gf, "test")) return 0;
    // Still usable for a graph that fits.
    ggml_tensor* small = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 16);
    ggml_set_input(small);
    ggml_cgraph* g2 = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g2, ggml_scale(ctx.get(), small, 2.0f));
    ggml_backend_sched_reset(sched.get());
    return orvikasr::core_sched::alloc_graph(sched.get(), g2, "test") ? 1 : 2;
  });
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.err.find("test: a compute buffer"), std::string::npos) << o.err;
}

// Under address limits from too small for the scheduler's own tables to
// just enough for the call: the open is refused with a message (ggml would
// have gone on without the tables and died at the first graph), and a call
// that ends without a result says why too. Which of the two a limit gives
// depends on what else the process has mapped under the cap (thread stacks,
// the BLAS library's buffers); neither is a signal.
TEST(ComputeBuffer, UnderATightAddressLimitTheOpenOrTheCallEndsWithAMessage) {
  TempDir dir;
  ASSERT_TRUE(omniasr_test::model().write(dir / "m.gguf"));
  const std::vector<float> pcm = orvikasr_testkit::tone_pcm(16000);
  for (const uint64_t cap_mb : {2048, 2560, 3072, 3584, 4096}) {
    const recogniser_table::Outcome o = recogniser_table::run_in_child(
        dir / "child.err", [&] { return transcribe(dir / "m.gguf", "omniasr", pcm, cap_mb << 20); });
    ASSERT_TRUE(o.exited) << cap_mb << " MB: killed by signal " << o.code << "\n" << o.err;
    if (o.code == 2) {
      EXPECT_TRUE(o.err.find("a scheduler for graphs of") != std::string::npos ||
                  o.err.find("out of memory while opening") != std::string::npos)
          << cap_mb << " MB:\n"
          << o.err;
    } else if (o.code == 1) {
      // The fixture's vocabulary holds no text, so a call that runs through
      // ends with an empty one.
      EXPECT_TRUE(o.err.find("gave no text") != std::string::npos || o.err.find("no memory") != std::string::npos ||
                  o.err.find("a compute buffer") != std::string::npos ||
                  o.err.find("out of memory during transcription") != std::string::npos)
          << cap_mb << " MB:\n"
          << o.err;
    }
  }
}

// A loader whose scheduler takes graphs of 262144 nodes (some 5 GB of
// tables) under a 4 GB address limit: the open is refused naming the
// scheduler, where ggml would have gone on without its tables.
TEST(ComputeBuffer, ASchedulerBeyondTheAddressLimitRefusesTheLoaderByName) {
  namespace cf = orvikasr::core_frame;
  namespace o = orvikasr::moss_tts_local;
  orvikasr_testkit::SweepFamily f;
  f.family = "moss_tts_local";
  f.architecture = "moss-tts-local";
  f.u32_keys = {{"moss_tts_local.llm.num_layers", 2}, {"moss_tts_local.local.num_layers", 2}, {"moss.n_vq", 2}};
  auto add = [&](const std::vector<cf::RowInfo>& rows, std::vector<orvikasr_testkit::SweepRow>& to) {
    for (const cf::RowInfo& r : rows) {
      to.push_back({r.name, r.kind == cf::TensorKind::kFatal, r.use == orvikasr::core_gguf::TensorUse::kElementwise});
    }
  };
  add(cf::describe(o::global_table()), f.globals);
  add(cf::describe(o::llm_layer_table()), f.layers);
  add(cf::describe(o::local_layer_table()), f.layers);
  add(cf::describe(o::codebook_table()), f.layers);
  TempDir dir;
  ASSERT_TRUE(orvikasr_testkit::minimal_model(f).write(dir / "m.gguf"));
  const ChildOpen r = open_in_child(dir / "m.gguf", "moss_tts_local", uint64_t{4} << 30);
  ASSERT_TRUE(r.exited) << "died: " << r.err;
  EXPECT_FALSE(r.opened);
  if (!kAddressSanitizer) {
    EXPECT_NE(r.err.find("a scheduler for graphs of 262144 nodes"), std::string::npos) << r.err;
  }
  // With room for its tables it opens.
  const ChildOpen roomy = open_in_child(dir / "m.gguf", "moss_tts_local", kAddressCap);
  EXPECT_TRUE(roomy.opened) << roomy.err;
}

// Strides of 1 keep every sample a frame: 20 s of audio ask the encoder for
// a pass of 320000 frames (and the score matrices of a terabyte). The call
// ends with a message.
TEST(ComputeBuffer, AnOmniAsrFileOfUnitStridesEndsTwentySecondsWithAMessage) {
  TempDir dir;
  GgufModel m = omniasr_test::model();
  m.set_i32_array("omniasr.cnn_strides", {1, 1, 1});
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const std::vector<float> pcm = orvikasr_testkit::tone_pcm(20 * 16000);
  const recogniser_table::Outcome o = recogniser_table::run_in_child(
      dir / "child.err", [&] { return transcribe(dir / "m.gguf", "omniasr", pcm, kAddressCap); });
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.err.find("omniasr.cnn_strides"), std::string::npos) << o.err;
}

// Ten minutes on a normal file in one stretch (the session's slices made as
// long as the audio) under an address limit: ended with a message, never a
// signal.
TEST(ComputeBuffer, TenMinutesInOneStretchUnderAnAddressLimitEndWithAMessage) {
  TempDir dir;
  ASSERT_TRUE(omniasr_test::model().write(dir / "m.gguf"));
  const std::vector<float> pcm = orvikasr_testkit::tone_pcm(600 * 16000);
  const recogniser_table::Outcome o = recogniser_table::run_in_child(dir / "child.err", [&] {
    setenv("ORVIKASR_SESSION_CHUNK_SECONDS", "600", 1);
    return transcribe(dir / "m.gguf", "omniasr", pcm, kAddressCap);
  });
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.err.find("encoder frames"), std::string::npos) << o.err;
}

// ---------------------------------------------------------------- side files

// A FIFO where the MioTTS tokenizer belongs: the open goes on at once
// without it (a blocked open would hold the child until the alarm).
TEST(SideFile, AFifoTokenizerBesideAModelIsRefusedAtOnce) {
  TempDir dir;
  GgufModel m = tts_kv_models::mio_model();
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  ASSERT_EQ(mkfifo((dir / "tokenizer.json").c_str(), 0600), 0);
  const recogniser_table::Outcome o = recogniser_table::run_in_child(dir / "child.err", [&] {
    alarm(120);  // a hang ends as a signal, and the case fails
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").c_str(), "miotts", 1);
    const int code = s != nullptr ? 0 : 2;
    orvikasr_session_close(s);
    return code;
  });
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << " (a hang on the FIFO?)\n" << o.err;
  EXPECT_NE(o.err.find("tokenizer.json' is not a regular file"), std::string::npos) << o.err;
}

// A developer's mel feature file of 600 MB (a hole) is refused by its size
// before it is read, and the call goes on from the audio.
TEST(SideFile, AMelFeatureFileBeyondItsBoundIsRefusedUnread) {
  TempDir dir;
  const recogniser_table::Recogniser* moss = nullptr;
  for (const recogniser_table::Recogniser& r : recogniser_table::recognisers()) {
    if (std::string(r.name) == "moss_audio") moss = &r;
  }
  ASSERT_NE(moss, nullptr);
  const fs::path model = recogniser_table::write_model(*moss, dir.path(), nullptr, nullptr);
  const fs::path mel = dir / "mel.bin";
  std::FILE* f = std::fopen(mel.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::resize_file(mel, uint64_t{600} << 20);
  const std::vector<float> pcm = orvikasr_testkit::tone_pcm(16000);
  const recogniser_table::Outcome o = recogniser_table::run_in_child(dir / "child.err", [&] {
    setenv("ORVIKASR_MOSS_AUDIO_MEL_FILE", mel.c_str(), 1);
    return transcribe(model, moss->backend, pcm, kAddressCap);
  });
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
  EXPECT_NE(o.err.find("more than the 536870912 bytes a mel feature file may"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("loaded mel from"), std::string::npos) << o.err;
}

}  // namespace allocation_tests
