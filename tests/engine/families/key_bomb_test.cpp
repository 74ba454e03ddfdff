// A small model file whose keys or tensor table claim more than its data
// hold is refused by the name of what it claims, before anything is sized
// by the claim: each file is opened through the C interface in a child
// process of its own, whose peak resident memory must stay small. And a
// weight stored in a type its graph has no kernel for refuses the file by
// the weight's name.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/families/child_open.hpp"
#include "engine/families/small_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "families/kokoro/kokoro_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace key_bomb_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using families_test::ChildOpen;
using families_test::kAddressSanitizer;
using families_test::open_in_child;
using orvikasr_testkit::GgufModel;
using small_models::btc_model;
using small_models::htdemucs_model;
using small_models::mel_band_model;
using small_models::beat_this_model;
using small_models::mt3_model;
using small_models::piano_model;
using small_models::tabcnn_model;

constexpr long kPeakLimitKb = 64 * 1024;

struct Bomb {
  const char* what;
  const char* backend;
  std::function<bool(const fs::path&)> write;
  std::vector<const char*> named;  // every text the refusal must hold
};

bool write_edited(GgufModel m, const std::function<void(GgufModel&)>& edit, const fs::path& p) {
  edit(m);
  return m.write(p);
}

// A Kokoro file whose first upsampling weight claims 2 GiB: the file is
// that long, its data a hole.
bool write_sparse_kokoro(const fs::path& p) {
  orvikasr_testkit::SparseFile f("kokoro");
  for (const char* n : orvikasr::kokoro::kRequired) f.tensor(n, {4}, GGML_TYPE_F32);
  f.tensor("dec.gen.ups.0.weight", {32, 4096, 8192}, GGML_TYPE_F16);
  f.tensor("dec.gen.ups.1.weight", {12, 128, 256}, GGML_TYPE_F16);
  return f.write(p);
}

const std::vector<Bomb>& bombs() {
  static const std::vector<Bomb> k = {
      {"mt3 mel bins", "mt3",
       [](const fs::path& p) {
         return write_edited(mt3_model(), [](GgufModel& m) { m.set_u32("mt3.spectrogram.num_mel_bins", 2147483647u); }, p);
       },
       {"mt3.spectrogram.num_mel_bins"}},
      {"tabcnn sample rate", "tabcnn",
       [](const fs::path& p) {
         return write_edited(tabcnn_model(), [](GgufModel& m) { m.set_u32("tabcnn.sample_rate", 1000000000u); }, p);
       },
       {"tabcnn.sample_rate"}},
      // Every key in its range, but the constant-Q kernels of a 1 Hz bin at
      // 192 kHz would take far more than this file's data justify.
      {"tabcnn kernel bank", "tabcnn",
       [](const fs::path& p) {
         return write_edited(
             tabcnn_model(),
             [](GgufModel& m) {
               m.set_u32("tabcnn.sample_rate", 192000).set_f32("tabcnn.fmin_hz", 1.0f);
               m.set_u32("tabcnn.n_bins", 96).set_u32("tabcnn.bins_per_octave", 24);
             },
             p);
       },
       {"tabcnn.sample_rate", "tabcnn.fmin_hz", "justifies"}},
      {"piano n_fft", "piano-transcription",
       [](const fs::path& p) {
         return write_edited(piano_model(), [](GgufModel& m) { m.set_u32("piano.n_fft", 2147483647u); }, p);
       },
       {"piano.n_fft"}},
      {"piano filterbank", "piano-transcription",
       [](const fs::path& p) {
         return write_edited(
             piano_model(), [](GgufModel& m) { m.set_u32("piano.n_fft", 65536).set_u32("piano.n_mels", 1024); }, p);
       },
       {"piano.n_fft", "piano.n_mels", "justifies"}},
      {"htdemucs nfft", "htdemucs",
       [](const fs::path& p) {
         return write_edited(htdemucs_model(), [](GgufModel& m) { m.set_u32("htdemucs.nfft", 100000000u); }, p);
       },
       {"htdemucs.nfft"}},
      {"kokoro sparse upsampling weight", "kokoro", write_sparse_kokoro, {"dec.gen.ups.0.weight"}},
      {"beat this n_fft", "beat-this",
       [](const fs::path& p) {
         return write_edited(beat_this_model(), [](GgufModel& m) { m.set_u32("beat-this.n_fft", 2147483647u); }, p);
       },
       {"beat-this.n_fft"}},
      {"btc chord count", "btc",
       [](const fs::path& p) {
         return write_edited(btc_model(), [](GgufModel& m) { m.set_u32("btc.n_chords", 4000000000u); }, p);
       },
       {"btc.n_chords"}},
      {"mel-band stem count", "mel-band-roformer",
       [](const fs::path& p) {
         return write_edited(mel_band_model(),
                             [](GgufModel& m) { m.set_u32("mel-band-roformer.num_stems", 2000000000u); }, p);
       },
       {"mel-band-roformer.num_stems"}},
  };
  return k;
}

class KeyBomb : public ::testing::TestWithParam<size_t> {};

// Each bomb in a fresh process and beside address space its parent mapped
// before (as the tests that ran before it in the same process leave): the
// child's room is its own either way, so the refusal is the same.
TEST_P(KeyBomb, IsRefusedByNameWithSmallPeakMemory) {
  const Bomb& b = bombs()[GetParam()];
  TempDir dir;
  const fs::path p = dir / "bomb.gguf";
  ASSERT_TRUE(b.write(p)) << b.what;
  for (const size_t reserved : {size_t{0}, size_t{4} << 30}) {
    SCOPED_TRACE(reserved);
    void* held = nullptr;
    if (reserved > 0) {
      held = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      ASSERT_NE(held, MAP_FAILED);
    }
    const ChildOpen r = open_in_child(p, b.backend, uint64_t{4} << 30);
    if (held != nullptr) munmap(held, reserved);
    EXPECT_TRUE(r.exited) << b.what << " died: " << r.err;
    EXPECT_FALSE(r.opened) << b.what;
    for (const char* n : b.named) {
      EXPECT_NE(r.err.find(n), std::string::npos) << b.what << " names no '" << n << "': " << r.err;
    }
    if (!kAddressSanitizer) {
      EXPECT_LT(r.peak_kb, kPeakLimitKb) << b.what << ": peak " << r.peak_kb / 1024 << " MB";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, KeyBomb, ::testing::Range<size_t>(0, bombs().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return families_test::case_name(bombs()[i.param].what); });

// The same small files, unedited, open: the refusals are the claims', not
// the families'.
TEST(KeyBombBase, TheUneditedFilesOpen) {
  TempDir dir;
  const struct {
    const char* backend;
    GgufModel model;
  } bases[] = {{"mt3", mt3_model()}, {"tabcnn", tabcnn_model()}, {"piano-transcription", piano_model()},
               {"htdemucs", htdemucs_model()}, {"btc", btc_model()}};
  for (const auto& b : bases) {
    ASSERT_TRUE(b.model.write(dir / "m.gguf"));
    const ChildOpen r = open_in_child(dir / "m.gguf", b.backend, uint64_t{4} << 30);
    EXPECT_TRUE(r.opened) << b.backend << ": " << r.err;
  }
}

// Every tensor of the MT3 file stored as I32 in turn: no graph of the
// family takes integer weights, and the file is refused naming the tensor.
TEST(WrongWeightType, EveryMt3TensorStoredAsI32IsRefusedByName) {
  TempDir dir;
  const GgufModel base = mt3_model();
  for (const auto& t : base.tensors()) {
    GgufModel m = base;
    m.retype_tensor(t.name, GGML_TYPE_I32);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "mt3", 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr) << t.name << " as I32 opened";
    orvikasr_session_close(s);
    EXPECT_NE(err.find("'" + t.name + "'"), std::string::npos) << t.name << ": " << err;
  }
}

// The same for the BTC and HTDemucs files: each of their tensors stored as
// I32 in turn refuses the file by the tensor's name (HTDemucs binds every
// tensor optionally, but each is a weight read as floats).
TEST(WrongWeightType, EveryBtcAndHtdemucsTensorStoredAsI32IsRefusedByName) {
  TempDir dir;
  const struct {
    const char* backend;
    GgufModel model;
  } bases[] = {{"btc", btc_model()}, {"htdemucs", htdemucs_model()}};
  for (const auto& b : bases) {
    for (const auto& t : b.model.tensors()) {
      GgufModel m = b.model;
      m.retype_tensor(t.name, GGML_TYPE_I32);
      ASSERT_TRUE(m.write(dir / "m.gguf"));
      testing::internal::CaptureStderr();
      orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), b.backend, 1);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(s, nullptr) << b.backend << ": " << t.name << " as I32 opened";
      orvikasr_session_close(s);
      EXPECT_NE(err.find("'" + t.name + "'"), std::string::npos) << b.backend << ": " << t.name << ": " << err;
    }
  }
}

}  // namespace key_bomb_tests
