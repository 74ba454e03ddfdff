// The wav2vec2 family as the session sees it ("wav2vec2", "hubert" and
// "data2vec" backends): the model record is the context.
#include <memory>

#include "families/wav2vec2/wav2vec2.h"
#include "family_registry.h"

namespace orvikasr_family {
namespace {

// Adapts the model functions to a table of operations that pass the model around as an untyped
// pointer. open creates and loads the model, the query, logits and decode entries cast the pointer
// back to read it, and free deletes it. The pointer must therefore be one that open returned.
const orvikasr::wav2vec2_model& as_model(const void* ctx) { return *static_cast<const orvikasr::wav2vec2_model*>(ctx); }

void* open(const OpenArgs& args) {
  auto model = std::make_unique<orvikasr::wav2vec2_model>();
  // On failure the unique_ptr destroys the partly loaded model; on success release() hands
  // ownership to the caller until ops.free.
  if (!orvikasr::wav2vec2_load(args.model_path, *model)) return nullptr;
  return model.release();
}

FamilyOps make_ops() {
  FamilyOps ops;
  ops.open = open;
  ops.free = [](void* ctx) { delete static_cast<orvikasr::wav2vec2_model*>(ctx); };
  ops.ctc_model_info = [](const void* ctx) {
    const orvikasr::wav2vec2_model& m = as_model(ctx);
    Wav2vec2Info info;
    info.vocab_size = m.vocab_size;
    // Copies only the strides in use, not the whole fixed array.
    info.conv_strides.assign(m.conv_stride, m.conv_stride + m.num_feat_extract_layers);
    info.pad_id = m.pad_token_id;
    return info;
  };
  ops.ctc_model_logits = [](const void* ctx, const float* pcm, int32_t n, int32_t n_threads) {
    return orvikasr::wav2vec2_compute_logits(as_model(ctx), pcm, n, n_threads);
  };
  ops.ctc_model_decode = [](const void* ctx, const float* logits, int32_t n_frames) {
    std::vector<CtcToken> out;
    for (const auto& t : orvikasr::wav2vec2_greedy_decode_with_probs(as_model(ctx), logits, n_frames)) {
      out.push_back({t.text, t.p, t.first_frame, t.last_frame});
    }
    return out;
  };
  return ops;
}

}  // namespace

void wire_wav2vec2() {
  // Static because install receives its address, which must stay valid after this function
  // returns.
  static const FamilyOps kOps = make_ops();
  install(Slot::wav2vec2, &kOps);
}

}  // namespace orvikasr_family
