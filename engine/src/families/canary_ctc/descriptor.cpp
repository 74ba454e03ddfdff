// canary_ctc: how the session opens and drives the family.
#include "families/canary_ctc/canary_ctc.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_ctc_parts {
namespace {

using namespace orvikasr::family::support;

// The outputs are written only when the family's call succeeds.
int32_t compute_logits(canary_ctc_context* ctx, const float* pcm, int32_t n, float** logits, int32_t* n_frames,
                       int32_t* n_vocab) {
  int t = 0, v = 0;
  float* out = nullptr;
  const int rc = canary_ctc_compute_logits(ctx, pcm, n, &out, &t, &v);
  if (rc == 0) {
    *logits = out;
    *n_frames = t;
    *n_vocab = v;
  }
  return static_cast<int32_t>(rc);
}

// Copies each array of the C result into the session's own output and then releases the C result.
// A null result becomes nullopt, so a failed decode stays distinct from a decode that found no
// tokens.
std::optional<CtcDecodeOutput> decode(canary_ctc_context* ctx, const float* logits, int32_t n_frames, int32_t n_vocab) {
  canary_ctc_decode_result* r = canary_ctc_greedy_decode_with_probs(ctx, logits, n_frames, n_vocab);
  if (r == nullptr) return std::nullopt;
  CtcDecodeOutput out;
  if (r->text != nullptr) out.text = r->text;
  // A zero or negative count becomes 0, which turns the six assigns below into empty ranges
  // instead of a huge unsigned length.
  const size_t n = r->n_tokens > 0 ? static_cast<size_t>(r->n_tokens) : 0;
  out.ids.assign(r->token_ids, r->token_ids + n);
  out.probs.assign(r->probs, r->probs + n);
  out.start_frames.assign(r->t0, r->t0 + n);
  out.end_frames.assign(r->t1, r->t1 + n);
  out.byte_offsets.assign(r->byte_offsets, r->byte_offsets + n);
  out.byte_lengths.assign(r->byte_lengths, r->byte_lengths + n);
  // Must stay after the last assign, because the pointers read above belong to r.
  canary_ctc_decode_result_free(r);
  return out;
}

// The frame duration call fits as it stands; the other two go through the wrappers above, which
// translate between C outputs and session types.
constexpr CtcLogitsOps kCtc{
    .logits = entry<compute_logits>, .decode = entry<decode>, .frame_dur_cs = entry<canary_ctc_frame_dur_cs>};

bool route(RouteCall& c) { return convert_ctc_logits(c.result, c.n, c.ops, c.ctx, c.pcm); }

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_ctc_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary_ctc) {
  // Both backend names sit in one entry and so share the same option flags.
  d.backends.push_back({{"fastconformer-ctc", "canary-ctc"}, nullptr, kThreads | kVerbosityZero, false});
  d.detections.push_back(
      {"fastconformer-ctc", {"canary-ctc", "fastconformer-ctc", "stt-fastconformer-ctc", "stt_fastconformer_ctc"}});
  d.listed = {{20, "fastconformer-ctc"}, {21, "canary-ctc"}};
  d.route = route;
  // Ties default parameters and opening, release and the CTC calls together; a context made by the
  // first is released by canary_ctc_free.
  d.builtin = family_table<opens<canary_ctc_context_default_params, canary_ctc_init_from_file>, canary_ctc_free, kCtc>;
}
