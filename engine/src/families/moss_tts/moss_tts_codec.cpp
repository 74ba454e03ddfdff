// The MOSS TTS codec loader: fixed stage tables, the quantizer's weight-norm
// projections rebuilt into F16 matrices, and an encoder side (input
// projections, unit-length codebooks, encoder stages) prepared only when the
// file has all of it.
#include <cmath>
#include <cstdio>

#include "families/moss_tts/moss_tts_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::moss_tts_codec {

// Turns a codec file into a Codec ready for decoding and, if the file allows, encoding. load()
// stores the borrowed backend and scheduler first, since load_codec() places weights on that
// backend. Next come the decoder bindings, one buffer for all derived tensors, the output
// projections and last the encoder side. A decoder failure ends the load, while an encoder failure
// only leaves encoder_ready false. Bound tensors belong to the weights and derived ones to the
// derived context and buffer, so the Codec must keep all three.
const StageRow kDecoderRows[4] = {
    {768, 1280, 20, 5120, 32, 1280, 2, 0, 125},
    {640, 768, 12, 3072, 12, 768, 2, 2, 250},
    {384, 768, 12, 3072, 12, 768, 2, 4, 500},
    {384, 768, 12, 3072, 12, 240, 240, 6, 1000},
};
// Neighbouring rows must agree through the patch factor. Here out_dim times patch gives the next
// in_dim: 384 * 2 = 768, then 640 * 2 = 1280. The decoder rows divide instead: 1280 / 2 = 640, 768
// / 2 = 384, and 240 / 240 = 1 at the end. The outer widths of 768 match the quantizer's iproj
// input and oproj output.
const StageRow kEncoderRows[4] = {
    {240, 768, 12, 3072, 12, 384, 2, 1, 1000},
    {768, 768, 12, 3072, 12, 384, 2, 3, 500},
    {768, 768, 12, 3072, 12, 640, 2, 5, 250},
    {1280, 1280, 20, 5120, 32, 768, 0, 7, 125},
};

namespace {

constexpr const char* kCodecTag = "moss_tts_codec";
// The count is 32 weight and bias pairs in each direction (128), two outer pairs (4) and 32 unit
// codebooks. Raise it when load_codec() creates more tensors in the derived context.
constexpr size_t kDerivedHeaders = 176;  // 164 derived tensors and room to spare

using Map = std::map<std::string, ggml_tensor*>;

// Matched by position to the fields of core_codec_tf::LayerNames, so the order matters as much as
// the spelling.
constexpr core_codec_tf::LayerNames kLayerNames = {
    "norm1.weight",       "norm1.bias",     "norm2.weight",   "norm2.bias",          "attn.inp.0.weight",
    "attn.outp.0.weight", "linear1.weight", "linear2.weight", "layer_scale_1.scale", "layer_scale_2.scale",
};

// Looks a tensor up, naming it on standard error when `named` and absent.
ggml_tensor* find(const Map& map, const std::string& name, bool named) {
  ggml_tensor* t = core_gguf::try_get(map, name.c_str());
  if (t == nullptr && named) std::fprintf(stderr, "%s: missing tensor %s\n", kCodecTag, name.c_str());
  return t;
}

// Binds one stage; true when every layer has its four presence tensors
// and, for an encoder stage, its input projection when it needs one.
bool bind_stage(const Map& map, const char* side, const StageRow& row, bool named, bool need_iproj, Stage& st) {
  st.row = row;
  const std::string s = std::string(side) + std::to_string(row.module) + ".";
  bool ok = true;
  // Equal widths need no projection and the slot stays null without a message: the second encoder
  // stage feeds 768 straight into a 768-wide model, while the first decoder stage needs one for
  // 768 to 1280.
  if (row.in_dim != row.d_model) {
    st.iproj = find(map, s + "iproj.weight", named);
    if (need_iproj && st.iproj == nullptr) ok = false;
  }
  if (row.d_model != row.out_dim) st.oproj = find(map, s + "oproj.weight", named);
  st.layers.assign(static_cast<size_t>(row.n_layers), Layer{});
  for (int32_t il = 0; il < row.n_layers; ++il) {
    const std::string p = s + "tr.l." + std::to_string(il) + ".";
    const bool bound =
        core_codec_tf::bind_layer(map, p, kLayerNames, named, kCodecTag, st.layers[static_cast<size_t>(il)]);
    // bind_layer() has already run when the flags are combined, so a gap in one layer does not
    // stop the later ones from being bound and named.
    ok = ok && bound;
  }
  return ok;
}

// Creates headers only: the derived context is opened without data, so neither tensor can be
// written before load_codec() allocates the buffer.
Projection make_projection(ggml_context* ctx, int64_t n_in, int64_t n_out) {
  return {ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_in, n_out), ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_out)};
}

std::string q_prefix(int k, const char* what) { return "moss.codec.quantizer.q." + std::to_string(k) + "." + what; }

bool rebuild(const Map& map, const std::string& prefix, int64_t n_in, int64_t n_out, const Projection& dst) {
  return core_audio_stream_lm::rebuild_projection(map, prefix, n_in, n_out, dst, kCodecTag);
}

// The encoder side, stopping at its first failure.
bool prepare_encoder(Codec& c) {
  // A false return does not undo what was already written; the caller's encoder_ready flag is what
  // marks these slots as usable.
  const Map& map = c.weights.tensors;
  for (int k = 0; k < kCodebooks; ++k) {
    if (!rebuild(map, q_prefix(k, "iproj."), 512, 8, c.q_iproj[static_cast<size_t>(k)])) return false;
  }
  if (!rebuild(map, "moss.codec.quantizer.iproj.", 768, 512, c.iproj)) return false;
  for (int k = 0; k < kCodebooks; ++k) {
    std::vector<float> book;
    // unit_rows() also checks the size. Only 1024 * 8 = 8192 values get past it, and as F16 they
    // make the 16384 bytes that the target tensor holds.
    if (!core_frame::read_floats(c.codebooks[static_cast<size_t>(k)], book, kCodecTag) || !unit_rows(book)) {
      return false;
    }
    std::vector<ggml_fp16_t> h(book.size());
    ggml_cpu_fp32_to_fp16(book.data(), h.data(), static_cast<int64_t>(book.size()));
    ggml_backend_tensor_set(c.unit_codebooks[static_cast<size_t>(k)], h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  }
  for (int s = 0; s < 4; ++s) {
    if (!bind_stage(map, "moss.codec.enc.", kEncoderRows[s], false, true, c.enc[s])) return false;
  }
  return true;
}

bool load_codec(Codec& c, const char* path, int32_t verbosity) {
  if (!core_gguf::load_weights(path, c.backend, kCodecTag, c.weights)) {
    std::fprintf(stderr, "%s: failed to load weights from %s\n", kCodecTag, path);
    return false;
  }
  const Map& map = c.weights.tensors;
  bool present = true;
  for (int k = 0; k < kCodebooks; ++k) {
    c.codebooks[static_cast<size_t>(k)] = find(map, q_prefix(k, "codebook.weight"), true);
    present = present && c.codebooks[static_cast<size_t>(k)] != nullptr;
  }
  // All four stages are walked, so that every missing name is printed.
  for (int s = 0; s < 4; ++s) {
    present = bind_stage(map, "moss.codec.dec.", kDecoderRows[s], true, false, c.dec[s]) && present;
  }
  if (!present) {
    std::fprintf(stderr, "%s: missing decoder tensors\n", kCodecTag);
    return false;
  }
  // The last member is no_alloc: the context holds tensor headers, and their data goes into
  // derived_buf on the codec's backend.
  ggml_init_params ip{ggml_tensor_overhead() * kDerivedHeaders, nullptr, true};
  c.derived_ctx.reset(ggml_init(ip));
  if (!c.derived_ctx) {
    std::fprintf(stderr, "%s: alloc weight buffer failed\n", kCodecTag);
    return false;
  }
  ggml_context* dc = c.derived_ctx.get();
  for (auto& p : c.q_oproj) p = make_projection(dc, 8, 512);
  c.oproj = make_projection(dc, 512, 768);
  for (auto& p : c.q_iproj) p = make_projection(dc, 512, 8);
  c.iproj = make_projection(dc, 768, 512);
  // The encoder's tensors are created and allocated even for a file without an encoder, but only
  // prepare_encoder() fills them. Code that reads q_iproj, iproj or unit_codebooks has to test
  // encoder_ready first.
  for (auto& t : c.unit_codebooks) t = ggml_new_tensor_2d(dc, GGML_TYPE_F16, kCodeWidth, kCodebookRows);
  // Must follow the last make_projection() and come before the first rebuild(), which needs
  // tensors with memory behind them.
  c.derived_buf.reset(ggml_backend_alloc_ctx_tensors(dc, c.backend));
  if (!c.derived_buf) {
    std::fprintf(stderr, "%s: alloc weight buffer failed\n", kCodecTag);
    return false;
  }
  bool rebuilt = true;
  for (int k = 0; k < kCodebooks && rebuilt; ++k) {
    rebuilt = rebuild(map, q_prefix(k, "oproj."), 8, 512, c.q_oproj[static_cast<size_t>(k)]);
  }
  rebuilt = rebuilt && rebuild(map, "moss.codec.quantizer.oproj.", 512, 768, c.oproj);
  if (!rebuilt) {
    std::fprintf(stderr, "%s: weight-norm reconstruction failed\n", kCodecTag);
    return false;
  }
  // This one tensor decides whether the encoder side is tried at all. Without it,
  // prepare_encoder() is not called and no rebuild runs on tensors that a decode-only file lacks.
  if (core_gguf::try_get(map, "moss.codec.quantizer.iproj.wp0") != nullptr) {
    c.encoder_ready = prepare_encoder(c);
  }
  if (!c.encoder_ready && verbosity > 0) {
    std::fprintf(stderr, "%s: encoder tensors absent/incomplete — voice cloning disabled\n", kCodecTag);
  }
  // Room for the headers of 65536 tensors and a graph of as many nodes, without gradients. Tensor
  // data does not live here.
  c.compute_meta.assign(ggml_tensor_overhead() * 65536 + ggml_graph_overhead_custom(65536, false), 0);
  if (verbosity > 0) std::fprintf(stderr, "%s: loaded %s (%zu tensors)\n", kCodecTag, path, map.size());
  return true;
}

}  // namespace

// Works in place. A row starting 3, 4 with zeros after it has a square sum of 25 and a scale of
// 0.2, and becomes 0.6, 0.8. The sum is kept in double so that squaring a large float cannot
// overflow. Without the test for a positive sum, a zero row would be multiplied by infinity and
// turn into NaN.
bool unit_rows(std::vector<float>& book) {
  if (book.size() != static_cast<size_t>(kCodebookRows) * kCodeWidth) return false;
  for (size_t r = 0; r < book.size(); r += kCodeWidth) {
    double ss = 0.0;
    for (size_t i = 0; i < kCodeWidth; ++i) ss += static_cast<double>(book[r + i]) * book[r + i];
    const float scale = ss > 0.0 ? static_cast<float>(1.0 / std::sqrt(ss)) : 0.0f;
    for (size_t i = 0; i < kCodeWidth; ++i) book[r + i] *= scale;
  }
  return true;
}

// The backend and scheduler are borrowed and must outlive the result, which the caller releases
// with free(). Inside this namespace that name means the function below, not the C library's.
Codec* load(const char* path, ggml_backend_t backend, ggml_backend_sched_t sched, int32_t verbosity) {
  if (backend == nullptr) return nullptr;
  return core_frame::init_from_file<Codec>(
      path, kCodecTag,
      [&](Codec& c) {
        c.backend = backend;
        c.sched = sched;
      },
      [&](Codec& c, const char* p) { return load_codec(c, p, verbosity); }, free);
}

void free(Codec* codec) { delete codec; }

}  // namespace orvikasr::moss_tts_codec
