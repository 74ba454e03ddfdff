// wav2vec2: how the session opens and drives the family (also HuBERT and
// data2vec files). The model record is the context.
#include <memory>

#include "families/family.h"
#include "families/family_support.h"
#include "families/wav2vec2/wav2vec2.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::wav2vec2_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Adapts the typed wav2vec2 functions to the untyped pointers of the session interface. open_model
// gives out a wav2vec2_model as void*, the callbacks in capability() cast it back through
// as_model, and builtin() supplies the matching delete, so all of them must agree on that one
// type. route() passes a call's samples and settings on to convert_ctc_model.
const orvikasr::wav2vec2_model& as_model(const void* ctx) { return *static_cast<const orvikasr::wav2vec2_model*>(ctx); }

void* open_model(const OpenArgs& args) {
  // The unique_ptr frees a partly loaded model on failure; after release() the caller owns it
  // until the delete callback in builtin() runs.
  auto model = std::make_unique<orvikasr::wav2vec2_model>();
  if (!orvikasr::wav2vec2_load(args.model_path, *model)) return nullptr;
  return model.release();
}

const void* capability(Capability which) {
  static const CtcModelOps kCtc = [] {
    CtcModelOps ops;
    ops.info = [](const void* ctx) {
      const orvikasr::wav2vec2_model& m = as_model(ctx);
      CtcModelInfo info;
      info.vocab_size = m.vocab_size;
      // Only the first num_feat_extract_layers slots of the fixed array are in use. The default
      // strides 5,2,2,2,2,2,2 multiply to 320 samples per logit frame.
      info.conv_strides.assign(m.conv_stride, m.conv_stride + m.num_feat_extract_layers);
      info.pad_id = m.pad_token_id;
      return info;
    };
    ops.logits = [](const void* ctx, const float* pcm, int32_t n, int32_t n_threads) {
      return orvikasr::wav2vec2_compute_logits(as_model(ctx), pcm, n, n_threads);
    };
    ops.decode = [](const void* ctx, const float* logits, int32_t n_frames, int32_t beam_width) {
      const orvikasr::wav2vec2_model& m = as_model(ctx);
      // A width below 2, including 0, takes the greedy decoder; 2 or more runs the beam search
      // with the session's prune margin.
      const std::vector<orvikasr::wav2vec2_decoded_token> tokens =
          beam_width < 2 ? orvikasr::wav2vec2_greedy_decode_with_probs(m, logits, n_frames)
                         : orvikasr::wav2vec2_beam_decode_with_probs(m, logits, n_frames, beam_width,
                                                                     orvikasr::kWav2vec2SessionPruneMargin);
      std::vector<CtcToken> out;
      out.reserve(tokens.size());
      for (const auto& t : tokens) out.push_back({t.text, t.p, t.first_frame, t.last_frame});
      return out;
    };
    return ops;
  }();
  // Null for other capabilities; the table is static, so the pointer stays valid.
  return which == Capability::kCtcModel ? &kCtc : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { delete static_cast<orvikasr::wav2vec2_model*>(ctx); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  return convert_ctc_model(c.result, c.n, c.ops, c.ctx, c.pcm, c.session.n_threads, c.session.beam_size);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::wav2vec2_parts

ORVIKASR_FAMILY_DESCRIPTOR(wav2vec2) {
  d.backends.push_back({{"wav2vec2", "hubert", "data2vec"}, nullptr, 0, false});
  d.detections.push_back(
      {"wav2vec2",
       {"wav2vec2", "wav2vec2-ctc", "hubert", "hubert-ctc", "data2vec", "data2vec-audio", "data2vec_audio"}});
  d.listed = {{25, "wav2vec2"}};
  d.route = route;
  d.ctc_logits_copy = true;
  d.builtin = builtin;
}
