// A weight stored transposed holds the right number of values in the wrong
// order: a loader that checks element counts only would compute wrong
// numbers from it without a word. Every recogniser's model is written once
// per two-dimensional tensor whose two sizes differ, with that tensor
// transposed (values and shape), and each open must fail naming the
// tensor. Each open runs in a child process, so a loader that crashes on
// the transposed tensor fails its case instead of the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/enc_dec_asr/dolphin_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/sanm/sanm_models.hpp"
#include "orvikasr.h"
#include "recognisers.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using recogniser_table::Recogniser;

// Values in ggml order of a [n0, n1] tensor, as those of its [n1, n0] transpose.
template <typename T>
std::vector<T> transposed(const std::vector<T>& v, int64_t n0, int64_t n1) {
  std::vector<T> out(v.size());
  for (int64_t r = 0; r < n1; ++r) {
    for (int64_t c = 0; c < n0; ++c) out[static_cast<size_t>(c * n1 + r)] = v[static_cast<size_t>(r * n0 + c)];
  }
  return out;
}

bool sweeps(int64_t n0, int64_t n1) { return n0 > 1 && n1 > 1 && n0 != n1; }

void transpose_in(GgufModel& m, const std::string& name) {
  orvikasr_testkit::TensorDesc* t = m.tensor(name);
  const int64_t n0 = t->shape[0], n1 = t->shape[1];
  t->values = transposed(m.values(name), n0, n1);
  t->shape = {n1, n0};
  // A block type whose block no longer divides the row is stored as F32.
  if (n1 % ggml_blck_size(t->type) != 0) t->type = GGML_TYPE_F32;
}

void transpose_in(whisper_test::ModelFile& f, const std::string& name) {
  for (whisper_test::Tensor& t : f.tensors) {
    if (t.name != name) continue;
    t.values = transposed(t.values, t.ne[0], t.ne[1]);
    std::swap(t.ne[0], t.ne[1]);
  }
}

// The tensors the sweep transposes, in file order.
std::vector<std::string> swept(const Recogniser& r) {
  std::vector<std::string> names;
  if (!r.gguf) {
    const whisper_test::ModelFile f = recogniser_table::whisper_model();
    for (const whisper_test::Tensor& t : f.tensors) {
      if (t.ne.size() == 2 && sweeps(t.ne[0], t.ne[1])) names.push_back(t.name);
    }
    return names;
  }
  const GgufModel m = r.gguf();
  for (const orvikasr_testkit::TensorDesc& t : m.tensors()) {
    if (t.shape.size() == 2 && sweeps(t.shape[0], t.shape[1])) names.push_back(t.name);
  }
  return names;
}

// Tensors whose transpose opens: banks a family reads in either order by
// design (it looks at which dimension holds the frequencies), one a family
// does not read at all (Qwen3-ASR computes its own bank), and one a family
// replaces with a bank of its own, with a warning, when it has another shape
// (Hojo ASR).
bool either_order(const Recogniser& r, const std::string& tensor) {
  const std::string name = r.name;
  return (name == "glm_asr" || name == "voxtral" || name == "qwen3_asr" || name == "hojo_asr") &&
         tensor == "audio.mel_filters";
}

constexpr int kOpened = 0, kRefused = 1;

recogniser_table::Outcome open_in_child(const Recogniser& r, const fs::path& dir, const fs::path& model) {
  return recogniser_table::run_in_child(dir / "child.err", [&] {
    const orvikasr_session_params p{1, 1, 0, 0, 1, -1};
    orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), r.backend, &p);
    if (s == nullptr) return kRefused;
    orvikasr_session_close(s);
    return kOpened;
  });
}

class TransposedTensor : public ::testing::TestWithParam<Recogniser> {};

TEST_P(TransposedTensor, IsRefusedByName) {
  const Recogniser& r = GetParam();
  {
    // The model as written opens: each refusal below is the transpose's.
    TempDir dir;
    const auto o = open_in_child(r, dir.path(), recogniser_table::write_model(r, dir.path(), nullptr, nullptr));
    ASSERT_TRUE(o.exited && o.code == kOpened) << o.err;
  }
  const std::vector<std::string> names = swept(r);
  ASSERT_FALSE(names.empty());
  // The model is made once; each case transposes one tensor, writes the
  // file and puts the tensor back (a family with a real vocabulary takes
  // far longer to make than to write).
  std::optional<GgufModel> base;
  if (r.gguf) base.emplace(r.gguf());
  for (const std::string& name : names) {
    TempDir dir;
    fs::path model;
    if (base) {
      const orvikasr_testkit::TensorDesc kept = *base->tensor(name);
      transpose_in(*base, name);
      model = dir / "model.gguf";
      ASSERT_TRUE(base->write(model)) << name;
      *base->tensor(name) = kept;
      if (r.side) r.side(dir.path());
    } else {
      model = recogniser_table::write_model(r, dir.path(), nullptr,
                                            [&](whisper_test::ModelFile& f) { transpose_in(f, name); });
    }
    const auto o = open_in_child(r, dir.path(), model);
    ASSERT_TRUE(o.exited) << name << ": killed by signal " << o.code << "\n" << o.err;
    if (either_order(r, name)) {
      EXPECT_EQ(o.code, kOpened) << name << " transposed refused:\n" << o.err;
      continue;
    }
    EXPECT_EQ(o.code, kRefused) << name << " transposed opened:\n" << o.err;
    EXPECT_NE(o.err.find("'" + name + "'"), std::string::npos) << name << " not named:\n" << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRecogniser, TransposedTensor, ::testing::ValuesIn(recogniser_table::recognisers()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tensors whose wrong order the sweep above cannot reach: position biases
// of heads as wide as they are many (square), kernels of more than two
// dimensions, a stem kernel of another size, and a bias stored as a column
// of one value per row. Each is refused, naming the tensor.
struct Named {
  const char* name;
  const char* backend;
  std::function<GgufModel()> model;
  std::function<void(GgufModel&)> edit;
  const char* tensor;
};
void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

parakeet_test::Options narrow_heads() {
  parakeet_test::Options o;
  o.n_heads = 2;
  o.head_dim = 8;
  return o;
}

GgufModel dolphin() {
  dolphin_test::Dims d;
  d.enc_pe = 64;
  return dolphin_test::model(d);
}

const std::vector<Named>& named() {
  static const std::vector<Named> kNamed = {
      {"position_bias_u_heads_first", "parakeet", [] { return parakeet_test::model(narrow_heads()); },
       [](GgufModel& m) { transpose_in(m, "encoder.layers.0.attn.pos_bias_u"); }, "encoder.layers.0.attn.pos_bias_u"},
      {"position_bias_v_heads_first", "parakeet", [] { return parakeet_test::model(narrow_heads()); },
       [](GgufModel& m) { transpose_in(m, "encoder.layers.1.attn.pos_bias_v"); }, "encoder.layers.1.attn.pos_bias_v"},
      {"filterbank_bins_first", "parakeet", [] { return parakeet_test::model({}); },
       [](GgufModel& m) { transpose_in(m, "preprocessor.fb"); }, "preprocessor.fb"},
      {"cif_kernel_outputs_first", "paraformer", [] { return sanm_test::paraformer({}); },
       [](GgufModel& m) {
         orvikasr_testkit::TensorDesc* t = m.tensor("paraformer.cif.conv.w");
         t->shape = {t->shape[2], t->shape[1], t->shape[0]};
       },
       "paraformer.cif.conv.w"},
      {"joint_bias_as_a_column", "parakeet", [] { return parakeet_test::model({}); },
       [](GgufModel& m) {
         const int64_t j = m.tensor("joint.enc.bias")->shape[0];
         m.reshape_tensor("joint.enc.bias", {1, j});
       },
       "joint.enc.bias"},
      {"dolphin_stem_4x3", "dolphin", dolphin,
       [](GgufModel& m) {
         const int64_t c = m.tensor("enc.sub.conv0.weight")->shape[3];
         m.reshape_tensor("enc.sub.conv0.weight", {4, 3, 1, c});
       },
       "enc.sub.conv0.weight"},
      {"dolphin_stem_3x4", "dolphin", dolphin,
       [](GgufModel& m) {
         const int64_t c = m.tensor("enc.sub.conv1.weight")->shape[3];
         m.reshape_tensor("enc.sub.conv1.weight", {3, 4, c, c});
       },
       "enc.sub.conv1.weight"},
  };
  return kNamed;
}

class WrongOrder : public ::testing::TestWithParam<Named> {};

TEST_P(WrongOrder, IsRefusedByName) {
  const Named& n = GetParam();
  const Recogniser r{n.name, n.backend, n.model, nullptr};
  TempDir dir;
  GgufModel m = n.model();
  n.edit(m);
  const fs::path path = dir / "model.gguf";
  ASSERT_TRUE(m.write(path));
  const auto o = open_in_child(r, dir.path(), path);
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
  EXPECT_EQ(o.code, kRefused) << o.err;
  EXPECT_NE(o.err.find(std::string("'") + n.tensor + "'"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongOrder, ::testing::ValuesIn(named()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
