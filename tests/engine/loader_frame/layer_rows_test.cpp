// The speech generators' layer tables built from the shared layer rows: each
// row names the tensor a file stores, with the kind and element use the
// family binds it with, and a layer without some tensors has no rows for
// them. The sweep writes files from these same tables, so a misnamed row
// shows only here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/files/loader_frame.h"
#include "families/bark/bark_tables.h"
#include "families/chatterbox/chatterbox_tables.h"
#include "families/miotts/miotts_tables.h"
#include "families/moss_tts_local/moss_tts_local_tables.h"
#include "families/orpheus/orpheus_tables.h"
#include "families/outetts/outetts_tables.h"
#include "families/tada/tada_tables.h"
#include "families/voxtral_tts/voxtral_tts_tables.h"

namespace {

using orvikasr::core_frame::RowInfo;
using orvikasr::core_frame::TensorKind;
using orvikasr::core_gguf::TensorUse;

// One expected table row. The name keeps its literal %u, because describe returns the pattern for
// all layers and not the name of one layer.
struct Want {
  std::string name;
  TensorKind kind;
  TensorUse use;
};

// Pairs a family's described table with the rows written out by hand. Rows are matched by
// position, so the order in want matters as much as the names.
struct LayerRowsCase {
  const char* what;
  std::vector<RowInfo> rows;
  std::vector<Want> want;
};

// The nine llama-style rows under `prefix`, every one of `kind`.
std::vector<Want> llama_rows(const std::string& prefix, TensorKind kind) {
  // Norm weights are expected as elementwise and projections as matrices. The order is fixed
  // because qk_norm_rows edits this list by index: attn_output is at 4 and ffn_norm at 5.
  constexpr TensorUse kVec = TensorUse::kElementwise, kMat = TensorUse::kMatrix;
  return {{prefix + "attn_norm.weight", kind, kVec},   {prefix + "attn_q.weight", kind, kMat},
          {prefix + "attn_k.weight", kind, kMat},      {prefix + "attn_v.weight", kind, kMat},
          {prefix + "attn_output.weight", kind, kMat}, {prefix + "ffn_norm.weight", kind, kVec},
          {prefix + "ffn_gate.weight", kind, kMat},    {prefix + "ffn_up.weight", kind, kMat},
          {prefix + "ffn_down.weight", kind, kMat}};
}

// The llama-style rows with the query and key norms `q_norm` and `k_norm`
// after the output projection and `out` naming that projection.
std::vector<Want> qk_norm_rows(const std::string& prefix, TensorKind kind, const std::string& out,
                               const std::string& q_norm, const std::string& k_norm) {
  std::vector<Want> rows = llama_rows(prefix, kind);
  // Renames the output projection first, then inserts the two norms right behind it. The nine rows
  // become eleven: the query norm at 5, the key norm at 6, and ffn_norm moves from 5 to 7. Moving
  // a row in llama_rows would make these indexes hit the wrong entry.
  rows[4].name = prefix + out;
  rows.insert(rows.begin() + 5, {{prefix + q_norm, kind, TensorUse::kElementwise},
                                 {prefix + k_norm, kind, TensorUse::kElementwise}});
  return rows;
}

// The twelve GPT-2-style rows: `stems` in member order, each a weight and a bias.
std::vector<Want> gpt2_rows(const std::string& prefix, const std::vector<std::string>& stems, TensorKind weights,
                            TensorKind biases, bool host) {
  // With host set, both uses become kHostFloats, so the split between norms and matrices below no
  // longer has any effect.
  const TensorUse vec = host ? TensorUse::kHostFloats : TensorUse::kElementwise;
  const TensorUse mat = host ? TensorUse::kHostFloats : TensorUse::kMatrix;
  std::vector<Want> out;
  for (size_t i = 0; i < stems.size(); ++i) {
    // Stems 0 and 3 are the attention and feed-forward norms, so the callers must list their six
    // stems in that order. For "attn_qkv" at index 1 the weight is a matrix, yet its bias is still
    // elementwise, as every bias is without host.
    const bool norm = i == 0 || i == 3;
    out.push_back({prefix + stems[i] + ".weight", weights, norm ? vec : mat});
    out.push_back({prefix + stems[i] + ".bias", biases, vec});
  }
  return out;
}

TEST(LayerRows, EachSpeechGeneratorsLayerTableNamesTheStoredTensors) {
  namespace cb = orvikasr::chatterbox;
  using orvikasr::core_frame::describe;
  // Short names keep the table below readable. kOpt stands for kSilent, the kind expected for the
  // voxtral_tts and miotts rows and for the bark biases.
  constexpr TensorKind kFatal = TensorKind::kFatal, kReported = TensorKind::kReported, kOpt = TensorKind::kSilent;
  constexpr TensorUse kMat = TensorUse::kMatrix;
  // The expected names are spelled out here and not taken from the family tables, since a wrong
  // name would otherwise agree with itself. A tensor that a layer lacks must leave no row at all:
  // outetts has seven rows and no empty places for norms. In the bias case, names left out of the
  // designated initializers likewise give no rows, and each bias follows its own matrix.
  const std::vector<LayerRowsCase> cases = {
      {"chatterbox llama", describe(cb::llama_layer_table()), llama_rows("t3.blk.%u.", kFatal)},
      {"tada", describe(orvikasr::tada::layer_table()), llama_rows("talker.blk.%u.", kReported)},
      {"voxtral_tts llm", describe(orvikasr::voxtral_tts::layer_table(false)), llama_rows("blk.%u.", kOpt)},
      {"voxtral_tts fm", describe(orvikasr::voxtral_tts::layer_table(true)), llama_rows("fm.blk.%u.", kOpt)},
      {"orpheus", describe(orvikasr::orpheus::layer_table()), llama_rows("talker.blk.%u.", kFatal)},
      {"outetts (no norms)",
       describe(orvikasr::outetts::layer_table()),
       {{"talker.blk.%u.attn_q.weight", kFatal, kMat},
        {"talker.blk.%u.attn_k.weight", kFatal, kMat},
        {"talker.blk.%u.attn_v.weight", kFatal, kMat},
        {"talker.blk.%u.attn_output.weight", kFatal, kMat},
        {"talker.blk.%u.ffn_gate.weight", kFatal, kMat},
        {"talker.blk.%u.ffn_up.weight", kFatal, kMat},
        {"talker.blk.%u.ffn_down.weight", kFatal, kMat}}},
      {"miotts (query and key norms)", describe(orvikasr::miotts::llm_layer_table()),
       qk_norm_rows("blk.%u.", kOpt, "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight")},
      {"voxtral_tts codec (its own output and norm names, then the scales)",
       describe(orvikasr::voxtral_tts::codec_block_table(1)),
       [&] {
         // The argument 1 of codec_block_table ends up inside the prefix, while %u still stands
         // for the layer. Both have to be in the expected name.
         const std::string p = "codec.dec.tfm.1.blk.%u.";
         std::vector<Want> rows = qk_norm_rows(p, kOpt, "attn_o.weight", "q_norm.weight", "k_norm.weight");
         // The scales come after the feed-forward rows and bring the eleven rows to thirteen.
         // Their names have no ".weight" ending.
         rows.push_back({p + "attn_scale", kOpt, TensorUse::kElementwise});
         rows.push_back({p + "ffn_scale", kOpt, TensorUse::kElementwise});
         return rows;
       }()},
      {"projection biases after their matrices, elementwise",
       describe(orvikasr::core_llm::layer_rows("dec.%u.",
                                               {.q = "q.weight",
                                                .q_bias = "q.bias",
                                                .k = "k.weight",
                                                .k_bias = "k.bias",
                                                .v = "v.weight",
                                                .v_bias = "v.bias",
                                                .out = "o.weight"},
                                               kReported)),
       {{"dec.%u.q.weight", kReported, kMat},
        {"dec.%u.q.bias", kReported, TensorUse::kElementwise},
        {"dec.%u.k.weight", kReported, kMat},
        {"dec.%u.k.bias", kReported, TensorUse::kElementwise},
        {"dec.%u.v.weight", kReported, kMat},
        {"dec.%u.v.bias", kReported, TensorUse::kElementwise},
        {"dec.%u.o.weight", kReported, kMat}}},
      {"chatterbox gpt2", describe(cb::gpt2_layer_table()),
       gpt2_rows("t3.blk.%u.", {"attn_norm", "attn_qkv", "attn_output", "ffn_norm", "ffn_fc", "ffn_proj"}, kFatal,
                 kFatal, false)},
      {"bark coarse (host floats, optional biases)", describe(orvikasr::bark::layer_table("coarse")),
       gpt2_rows("coarse.blk.%u.", {"attn_norm", "attn_qkv", "attn_output", "ffn_norm", "ffn_up", "ffn_down"}, kFatal,
                 kOpt, true)},
      {"moss_tts_local local", describe(orvikasr::moss_tts_local::local_layer_table()),
       gpt2_rows("local.blk.%u.", {"attn_norm", "attn.qkv", "attn.o", "ffn_norm", "ffn.in", "ffn.out"}, kReported,
                 kReported, false)},
  };
  for (const LayerRowsCase& c : cases) {
    // The sizes must agree before the loop indexes both lists. ASSERT leaves the whole test, so
    // the cases after a table of the wrong length don't run.
    ASSERT_EQ(c.rows.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // A wrong name is reported with its row number, because the name can't be relied on to find
      // the row. The kind and use messages give the expected name instead.
      EXPECT_EQ(c.rows[i].name, c.want[i].name) << c.what << " row " << i;
      EXPECT_EQ(c.rows[i].kind, c.want[i].kind) << c.what << " " << c.want[i].name;
      EXPECT_EQ(c.rows[i].use, c.want[i].use) << c.what << " " << c.want[i].name;
    }
  }
}

}  // namespace
