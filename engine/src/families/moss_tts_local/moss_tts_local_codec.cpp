// The MOSS-TTS local codec loader: fixed stage tables, the quantizer's
// weight-norm projections rebuilt into F16 matrices, and an optional encoder
// that only enables voice cloning when it is complete.
#include <algorithm>
#include <cstdio>

#include "families/moss_tts_local/moss_tts_local_tables.h"

namespace orvikasr::moss_tts_local_codec {

// Loads the codec side file in two rounds. The first binds codebooks and decoder stages, allocates
// the output projections and rebuilds them, and any failure there ends the load. The second runs
// only if encoder_probe() finds the encoder's marker tensors; it adds the input projections to the
// same context under a buffer of their own, and its failure only leaves encoding unavailable.
// Bound tensors point into c.weights, so they live as long as the Codec does.
const StageRow kDecoderRows[6] = {
    {{768, 1280, 20, 5120, 32, 1280, 2, 0, 125}}, {{640, 768, 12, 3072, 12, 768, 2, 2, 250}},
    {{384, 768, 12, 3072, 12, 768, 2, 4, 400}},   {{384, 768, 12, 3072, 12, 768, 2, 6, 400}},
    {{384, 768, 12, 3072, 12, 768, 2, 8, 400}},   {{384, 768, 12, 3072, 12, 240, 240, 10, 400}},
};
// The numbers of neighbouring rows are tied together. Here the sixth times the seventh gives the
// next row's first: 384 * 2 = 768, then 640 * 2 = 1280. In the decoder rows the sixth divided by
// the seventh does: 1280 / 2 = 640, then 768 / 2 = 384. The eighth numbers, 1 to 11 in odd steps,
// are the stage numbers that encoder_probe() spells out again.
const StageRow kEncoderRows[6] = {
    {{240, 768, 12, 3072, 12, 384, 2, 1, 400}}, {{768, 768, 12, 3072, 12, 384, 2, 3, 400}},
    {{768, 768, 12, 3072, 12, 384, 2, 5, 400}}, {{768, 768, 12, 3072, 12, 384, 2, 7, 400}},
    {{768, 768, 12, 3072, 12, 640, 2, 9, 250}}, {{1280, 1280, 20, 5120, 32, 768, 0, 11, 125}},
};

namespace {

constexpr const char* kCodecTag = "moss_tts_local_codec";

using Map = std::map<std::string, ggml_tensor*>;

// Matched by position to core_codec_tf::LayerNames, so entries must not be reordered.
constexpr core_codec_tf::LayerNames kLayerNames = {
    "norm1.weight",    "norm1.bias",  "norm2.weight", "norm2.bias", "attn_in.weight",
    "attn_out.weight", "ffn1.weight", "ffn2.weight",  "ls1.scale",  "ls2.scale",
};

ggml_tensor* find_named(const Map& map, const std::string& name) {
  ggml_tensor* t = core_gguf::try_get(map, name.c_str());
  if (t == nullptr) std::fprintf(stderr, "%s: missing tensor %s\n", kCodecTag, name.c_str());
  return t;
}

// Binds a stage and returns whether the members that decide completeness are there.
bool bind_stage(const Map& map, const char* side, const StageRow& row, Stage& st) {
  st.row = row;
  const std::string s = std::string(side) + std::to_string(row.name_number()) + ".";
  // Both projections are looked up for every stage, even where the row's widths are equal, and
  // either one missing makes the stage incomplete.
  st.iproj = find_named(map, s + "iproj.weight");
  st.oproj = find_named(map, s + "oproj.weight");
  bool ok = st.iproj != nullptr && st.oproj != nullptr;
  st.layers.assign(static_cast<size_t>(row.layers()), StageLayer{});
  for (int32_t il = 0; il < row.layers(); ++il) {
    const std::string p = s + "l." + std::to_string(il) + ".";
    const bool bound =
        core_codec_tf::bind_layer(map, p, kLayerNames, true, kCodecTag, st.layers[static_cast<size_t>(il)]);
    ok = ok && bound;
  }
  return ok;
}

// Only headers are made here; the data arrives with the next ggml_backend_alloc_ctx_tensors() call
// on the context.
core_audio_stream_lm::Projection make_projection(ggml_context* ctx, int64_t n_in, int64_t n_out) {
  return {ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_in, n_out), ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_out)};
}

std::string q_prefix(int k, const char* what) { return "codec.quant.q." + std::to_string(k) + "." + what; }

// Looks without printing, so a decode-only file produces no list of missing names. It tests one
// input projection per encoder stage, the outer wp0 and one wp0 per codebook, not the layers. A
// file can therefore pass here and still prove incomplete when its stages are bound.
bool encoder_probe(const Map& map) {
  for (int n : {1, 3, 5, 7, 9, 11}) {
    if (core_gguf::try_get(map, ("codec.enc." + std::to_string(n) + ".iproj.weight").c_str()) == nullptr) return false;
  }
  if (core_gguf::try_get(map, "codec.quant.iproj.wp0") == nullptr) return false;
  for (int k = 0; k < kCodebooks; ++k) {
    if (core_gguf::try_get(map, (q_prefix(k, "iproj.") + "wp0").c_str()) == nullptr) return false;
  }
  return true;
}

bool load_codec(Codec& c, const char* path, int32_t verbosity) {
  if (!core_gguf::load_weights(path, c.backend, kCodecTag, c.weights)) {
    std::fprintf(stderr, "%s: failed to load weights from %s\n", kCodecTag, path);
    return false;
  }
  const Map& map = c.weights.tensors;
  bool dec_ok = true;
  for (int k = 0; k < kCodebooks; ++k) {
    c.codebooks[static_cast<size_t>(k)] = find_named(map, "codec.quant.q." + std::to_string(k) + ".codebook");
    dec_ok = dec_ok && c.codebooks[static_cast<size_t>(k)] != nullptr;
  }
  // bind_stage() stands left of the && so that it runs for all six stages even after a failure,
  // and one load names everything that is missing.
  for (int s = 0; s < 6; ++s) dec_ok = bind_stage(map, "codec.dec.", kDecoderRows[s], c.dec[s]) && dec_ok;
  if (!dec_ok) {
    std::fprintf(stderr, "%s: missing decoder tensors\n", kCodecTag);
    return false;
  }
  // The 64 headers have to cover both rounds. With n codebooks each round makes n + 1 pairs, so 4n
  // + 4 headers in total, which fits for n up to 15.
  ggml_init_params ip{ggml_tensor_overhead() * 64, nullptr, true};
  c.rebuild_ctx.reset(ggml_init(ip));
  if (!c.rebuild_ctx) {
    std::fprintf(stderr, "%s: alloc weight buffer failed\n", kCodecTag);
    return false;
  }
  ggml_context* rc = c.rebuild_ctx.get();
  for (auto& p : c.q_oproj) p = make_projection(rc, 8, 512);
  c.oproj = make_projection(rc, 512, 768);
  // The first round gets its buffer before any rebuild, because the rebuilt values need somewhere
  // to go. The context stays open for the encoder's tensors.
  c.dec_buf.reset(ggml_backend_alloc_ctx_tensors(rc, c.backend));
  if (!c.dec_buf) {
    std::fprintf(stderr, "%s: alloc weight buffer failed\n", kCodecTag);
    return false;
  }
  bool rebuilt = true;
  for (int k = 0; k < kCodebooks && rebuilt; ++k) {
    rebuilt = core_audio_stream_lm::rebuild_projection(map, q_prefix(k, "oproj."), 8, 512,
                                                       c.q_oproj[static_cast<size_t>(k)], kCodecTag);
  }
  rebuilt =
      rebuilt && core_audio_stream_lm::rebuild_projection(map, "codec.quant.oproj.", 512, 768, c.oproj, kCodecTag);
  // Unlike the encoder's projections, these are needed to decode, so a failed rebuild ends the
  // load.
  if (!rebuilt) {
    std::fprintf(stderr, "%s: weight-norm reconstruction failed\n", kCodecTag);
    return false;
  }
  // The plain decode-only case is mentioned from verbosity 2 up, whereas an encoder that passes
  // the probe but fails later is reported at any verbosity.
  if (!encoder_probe(map)) {
    if (verbosity >= 2) {
      std::fprintf(stderr, "%s: decode-only GGUF (no encoder) — cloning unavailable\n", kCodecTag);
    }
  } else {
    bool enc_ok = true;
    for (int s = 0; s < 6; ++s) enc_ok = bind_stage(map, "codec.enc.", kEncoderRows[s], c.enc[s]) && enc_ok;
    // The second round of the rebuild context: only the new tensors are
    // allocated (the first round's already have a buffer).
    for (auto& p : c.q_iproj) p = make_projection(rc, 512, 8);
    c.iproj = make_projection(rc, 768, 512);
    c.enc_buf.reset(ggml_backend_alloc_ctx_tensors(rc, c.backend));
    // From here a failure only clears the flag. A missing stage tensor or a failed allocation
    // skips the rebuilds, so they never write to tensors without memory.
    bool all = enc_ok && c.enc_buf != nullptr;
    for (int k = 0; k < kCodebooks && all; ++k) {
      all = core_audio_stream_lm::rebuild_projection(map, q_prefix(k, "iproj."), 512, 8,
                                                     c.q_iproj[static_cast<size_t>(k)], kCodecTag);
    }
    all = all && core_audio_stream_lm::rebuild_projection(map, "codec.quant.iproj.", 768, 512, c.iproj, kCodecTag);
    // Guards the whole encoder side: while it is false, q_iproj and iproj may be unset,
    // unallocated or only partly filled, and the encoder stages may have empty slots.
    c.encoder_available = all;
    if (all) {
      if (verbosity >= 1) std::fprintf(stderr, "%s: encoder present — voice cloning available\n", kCodecTag);
    } else {
      std::fprintf(stderr, "%s: encoder tensors present but incomplete — voice cloning disabled\n", kCodecTag);
    }
  }
  // Sized for 262144 tensors and graph nodes, the same figure moss_tts_local.cpp gives the
  // scheduler that this codec borrows.
  c.compute_meta.assign(ggml_tensor_overhead() * 262144 + ggml_graph_overhead_custom(262144, false), 0);
  if (verbosity >= 1) std::fprintf(stderr, "%s: loaded %s (%zu tensors)\n", kCodecTag, path, map.size());
  return true;
}

}  // namespace

// The first callback must set the backend before the second runs, since load_codec() uses it for
// the weights and both buffers. A null backend returns null without a message. The caller owns the
// result, and the borrowed backend and scheduler have to outlive it.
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

}  // namespace orvikasr::moss_tts_local_codec
