// The crafted-file sweep: for every recogniser and for the loaders with
// small files of their own, the valid file and its mutants (each integer
// key at 0, 1, 2^31 - 1, 2^63 - 1 and -1; each key stored in a wrong type;
// each float key NaN; each matrix transposed; the file cut short) open or are
// refused, each in a child process of its own, with no signal, no hang and a
// peak resident memory under 256 MB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/families/child_open.hpp"
#include "engine/families/recognisers.hpp"
#include "engine/families/small_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/tts_codec_loaders/qwen3_tts_model.hpp"
#include "engine/tts_kv_loaders/kv_models.hpp"
#include "engine/whisper/whisper_file.hpp"
#include "testkit/testkit.hpp"

namespace crafted_sweep_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using families_test::Child;
using families_test::ChildOpen;
using families_test::kAddressSanitizer;
using orvikasr_testkit::GgufModel;

constexpr long kPeakLimitKb = 256 * 1024;
constexpr uint64_t kAddressCap = uint64_t{8} << 30;

struct Family {
  std::string name;
  const char* backend;
  std::function<GgufModel()> model;
  std::function<void(const fs::path& dir)> side;  // may be null
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

std::vector<Family> families() {
  std::vector<Family> out;
  for (const recogniser_table::Recogniser& r : recogniser_table::recognisers()) {
    if (r.gguf) out.push_back({r.name, r.backend, r.gguf, r.side});
  }
  const struct {
    const char* name;
    const char* backend;
    GgufModel (*model)();
  } loaders[] = {
      {"mt3", "mt3", small_models::mt3_model},
      {"tabcnn", "tabcnn", small_models::tabcnn_model},
      {"piano", "piano-transcription", small_models::piano_model},
      {"htdemucs", "htdemucs", small_models::htdemucs_model},
      {"btc", "btc", small_models::btc_model},
      {"mel_band", "mel-band-roformer", small_models::mel_band_model},
      {"crepe", "crepe", [] { return small_models::crepe_model(); }},
      {"miotts", "miotts", tts_kv_models::mio_model},
      {"dia", "dia", tts_kv_models::dia_model},
      {"csm", "csm", tts_kv_models::csm_model},
      {"qwen3_tts", "qwen3-tts", [] { return qwen3_tts_model::model(); }},
  };
  for (const auto& l : loaders) out.push_back({l.name, l.backend, l.model, nullptr});
  return out;
}

struct Mutant {
  std::string what;
  std::function<void(GgufModel&)> edit;  // null: the file as written
  double cut = 0.0;                      // above 0: the written file cut to this share of its length
};

std::vector<Mutant> mutants(const GgufModel& m) {
  std::vector<Mutant> out = {{"valid", nullptr}};
  for (const orvikasr_testkit::KeyDesc& k : m.keys()) {
    if (k.name == "general.architecture") continue;
    const std::string n = k.name;
    if (orvikasr_testkit::is_integer_key(k.type)) {
      out.push_back({n + " = 0", [n](GgufModel& e) { e.set_u32(n, 0); }});
      out.push_back({n + " = 1", [n](GgufModel& e) { e.set_u32(n, 1); }});
      out.push_back({n + " = 2^31-1", [n](GgufModel& e) { e.set_u32(n, 2147483647u); }});
      out.push_back({n + " = 2^63-1", [n](GgufModel& e) { e.set_i64(n, std::numeric_limits<int64_t>::max()); }});
      out.push_back({n + " = -1", [n](GgufModel& e) { e.set_i32(n, -1); }});
      out.push_back({n + " as text", [n](GgufModel& e) { e.set_str(n, "7"); }});
    } else if (k.type == GGUF_TYPE_FLOAT32 || k.type == GGUF_TYPE_FLOAT64) {
      out.push_back({n + " = NaN", [n](GgufModel& e) { e.set_f32(n, std::nanf("")); }});
      out.push_back({n + " = inf", [n](GgufModel& e) { e.set_f32(n, INFINITY); }});
      out.push_back({n + " as an integer", [n](GgufModel& e) { e.set_u32(n, 3000000); }});
    } else {
      out.push_back({n + " as an integer", [n](GgufModel& e) { e.set_u32(n, 3000000); }});
    }
  }
  for (const orvikasr_testkit::TensorDesc& t : m.tensors()) {
    if (t.shape.size() < 2 || t.shape[0] == t.shape[1]) continue;
    std::vector<int64_t> swapped = t.shape;
    std::swap(swapped[0], swapped[1]);
    const std::string n = t.name;
    out.push_back({n + " transposed", [n, swapped](GgufModel& e) { e.reshape_tensor(n, swapped); }});
  }
  for (const double cut : {0.1, 0.5, 0.99}) out.push_back({"cut to " + std::to_string(cut), nullptr, cut});
  return out;
}

// One case of a sweep: what it is, and how it writes its file into a folder
// of its own (false: an edit the writer cannot express).
struct Case {
  std::string what;
  std::function<bool(const fs::path& dir, fs::path& file)> write;
};

// Children run a few at a time: each writes its file into a folder of its
// own (with the family's side files), the folder kept until it ends. The
// case named "valid" must open, and some case must.
void run_sweep(const std::string& name, const char* backend, const std::vector<Case>& all) {
  TempDir dir;
  constexpr size_t kAtOnce = 4;
  int opened = 0;
  for (size_t at = 0; at < all.size(); at += kAtOnce) {
    std::vector<Child> running;
    std::vector<size_t> which;
    for (size_t i = at; i < all.size() && i < at + kAtOnce; ++i) {
      const fs::path sub = dir / std::to_string(i);
      fs::create_directories(sub);
      fs::path p;
      if (!all[i].write(sub, p)) continue;
      running.push_back(families_test::start_child(p, backend, kAddressCap));
      which.push_back(i);
    }
    for (size_t j = 0; j < running.size(); ++j) {
      const ChildOpen r = families_test::finish_child(running[j]);
      const std::string& what = all[which[j]].what;
      EXPECT_TRUE(r.exited) << name << ", " << what << ": ended by a signal\n" << r.err;
      if (!kAddressSanitizer) {
        EXPECT_LT(r.peak_kb, kPeakLimitKb) << name << ", " << what << ": peak " << r.peak_kb / 1024 << " MB";
      }
      if (what == "valid") {
        EXPECT_TRUE(r.opened) << name << ": the valid file is refused\n" << r.err;
      }
      if (!r.opened && r.exited) {
        EXPECT_FALSE(r.err.empty()) << name << ", " << what << ": refused silently";
      }
      opened += r.opened ? 1 : 0;
    }
    for (size_t i : which) fs::remove_all(dir / std::to_string(i));
  }
  EXPECT_GT(opened, 0) << name;
}

// A file cut to `share` of its length.
bool cut_to(const fs::path& p, double share) {
  const size_t size = static_cast<size_t>(fs::file_size(p));
  return orvikasr_testkit::truncate_file(p, static_cast<size_t>(static_cast<double>(size) * share));
}

class CraftedSweep : public ::testing::TestWithParam<Family> {};

TEST_P(CraftedSweep, EveryMutantOpensOrIsRefusedWithoutASignal) {
  const Family& f = GetParam();
  const GgufModel base = f.model();
  std::vector<Case> cases;
  for (const Mutant& mu : mutants(base)) {
    cases.push_back({mu.what, [&f, &base, mu](const fs::path& dir, fs::path& p) {
                       GgufModel m = base;
                       if (mu.edit) mu.edit(m);
                       p = dir / "m.gguf";
                       if (!m.write(p)) return false;
                       if (f.side) f.side(dir);
                       return mu.cut <= 0.0 || cut_to(p, mu.cut);
                     }});
  }
  run_sweep(f.name, f.backend, cases);
}

// Whisper's own file format: each header field and the filterbank's sizes
// at 0, 1, 2^31 - 1 and -1, the magic changed, the vocabulary's count at
// the same values, each matrix record transposed or of an unknown type, and
// the file cut short.
TEST(CraftedSweep, EveryMutantOfAWhisperFileOpensOrIsRefusedWithoutASignal) {
  using whisper_test::ModelFile;
  using Edit = std::function<void(ModelFile&)>;
  std::vector<std::pair<std::string, Edit>> edits = {{"valid", nullptr},
                                                     {"magic", [](ModelFile& f) { f.magic = 0x46554747; }}};
  const struct {
    const char* name;
    int32_t ModelFile::*top;
    int32_t whisper_test::Dims::*dim;
  } fields[] = {{"n_vocab", nullptr, &whisper_test::Dims::n_vocab},
                {"n_audio_ctx", nullptr, &whisper_test::Dims::n_audio_ctx},
                {"n_audio_state", nullptr, &whisper_test::Dims::n_audio_state},
                {"n_audio_head", nullptr, &whisper_test::Dims::n_audio_head},
                {"n_audio_layer", nullptr, &whisper_test::Dims::n_audio_layer},
                {"n_text_ctx", nullptr, &whisper_test::Dims::n_text_ctx},
                {"n_text_state", nullptr, &whisper_test::Dims::n_text_state},
                {"n_text_head", nullptr, &whisper_test::Dims::n_text_head},
                {"n_text_layer", nullptr, &whisper_test::Dims::n_text_layer},
                {"n_mels", nullptr, &whisper_test::Dims::n_mels},
                {"ftype", nullptr, &whisper_test::Dims::ftype},
                {"filterbank n_mel", &ModelFile::fb_n_mel, nullptr},
                {"filterbank n_fft", &ModelFile::fb_n_fft, nullptr}};
  for (const auto& fd : fields) {
    for (const int32_t v : {0, 1, INT32_MAX, -1}) {
      edits.push_back({std::string(fd.name) + " = " + std::to_string(v), [fd, v](ModelFile& f) {
                         if (fd.top != nullptr) {
                           f.*(fd.top) = v;
                         } else {
                           f.dims.*(fd.dim) = v;
                         }
                       }});
    }
  }
  const ModelFile base = recogniser_table::whisper_model();
  for (size_t i = 0; i < base.tensors.size(); ++i) {
    const whisper_test::Tensor& t = base.tensors[i];
    if (t.ne.size() >= 2 && t.ne[0] != t.ne[1]) {
      edits.push_back(
          {t.name + " transposed", [i](ModelFile& f) { std::swap(f.tensors[i].ne[0], f.tensors[i].ne[1]); }});
    }
    if (t.ne.size() >= 2) edits.push_back({t.name + " of type 99", [i](ModelFile& f) { f.tensors[i].type = 99; }});
  }
  std::vector<Case> cases;
  for (const auto& [what, edit] : edits) {
    cases.push_back({what, [&base, edit](const fs::path& dir, fs::path& p) {
                       ModelFile f = base;
                       if (edit) edit(f);
                       p = dir / "ggml-tiny.bin";
                       f.write(p);
                       return true;
                     }});
  }
  // The vocabulary's count, the first value of its section.
  for (const int32_t v : {1, INT32_MAX, -1}) {
    cases.push_back({"vocabulary count = " + std::to_string(v), [&base, v](const fs::path& dir, fs::path& p) {
                       std::vector<size_t> at;
                       std::vector<uint8_t> b = base.bytes(&at);
                       if (at.size() < 3 || at[2] + 4 > b.size()) return false;
                       std::memcpy(b.data() + at[2], &v, 4);
                       p = dir / "ggml-tiny.bin";
                       whisper_test::write_bytes(p, b);
                       return true;
                     }});
  }
  for (const double cut : {0.1, 0.5, 0.99}) {
    cases.push_back({"cut to " + std::to_string(cut), [&base, cut](const fs::path& dir, fs::path& p) {
                       p = dir / "ggml-tiny.bin";
                       base.write(p);
                       return cut_to(p, cut);
                     }});
  }
  run_sweep("whisper", "whisper", cases);
}

INSTANTIATE_TEST_SUITE_P(Families, CraftedSweep, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& i) { return families_test::case_name(i.param.name); });

}  // namespace crafted_sweep_tests
