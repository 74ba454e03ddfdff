/*
 * Builds Whisper model files in memory and turns them into bytes, so a test can change a part
 * before it reaches the disk. Both random_model and empty_model take names, types and shapes from
 * tensor_list; only the first fills in values. ModelFile::bytes lays the parts out in file order
 * and converts the float values to each record's type. The header, filterbank sizes and tensors
 * are separate fields written as they stand, so a test can make them disagree.
 */
#include "whisper_file.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "ggml.h"

namespace whisper_test {
namespace {

// Copies the value's bytes in the host's own byte order; put_f32s does the same for floats.
void put_i32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void put_f32s(std::vector<uint8_t>& out, const std::vector<float>& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  out.insert(out.end(), p, p + v.size() * 4);
}

// Replaces the first "%d" with the layer index: "encoder.blocks.%d.mlp.0.bias" and 1 give
// "encoder.blocks.1.mlp.0.bias". A pattern without "%d" makes replace throw std::out_of_range.
std::string layer(const char* pattern, int il) {
  std::string s = pattern;
  s.replace(s.find("%d"), 2, std::to_string(il));
  return s;
}

std::vector<Tensor> tensor_list(const Dims& d) {
  // W is the type of the projection matrices and the token embedding, C that of the convolution
  // kernels; norms, biases and positions stay f32 whatever the ftype.
  const int32_t W = d.ftype == 1 ? 1 : d.ftype == 7 ? 8 : 0;
  const int32_t C = d.ftype == 0 ? 0 : 1;
  const int32_t as = d.n_audio_state, ts = d.n_text_state;
  std::vector<Tensor> t;
  // Shapes name the fastest-varying dimension first, so {as, n_audio_ctx} is n_audio_ctx rows of
  // as floats each.
  t.push_back({"encoder.positional_embedding", 0, {as, d.n_audio_ctx}, {}});
  t.push_back({"encoder.conv1.weight", C, {3, d.n_mels, as}, {}});
  t.push_back({"encoder.conv1.bias", 0, {1, as}, {}});
  t.push_back({"encoder.conv2.weight", C, {3, as, as}, {}});
  t.push_back({"encoder.conv2.bias", 0, {1, as}, {}});
  t.push_back({"encoder.ln_post.weight", 0, {as}, {}});
  t.push_back({"encoder.ln_post.bias", 0, {as}, {}});
  for (int il = 0; il < d.n_audio_layer; ++il) {
    auto n = [il](const char* p) { return layer(p, il); };
    t.push_back({n("encoder.blocks.%d.mlp_ln.weight"), 0, {as}, {}});
    t.push_back({n("encoder.blocks.%d.mlp_ln.bias"), 0, {as}, {}});
    t.push_back({n("encoder.blocks.%d.mlp.0.weight"), W, {as, 4 * as}, {}});
    t.push_back({n("encoder.blocks.%d.mlp.0.bias"), 0, {4 * as}, {}});
    t.push_back({n("encoder.blocks.%d.mlp.2.weight"), W, {4 * as, as}, {}});
    t.push_back({n("encoder.blocks.%d.mlp.2.bias"), 0, {as}, {}});
    t.push_back({n("encoder.blocks.%d.attn_ln.weight"), 0, {as}, {}});
    t.push_back({n("encoder.blocks.%d.attn_ln.bias"), 0, {as}, {}});
    t.push_back({n("encoder.blocks.%d.attn.query.weight"), W, {as, as}, {}});
    t.push_back({n("encoder.blocks.%d.attn.query.bias"), 0, {as}, {}});
    // Keys have a weight but no bias, here and in both decoder attentions, so an attention block
    // has seven records rather than eight.
    t.push_back({n("encoder.blocks.%d.attn.key.weight"), W, {as, as}, {}});
    t.push_back({n("encoder.blocks.%d.attn.value.weight"), W, {as, as}, {}});
    t.push_back({n("encoder.blocks.%d.attn.value.bias"), 0, {as}, {}});
    t.push_back({n("encoder.blocks.%d.attn.out.weight"), W, {as, as}, {}});
    t.push_back({n("encoder.blocks.%d.attn.out.bias"), 0, {as}, {}});
  }
  t.push_back({"decoder.positional_embedding", 0, {ts, d.n_text_ctx}, {}});
  t.push_back({"decoder.token_embedding.weight", W, {ts, d.n_vocab}, {}});
  t.push_back({"decoder.ln.weight", 0, {ts}, {}});
  t.push_back({"decoder.ln.bias", 0, {ts}, {}});
  for (int il = 0; il < d.n_text_layer; ++il) {
    auto n = [il](const char* p) { return layer(p, il); };
    for (const char* p : {"mlp_ln", "attn_ln", "cross_attn_ln"}) {
      t.push_back({n((std::string("decoder.blocks.%d.") + p + ".weight").c_str()), 0, {ts}, {}});
      t.push_back({n((std::string("decoder.blocks.%d.") + p + ".bias").c_str()), 0, {ts}, {}});
    }
    t.push_back({n("decoder.blocks.%d.mlp.0.weight"), W, {ts, 4 * ts}, {}});
    t.push_back({n("decoder.blocks.%d.mlp.0.bias"), 0, {4 * ts}, {}});
    t.push_back({n("decoder.blocks.%d.mlp.2.weight"), W, {4 * ts, ts}, {}});
    t.push_back({n("decoder.blocks.%d.mlp.2.bias"), 0, {ts}, {}});
    for (const char* p : {"attn", "cross_attn"}) {
      const std::string base = std::string("decoder.blocks.%d.") + p;
      for (const char* w : {".query.weight", ".key.weight", ".value.weight", ".out.weight"}) {
        t.push_back({n((base + w).c_str()), W, {ts, ts}, {}});
      }
      for (const char* b : {".query.bias", ".value.bias", ".out.bias"}) {
        t.push_back({n((base + b).c_str()), 0, {ts}, {}});
      }
    }
  }
  return t;
}

std::vector<float> triangular_filters(int n_mel, int n_fft) {
  std::vector<float> f(static_cast<size_t>(n_mel) * n_fft, 0.0f);
  for (int k = 0; k < n_mel; ++k) {
    // Centres are spaced evenly over the bins, not on a mel scale. With 80 filters and 201 bins
    // the step is 199 / 80 = 2.49, filter 0 is centred at 2.24, and its bin 2 gets (1 - 0.24 /
    // 2.49) * 0.01 = 0.009.
    const double c = 1.0 + (n_fft - 2.0) * (k + 0.5) / n_mel;
    // The half-width equals the step, so neighbouring triangles overlap. The floor of 1.5 keeps a
    // filter from falling between two bins and coming out all zero when there are many filters.
    const double w = std::max(1.5, (n_fft - 2.0) / n_mel);
    for (int j = 0; j < n_fft; ++j) {
      const double v = 1.0 - std::fabs(j - c) / w;
      if (v > 0) f[static_cast<size_t>(k) * n_fft + j] = static_cast<float>(v * 0.01);
    }
  }
  return f;
}

}  // namespace

std::vector<uint8_t> ModelFile::bytes(std::vector<size_t>* offsets) const {
  std::vector<uint8_t> out;
  auto mark = [&] {
    // Offsets are appended, so a vector that already holds entries keeps them in front.
    if (offsets != nullptr) offsets->push_back(out.size());
  };
  mark();
  put_i32(out, static_cast<int32_t>(magic));
  // The order of these eleven fields is the file format. With the magic they take 12 * 4 = 48
  // bytes, so the filterbank section starts at offset 48.
  for (int32_t v : {dims.n_vocab, dims.n_audio_ctx, dims.n_audio_state, dims.n_audio_head, dims.n_audio_layer,
                    dims.n_text_ctx, dims.n_text_state, dims.n_text_head, dims.n_text_layer, dims.n_mels, dims.ftype}) {
    put_i32(out, v);
  }
  mark();
  put_i32(out, fb_n_mel);
  put_i32(out, fb_n_fft);
  put_f32s(out, filters);
  mark();
  put_i32(out, static_cast<int32_t>(vocab.size()));
  for (const std::string& w : vocab) {
    put_i32(out, static_cast<int32_t>(w.size()));
    out.insert(out.end(), w.begin(), w.end());
  }
  for (const Tensor& t : tensors) {
    // A tensor without values leaves neither a record nor an offset, so entry 3 + i of the offsets
    // belongs to the i-th tensor that has values, not to tensors[i].
    if (t.values.empty()) continue;
    mark();
    put_i32(out, static_cast<int32_t>(t.ne.size()));
    put_i32(out, static_cast<int32_t>(t.name.size()));
    put_i32(out, t.type);
    for (int32_t e : t.ne) put_i32(out, e);
    out.insert(out.end(), t.name.begin(), t.name.end());
    if (t.type == 1) {
      for (float v : t.values) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        uint8_t b[2];
        std::memcpy(b, &h, 2);
        out.insert(out.end(), b, b + 2);
      }
    } else if (t.type == GGML_TYPE_Q8_0) {
      // Quantization works on whole rows of ne[0] values, and q8_0 packs blocks of 32, so ne[0]
      // has to be a multiple of 32. A row of 64 floats becomes two blocks of 34 bytes, 68 in all.
      const int64_t rows = static_cast<int64_t>(t.values.size()) / t.ne[0];
      std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, t.ne[0]) * static_cast<size_t>(rows));
      ggml_quantize_chunk(GGML_TYPE_Q8_0, t.values.data(), q.data(), 0, rows, t.ne[0], nullptr);
      out.insert(out.end(), q.begin(), q.end());
    } else {
      put_f32s(out, t.values);
    }
  }
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ModelFile::write(const std::filesystem::path& path) const { write_bytes(path, bytes()); }

ModelFile random_model(const Dims& dims, uint32_t seed) {
  ModelFile m;
  m.dims = dims;
  m.fb_n_mel = dims.n_mels;
  m.filters = triangular_filters(m.fb_n_mel, m.fb_n_fft);
  m.tensors = tensor_list(dims);
  // One generator runs through the tensors in list order, so adding, resizing or moving a tensor
  // changes the values of those after it.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (Tensor& t : m.tensors) {
    int64_t n = 1;
    for (int32_t e : t.ne) n *= e;
    t.values.resize(static_cast<size_t>(n));
    const bool is_ln_w = t.name.find("ln") != std::string::npos && t.name.find(".weight") != std::string::npos;
    const bool is_bias = t.name.find(".bias") != std::string::npos;
    // The inputs feeding one output: 64 for a 64-wide matrix, which gives a scale of 1/8, and 3 *
    // 80 = 240 for the first kernel. Layer norm weights ignore the scale and stay near 1.
    const double fan_in = t.ne.size() >= 2 ? static_cast<double>(t.ne[0]) * (t.ne.size() == 3 ? t.ne[1] : 1) : 1.0;
    const float scale = is_bias ? 0.1f : static_cast<float>(1.0 / std::sqrt(fan_in));
    for (float& v : t.values) v = is_ln_w ? 1.0f + 0.1f * normal(rng) : scale * normal(rng);
    if (t.name.find("positional_embedding") != std::string::npos) {
      for (float& v : t.values) v *= 0.1f;
    }
  }
  return m;
}

ModelFile empty_model(const Dims& dims) {
  ModelFile m;
  m.dims = dims;
  m.fb_n_mel = dims.n_mels;
  m.filters = triangular_filters(m.fb_n_mel, m.fb_n_fft);
  m.tensors = tensor_list(dims);
  return m;
}

}  // namespace whisper_test
