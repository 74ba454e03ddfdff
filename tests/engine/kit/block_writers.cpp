/*
 * Lays out the tensors of decoder, encoder and convolution blocks, layer by layer. The gated
 * decoder and the encoder writers only name and shape tensors and hand them to a BlockSink, so one
 * layout serves several kinds of model; f32_decoder_layers is such a sink over a GgufModel. The
 * Granite and FastConformer writers add to the GgufModel directly. The order of the calls matters
 * wherever values are drawn from a shared random stream, because moving one tensor changes those
 * drawn after it.
 */
#include "engine/kit/block_writers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orvikasr_testkit {

GatedLayerNames llama_layer_names(bool qk_norms) {
  GatedLayerNames n;
  // Without `qk_norms` both names stay empty, which makes gated_decoder_layers leave these norms
  // out.
  if (qk_norms) {
    n.q_norm = "attn_q_norm";
    n.k_norm = "attn_k_norm";
  }
  return n;
}

GatedLayerNames dotted_layer_names(bool qk_norms) {
  // The two layer norms keep their default names, "attn_norm" and "ffn_norm", with an underscore;
  // only the matrices and the query and key norms are dotted.
  GatedLayerNames n;
  n.q = "attn.q";
  n.k = "attn.k";
  n.v = "attn.v";
  n.o = "attn.o";
  if (qk_norms) {
    n.q_norm = "attn.q_norm";
    n.k_norm = "attn.k_norm";
  }
  n.gate = "ffn.gate";
  n.up = "ffn.up";
  n.down = "ffn.down";
  return n;
}

void gated_decoder_layers(const BlockSink& sink, const std::string& prefix, int layers, const GatedLayerNames& names,
                          const GatedLayerDims& dims,
                          const std::function<void(const std::string& layer_prefix)>& after) {
  // Key and value may have fewer heads than the query: 4 heads, 2 key/value heads and a head size
  // of 8 give widths 32 and 16. The query width need not equal `d`, so the output matrix maps it
  // back.
  const int64_t q_width = dims.heads * dims.head_dim, kv_width = dims.kv_heads * dims.head_dim;
  for (int l = 0; l < layers; ++l) {
    const std::string p = prefix + std::to_string(l) + ".";
    sink.gain(p + names.attn_norm + ".weight", dims.d);
    // The feed-forward norm is written exactly once per layer, here or after the attention's
    // tensors, depending on `norms_first`.
    if (names.norms_first) sink.gain(p + names.ffn_norm + ".weight", dims.d);
    const auto projection = [&](const std::string& name, int64_t width) {
      sink.mat(p + name + ".weight", dims.d, width);
      if (names.qkv_bias) sink.bias(p + name + ".bias", width);
    };
    projection(names.q, q_width);
    projection(names.k, kv_width);
    projection(names.v, kv_width);
    // Written without the projection helper, so `qkv_bias` never gives the output matrix a bias.
    sink.mat(p + names.o + ".weight", q_width, dims.d);
    // The gain has `head_dim` values, not `q_width`, because one norm is shared by all heads.
    if (!names.q_norm.empty()) sink.gain(p + names.q_norm + ".weight", dims.head_dim);
    if (!names.k_norm.empty()) sink.gain(p + names.k_norm + ".weight", dims.head_dim);
    if (!names.norms_first) sink.gain(p + names.ffn_norm + ".weight", dims.d);
    sink.mat(p + names.gate + ".weight", dims.d, dims.ffn);
    sink.mat(p + names.up + ".weight", dims.d, dims.ffn);
    sink.mat(p + names.down + ".weight", dims.ffn, dims.d);
    // The callback gets the prefix with its trailing dot, such as "blk.0.", and can append a
    // tensor name directly.
    if (after) after(p);
  }
}

void f32_decoder_layers(GgufModel& m, const std::string& prefix, int layers, const GatedLayerNames& names,
                        const GatedLayerDims& dims, float out_scale,
                        const std::function<void(const std::string& layer_prefix)>& after) {
  // The sink sees full names only, so the two matrices that take `out_scale` are recognised by
  // their ending. The leading dot makes the whole name match: "blk.0.attn_output.weight" does,
  // while a name ending in "cross_attn_output.weight" would not.
  const std::string o = "." + names.o + ".weight", down = "." + names.down + ".weight";
  const auto ends_with = [](const std::string& name, const std::string& tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  // The callbacks capture locals by reference, which holds because the sink is used only within
  // this call.
  BlockSink sink;
  sink.mat = [&](const std::string& name, int64_t in, int64_t out) {
    m.add_tensor(name, {in, out}, GGML_TYPE_F32, ends_with(name, o) || ends_with(name, down) ? out_scale : 0.3f);
  };
  sink.bias = [&](const std::string& name, int64_t n) { m.add_tensor(name, {n}, GGML_TYPE_F32, 0.1f); };
  sink.gain = [&](const std::string& name, int64_t n) {
    m.add_tensor(name, {n}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(n), 1.0f));
  };
  gated_decoder_layers(sink, prefix, layers, names, dims, after);
}

void encoder_layers(const BlockSink& sink, const std::string& prefix, int layers, const EncoderLayerNames& names,
                    int64_t d, int64_t ffn) {
  for (int l = 0; l < layers; ++l) {
    const std::string p = prefix + std::to_string(l) + ".";
    const auto norm = [&](const std::string& name) {
      sink.gain(p + name + ".weight", d);
      sink.bias(p + name + ".bias", d);
    };
    const auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
      sink.mat(p + name + ".weight", in, out);
      if (bias) sink.bias(p + name + ".bias", out);
    };
    norm(names.attn_norm);
    linear(names.q, d, d, true);
    // The key's bias is the one optional tensor here; the other projections and both norms have
    // theirs in every layer.
    linear(names.k, d, d, names.k_bias);
    linear(names.v, d, d, true);
    linear(names.o, d, d, true);
    norm(names.ffn_norm);
    linear(names.up, d, ffn, true);
    linear(names.down, ffn, d, true);
  }
}

void granite_conformer_layers(GgufModel& m, const std::string& prefix, int layers, int64_t d, int64_t head_dim,
                              int64_t inner, int64_t kernel, int64_t ffn, int64_t max_pos) {
  for (int il = 0; il < layers; ++il) {
    const std::string p = prefix + std::to_string(il) + ".";
    for (const char* n : {"attn_norm", "conv_norm", "ff1_norm", "ff2_norm", "post_norm"}) {
      m.add_tensor(p + n + ".weight", {d}, GGML_TYPE_F32, std::vector<float>(d, 1.0f));
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "attn_q.weight", {d, d}, GGML_TYPE_F32, 0.4f);
    // Key and value share one matrix, hence 2 * d outputs.
    m.add_tensor(p + "attn_kv.weight", {d, 2 * d}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "attn_out.weight", {d, d}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "attn_out.bias", {d}, GGML_TYPE_F32, 0.1f);
    // One row for each signed distance from -max_pos to max_pos, zero included: a `max_pos` of 4
    // gives 9 rows.
    m.add_tensor(p + "attn_rel_pos.weight", {head_dim, 2 * max_pos + 1}, GGML_TYPE_F32, 0.3f);
    // Twice the channels that conv_dw takes, because the conformer's gated linear unit between
    // them halves the count.
    m.add_tensor(p + "conv_up.weight", {1, d, 2 * inner}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "conv_up.bias", {2 * inner}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv_dw.weight", {kernel, 1, inner}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "conv_bn.weight", {inner}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(p + "conv_bn.bias", {inner}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv_bn.running_mean", {inner}, GGML_TYPE_F32, 0.2f);
    std::vector<float> var(inner);
    // The variances are set, not drawn: 0.5, 0.6, 0.7 and so on. Batch norm takes their square
    // root, so they must not be negative, and a different value per channel lets a mix-up of
    // channels show in the output.
    for (int64_t i = 0; i < inner; ++i) var[static_cast<size_t>(i)] = 0.5f + 0.1f * static_cast<float>(i);
    m.add_tensor(p + "conv_bn.running_var", {inner}, GGML_TYPE_F32, var);
    m.add_tensor(p + "conv_down.weight", {1, inner, d}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "conv_down.bias", {d}, GGML_TYPE_F32, 0.1f);
    for (const char* f : {"ff1", "ff2"}) {
      m.add_tensor(p + f + "_up.weight", {d, ffn}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(p + f + "_up.bias", {ffn}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + f + "_down.weight", {ffn, d}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(p + f + "_down.bias", {d}, GGML_TYPE_F32, 0.1f);
    }
  }
}

void fastconformer_stem(GgufModel& m, int64_t channels, int64_t freq_bins, int64_t d, ggml_type out_type) {
  const int64_t C = channels;
  m.add_tensor("encoder.pre.conv.0.weight", {3, 3, 1, C}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("encoder.pre.conv.0.bias", {C}, GGML_TYPE_F32, 0.1f);
  // Each stage: a depthwise 3x3 convolution, then a pointwise one.
  for (const auto& [dw, pw] : {std::pair{"2", "3"}, std::pair{"5", "6"}}) {
    // A depthwise filter sees one input channel, so the third dimension is 1 although C channels
    // come in; the pointwise matrix below has C there and mixes them.
    m.add_tensor(std::string("encoder.pre.conv.") + dw + ".weight", {3, 3, 1, C}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(std::string("encoder.pre.conv.") + dw + ".bias", {C}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(std::string("encoder.pre.conv.") + pw + ".weight", {1, 1, C, C}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(std::string("encoder.pre.conv.") + pw + ".bias", {C}, GGML_TYPE_F32, 0.1f);
  }
  // `freq_bins` is taken as the count already left after subsampling, unlike the mels of
  // add_conv2d_stem, which are divided there. With a block-quantised `out_type`, C * freq_bins
  // must be a multiple of the block size, 32 for Q8_0.
  m.add_tensor("encoder.pre.out.weight", {C * freq_bins, d}, out_type, 0.3f);
  m.add_tensor("encoder.pre.out.bias", {d}, GGML_TYPE_F32, 0.1f);
}

}  // namespace orvikasr_testkit
