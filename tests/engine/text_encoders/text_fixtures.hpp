// Small models of the text encoders' tests, written with the kit, and the
// numpy reference runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"

namespace text_fixtures {

namespace fs = std::filesystem;

// Builds a tiny text-encoder model in memory and lets a numpy script compute on the same weights.
// parler_file fills the model and, given a directory, also writes each weight there as raw floats.
// reference runs the script through the shell and reads back the floats left in the output file,
// while join_ids and pieces turn ids and token tables into the forms that tests need.
inline bool numpy_available() { return orvikasr_testkit::numpy_present(); }
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_floats;

// Runs reference_text.py with `args` and reads its output; empty on failure.
inline std::vector<float> reference(const std::string& args, const fs::path& out) {
  // `args` stays unquoted so that the shell splits it into several arguments; the two paths are
  // quoted and stay whole.
  const std::string cmd = std::string("/usr/bin/python3 '") + TEXT_ENCODERS_TEST_DIR + "/reference_text.py' " + args +
                          " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(out);
}

inline std::string join_ids(const std::vector<int32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

// Filler pieces so that special ids are rows of the table.
inline std::vector<std::string> pieces(size_t n, const std::vector<std::pair<size_t, std::string>>& set) {
  // Indices in `set` must be below n. pieces(3, {{1, "[CLS]"}}) gives "[unused0]", "[CLS]",
  // "[unused2]".
  std::vector<std::string> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = "[unused" + std::to_string(i) + "]";
  for (const auto& [i, s] : set) v[i] = s;
  return v;
}

using orvikasr_testkit::GgufModel;

struct ParlerFile {
  GgufModel m{"parler-tts"};
  uint32_t d = 8, dkv = 4, heads = 2, ff = 12, layers = 2, buckets = 8, maxd = 16;
  // Must equal the length of the token and score arrays below, 12 each.
  int64_t vocab = 12;
};

inline ParlerFile parler_file(const fs::path& raw) {
  ParlerFile f;
  GgufModel& m = f.m;
  // The decoder and codec counts are 0 because the file carries encoder tensors only.
  m.set_u32("parler.t5enc.d_model", f.d)
      .set_u32("parler.t5enc.d_kv", f.dkv)
      .set_u32("parler.t5enc.d_ff", f.ff)
      .set_u32("parler.t5enc.n_heads", f.heads)
      .set_u32("parler.t5enc.n_layers", f.layers)
      .set_u32("parler.t5enc.rel_attn_num_buckets", f.buckets)
      .set_u32("parler.t5enc.rel_attn_max_distance", f.maxd)
      .set_u32("parler.decoder.num_layers", 0)
      .set_u32("parler.decoder.num_codebooks", 0)
      .set_u32("parler.dac.n_codebooks", 0)
      .set_str_array("tokenizer.ggml.tokens",
                     {"<unk>", "<s>", "</s>", "\xE2\x96\x81" "a", "\xE2\x96\x81" "voice", "\xE2\x96\x81", "a", "v",
                      "o", "i", "c", "e"})
      .set_f32_array("tokenizer.ggml.scores", {0, 0, 0, -1, -2, -5, -6, -6, -6, -6, -6, -6});
  auto add = [&](const std::string& name, std::vector<int64_t> shape, const std::string& rawname, float scale) {
    m.add_tensor(name, shape, GGML_TYPE_F32, scale);
    // Values are read back after scaling, so the script sees what the model holds. An empty `raw`
    // writes nothing.
    if (!raw.empty()) write_floats(raw / (rawname + ".f32"), m.values(name));
  };
  // 4 * 2 = 8. Shapes put the input width first, so attn_o reverses the order of q, k and v.
  const int64_t inner = static_cast<int64_t>(f.dkv) * f.heads;
  add("t5enc.embed.weight", {f.d, f.vocab}, "embed", 1.0f);
  add("t5enc.rel_bias.weight", {f.heads, f.buckets}, "rel", 1.0f);
  add("t5enc.final_rms.weight", {f.d}, "final_rms", 1.0f);
  for (uint32_t i = 0; i < f.layers; ++i) {
    const std::string p = "t5enc.blk." + std::to_string(i) + ".";
    const std::string r = "l" + std::to_string(i) + ".";
    add(p + "attn_q.weight", {f.d, inner}, r + "q", 0.5f);
    add(p + "attn_k.weight", {f.d, inner}, r + "k", 0.5f);
    add(p + "attn_v.weight", {f.d, inner}, r + "v", 0.5f);
    add(p + "attn_o.weight", {inner, f.d}, r + "o", 0.5f);
    add(p + "attn_rms.weight", {f.d}, r + "attn_rms", 1.0f);
    add(p + "ffn_gate.weight", {f.d, f.ff}, r + "gate", 0.5f);
    add(p + "ffn_up.weight", {f.d, f.ff}, r + "up", 0.5f);
    add(p + "ffn_down.weight", {f.ff, f.d}, r + "down", 0.5f);
    add(p + "ffn_rms.weight", {f.d}, r + "ffn_rms", 1.0f);
  }
  return f;
}

}  // namespace text_fixtures
