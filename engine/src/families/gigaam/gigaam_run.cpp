// GigaAM's front end, encoder graph, greedy decoders (transducer and CTC),
// result records and the transcription entry point.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/audio/mel.h"
#include "core/decoding/ctc_beam.h"
#include "core/diagnostics/imatrix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/host_weights.h"
#include "core/kernels/fft.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/graph_ops.h"
#include "core/kernels/norms.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/transcript/timed_result.h"
#include "families/gigaam/gigaam_impl.h"
#include "ggml.h"

namespace orvikasr {
namespace {

namespace tr = core_transducer;

// Turns PCM samples into a gigaam_result in four passes: log-mel, a ggml encoder graph, a greedy
// decoder and the gathering of text and words. gigaam_transcribe_ex runs them in that order,
// handing on flat float buffers with their frame counts, and gives null as soon as the mel or
// encoder pass yields nothing. The context carries state between calls: the graph metadata, a
// scheduler made on first use, the decoder weight copies and the encoder output buffer. Nothing
// here locks that state, so calls on one context must not overlap. The node limit below sizes both
// the graph and the scheduler.
constexpr int kGmGraphNodes = 8192;

// A switch with a first character other than NUL and '0', under its name or
// its bare legacy name.
bool gr_switch(const char* name, const char* legacy) {
  const char* v = orvikasr_env::value(name);
  // The legacy name is read only when the new one is unset, so a new name set to "0" gives off
  // even if the legacy one says "1".
  if (v == nullptr && (v = orvikasr_env::value(legacy)) != nullptr) orvikasr_env::warn_deprecated(legacy, name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Held in a function static, so the environment is read at the first call and later changes to it
// have no effect; the two switches below work the same way.
bool gr_flash() {
  static const bool on = gr_switch("ORVIKASR_GIGAAM_FLASH", "GIGAAM_FLASH");
  return on;
}
bool gr_debug() {
  static const bool on = gr_switch("ORVIKASR_GIGAAM_DEBUG", "GIGAAM_DEBUG");
  return on;
}
bool gr_bench() {
  static const bool on = gr_switch("ORVIKASR_GIGAAM_BENCH", "GIGAAM_BENCH");
  return on;
}

// Takes gr_bench itself, not its value. gigaam_transcribe_ex opens a block around each pass so
// that the timer lives exactly as long as the pass.
struct gr_stage : core_stage_timer::Timer {
  explicit gr_stage(const char* stage) : Timer(gr_bench, "gigaam_bench", stage) {}
};

// One stride-2 stage of the subsampler over x [T, C_in]: the convolution,
// its per-channel bias and the ReLU, as [C_out, T_out] (channels fastest).
// The patches [K * C_in, T_out] (F32) meet the kernel, read as the matrix
// [K * C_in, C_out] it is in memory, in core_gemm's product, which adds the
// bias in its tiles; ggml's F32 product of the same shapes runs at a
// fraction of the machine's rate.
ggml_tensor* gr_conv_stage(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int pad) {
  // The 1-D form of im2col, which needs the kernel for its shape only. T_out is (T + 2 * pad - K)
  // / 2 + 1: for K = 5, pad = 2 and T = 100 that is 99 / 2 + 1 = 50.
  ggml_tensor* cols = ggml_im2col(g, w, x, 2, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);  // [K * C_in, T_out, 1]
  cols = ggml_reshape_2d(g, cols, cols->ne[0], cols->ne[1]);
  ggml_tensor* w2 = ggml_reshape_2d(g, w, w->ne[0] * w->ne[1], w->ne[2]);
  ggml_tensor* bias = ggml_reshape_1d(g, core_graph_ops::as_f32(g, b), ggml_nelements(b));
  return ggml_relu(g, core_gemm::mul_mat_bias(g, w2, bias, cols));
}

// Both stages on 8-bit products (gm_prepare_stem's packs): the mel frames
// laid channels fastest once, each stage's convolution reading its image in
// place with its bias, then the ReLU, the output [D, T_enc] as the layers
// read it; no patches and no transposed copy between the stages. Null where
// a kernel has no pack or the switch is off.
ggml_tensor* gr_q8_stages(ggml_context* g, const gigaam_context* ctx, ggml_tensor* mel, int pad) {
  if (!fc_stem_q8_on() || ctx->prepared.stem_packs == nullptr) return nullptr;
  // The transpose is only a view with swapped strides; ggml_cont writes it out, as ggml reshapes
  // contiguous tensors only.
  ggml_tensor* x = ggml_cont(g, ggml_transpose(g, mel));  // [n_mels, t_mel]
  x = ggml_reshape_4d(g, x, x->ne[0], x->ne[1], 1, 1);
  const std::pair<ggml_tensor*, ggml_tensor*> stages[2] = {{ctx->conv0_w, ctx->conv0_b}, {ctx->conv2_w, ctx->conv2_b}};
  for (const auto& [w, b] : stages) {
    // A 1-D kernel [K, C_in, C_out] seen as a 2-D one of height 1, matching the image of height 1
    // made above.
    ggml_tensor* kernel = ggml_reshape_4d(g, w, w->ne[0], 1, w->ne[1], w->ne[2]);
    ggml_tensor* bias = ggml_reshape_1d(g, core_graph_ops::as_f32(g, b), ggml_nelements(b));
    x = core_gemm_q8::conv2d(g, kernel, x, bias, 2, 1, pad, 0, false);
    // Giving up here is harmless even after the first stage: its nodes stay in the context, but
    // nothing leads to them from enc_out, so the graph never includes them and the caller starts
    // again from the mel input.
    if (x == nullptr) return nullptr;
    x = ggml_relu(g, x);
  }
  return ggml_reshape_2d(g, x, x->ne[0], x->ne[1]);
}

std::string gr_piece(const gigaam_context* ctx, int32_t id) {
  // An id outside the vocabulary gives an empty piece, which adds nothing to the text or the
  // words.
  if (id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return {};
  const std::string& s = ctx->vocab[static_cast<size_t>(id)];
  return ctx->is_spm ? core_spm::marks_to_spaces(s) : s;
}

// The encoder graph of t_mel frames in the context's graph metadata (`gctx`
// holds its tensors); null when the context cannot be made.
ggml_cgraph* gr_build_graph(gigaam_context* ctx, int32_t t_mel, ggml_context_ptr& gctx, size_t layers = SIZE_MAX) {
  std::fill(ctx->graph_meta.begin(), ctx->graph_meta.end(), 0);
  // The last field is no_alloc: the buffer holds tensor records only, and their data gets memory
  // when the scheduler allocates the graph. As each build reuses this one buffer, a graph built
  // earlier is invalid from here on.
  ggml_init_params ip{ctx->graph_meta.size(), ctx->graph_meta.data(), true};
  gctx.reset(ggml_init(ip));
  if (!gctx) return nullptr;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kGmGraphNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, t_mel, ctx->n_mels);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  // Half the kernel on each side, so an odd kernel halves the length at each stage, rounding up:
  // with a kernel of 5, 100 mel frames become 50, then 25.
  const int pad = static_cast<int>((ctx->subs_kernel - 1) / 2);
  ggml_tensor* x = gr_q8_stages(g, ctx, in, pad);
  if (x == nullptr) {
    x = gr_conv_stage(g, ctx->conv0_w, ctx->conv0_b, in, pad);
    // A stage returns channels fastest but reads time fastest, hence the transposed copy between
    // the two.
    x = gr_conv_stage(g, ctx->conv2_w, ctx->conv2_b, ggml_cont(g, ggml_transpose(g, x)), pad);  // [D, T_enc]
  }
  // Read from the tensor rather than worked out from t_mel, so the positions fit whichever path
  // built the stem.
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, T);
  ggml_set_name(pos, "pos");
  ggml_set_input(pos);
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(ctx->d_model);
  p.n_heads = static_cast<int32_t>(ctx->n_heads);
  p.head_dim = static_cast<int32_t>(ctx->head_dim);
  p.conv_kernel = static_cast<int32_t>(ctx->conv_kernel);
  p.eps = 1e-5f;
  p.windowed_switch = false;
  p.joined_norms = true;
  p.fused_conv_module = true;
  // Flash attention is on when either the context parameter or the environment switch asks for it.
  p.manual_attention = !(ctx->params.flash_attn || gr_flash());
  p.rope_base = ctx->rope_base;
  // One table built from the positions serves all the layers, and only where the model has a
  // rotary base.
  if (p.rope_base > 0.0f) p.rope_table = core_norms::rope_table(g, pos, p.head_dim, p.rope_base, nullptr);
  x = fc_build_conformer_layers(g, x, pos, T, ctx->layers, p, nullptr, nullptr, layers);
  ggml_set_name(x, "enc_out");
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  return graph;
}

bool gr_ensure_sched(gigaam_context* ctx) {
  if (ctx->sched) return true;
  ggml_backend_t list[2] = {ctx->backend, ctx->cpu_backend};
  // When the main backend is the CPU one, only the first entry counts, so it is not listed twice.
  // Otherwise the CPU backend comes last, where ggml's scheduler demands it.
  ctx->sched.reset(orvikasr::core_sched::new_sched(list, nullptr, ctx->backend == ctx->cpu_backend ? 1 : 2,
                                                   kGmGraphNodes, "gigaam"));
  if (!ctx->sched) return false;
  orvikasr_imatrix_install(ctx->sched.get());
  return true;
}

}  // namespace

bool gigaam_warm_encoder(gigaam_context* ctx) {
  if (!gr_ensure_sched(ctx)) return false;
  // Declared outside the lambda so that the context behind a returned graph outlives the call that
  // built it; the next build replaces it.
  ggml_context_ptr gctx;
  const int32_t t_mel = fc_warm_mel_frames(ctx->sample_rate, ctx->hop_length);
  return fc_warm_encoder(
      ctx->sched.get(), [&](size_t layers) { return gr_build_graph(ctx, t_mel, gctx, layers); }, &ctx->encoder_calls);
}

// The transform handed to core_mel::compute as a callback; for n <= 0 it leaves `out` untouched.
void gigaam_fft(const float* in, int n, float* out) {
  if (n <= 0) return;
  core_fft::real_dft(in, n, out);
}

// Computes the mel with the context's own window and filter bank, the bank having n_fft / 2 + 1
// frequencies per band (201 for n_fft = 400). When no frame comes out the vector is empty, which
// gigaam_transcribe_ex takes as its sign to stop.
std::vector<float> gigaam_compute_mel(gigaam_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel) {
  t_mel = 0;
  core_mel::Params mp;
  mp.n_fft = static_cast<int32_t>(ctx->n_fft);
  mp.hop_length = static_cast<int32_t>(ctx->hop_length);
  mp.win_length = static_cast<int32_t>(ctx->win_length);
  mp.n_mels = static_cast<int32_t>(ctx->n_mels);
  mp.log_base = 0;
  mp.floor_mode = 1;
  mp.log_floor = 1e-9f;
  mp.magnitude = 0;
  mp.norm_mode = 3;
  // Each band's frames lie together, the layout the graph's [t_mel, n_mels] input expects;
  // gigaam_encode_layers copies the buffer in unchanged.
  mp.mel_major = 1;
  mp.fb_layout = core_mel::FbLayout::MelsFreqs;
  mp.fb_double = 0;
  mp.center = false;
  mp.reflect_pad = false;
  mp.preemph = 0.0f;
  mp.drop_last_frame = false;
  mp.min_frames = 0;
  mp.stack_frames = 1;
  mp.n_threads = ctx->n_threads;
  int frames = 0;
  std::vector<float> mel =
      core_mel::compute(pcm, n_samples, ctx->window.data(), static_cast<int>(ctx->window.size()), ctx->fb.data(),
                        static_cast<int>(ctx->n_fft / 2 + 1), gigaam_fft, mp, frames);
  t_mel = frames;
  if (frames <= 0) return {};
  return mel;
}

bool gigaam_encode(gigaam_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel, std::vector<float>& out,
                   int32_t& t_enc, int32_t& width) {
  // SIZE_MAX stands for no limit on the number of layers.
  return gigaam_encode_layers(ctx, mel, n_mels, t_mel, out, t_enc, width, SIZE_MAX);
}

bool gigaam_encode_layers(gigaam_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                          std::vector<float>& out, int32_t& t_enc, int32_t& width, size_t layers) {
  // Zeroed before the checks and set only after the output has been read, so a failed call leaves
  // 0 frames; `width` is written on success only.
  t_enc = 0;
  if (mel == nullptr || t_mel < 1 || n_mels != static_cast<int32_t>(ctx->n_mels)) return false;
  ggml_context_ptr gctx;
  ggml_cgraph* graph = gr_build_graph(ctx, t_mel, gctx, layers);
  if (graph == nullptr || !gr_ensure_sched(ctx)) return false;
  // gr_build_graph hands back only the graph, so its ends are found by the names given there.
  ggml_tensor* in = ggml_graph_get_tensor(graph, "mel");
  ggml_tensor* pos = ggml_graph_get_tensor(graph, "pos");
  ggml_tensor* x = ggml_graph_get_tensor(graph, "enc_out");
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  // Drops the previous graph's allocation. The order matters: reset, allocate, then write the
  // inputs, which have no memory before the allocation.
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "gigaam: sched alloc encoder graph failed\n");
    return false;
  }
  ggml_backend_tensor_set(in, mel, 0, static_cast<size_t>(t_mel) * n_mels * sizeof(float));
  if (pos != nullptr) {  // (a graph of no layers reads none)
    const std::vector<int32_t>& positions = ctx->encoder_calls.position_steps(T);
    ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
  }
  orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, orvikasr::core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "gigaam: encoder graph compute failed\n");
    return false;
  }
  // One frame's D values lie together, so frame t starts at t * D, which is how both decoders
  // address it.
  out.resize(static_cast<size_t>(x->ne[0]) * T);
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  t_enc = T;
  width = static_cast<int32_t>(x->ne[0]);
  if (gr_debug()) {
    float mn = out.empty() ? 0.0f : out[0], mx = mn;
    double s = 0.0;
    for (float v : out) {
      mn = std::min(mn, v);
      mx = std::max(mx, v);
      s += v;
    }
    std::fprintf(stderr, "gigaam: enc_out T=%d d=%d min=%.4f max=%.4f mean=%.6f\n", T, width, mn, mx,
                 out.empty() ? 0.0 : s / static_cast<double>(out.size()));
  }
  return true;
}

// Greedy transducer decoding. `state` and `p` are shared by the callbacks: an emitted token
// advances the predictor, and the next joint call reads the new `p`.
std::vector<gigaam_decoded_token> gigaam_decode_rnnt(gigaam_context* ctx, const float* frames, int32_t T, int32_t D) {
  std::vector<gigaam_decoded_token> out;
  tr::build_pred_cache(ctx->pred_c, ctx->pred_w, static_cast<int32_t>(ctx->pred_hidden));
  tr::build_joint_cache(ctx->joint_c, ctx->joint_w, static_cast<int32_t>(ctx->joint_hidden),
                        static_cast<int32_t>(ctx->d_model), static_cast<int32_t>(ctx->pred_hidden));
  tr::pred_state state;
  state.reset(ctx->pred_c.hidden);
  std::vector<float> p, e, logits;
  tr::pred_step(ctx->pred_c, -1, state, p);  // the first step has no token: a zero input
  const int32_t n_out = ctx->joint_c.vocab_total;
  int32_t frame = -1;
  tr::greedy_rnnt_over(
      T, static_cast<int32_t>(ctx->blank_id), n_out, ctx->max_symbols >= 1 ? ctx->max_symbols : 10,
      [&](int32_t t) -> const float* {
        // The projection depends on the frame alone, so further symbols at the same frame rerun
        // only the joint. Starting `frame` at -1 forces the projection for frame 0.
        if (t != frame) {
          frame = t;
          tr::joint_enc_project(ctx->joint_c, frames + static_cast<size_t>(t) * D, e);
        }
        tr::joint_forward(ctx->joint_c, e.data(), p, logits);
        return logits.data();
      },
      [&](int32_t tok, int32_t t, const float* l) {
        // A token spans the single frame it was emitted at, so several tokens from one frame share
        // the same span.
        out.push_back({tok, t, t + 1, tr::token_prob(l, n_out, tok)});
      },
      [&](int32_t tok) { tr::pred_step(ctx->pred_c, tok, state, p); });
  return out;
}

std::vector<gigaam_decoded_token> gigaam_decode_ctc(gigaam_context* ctx, const float* frames, int32_t T, int32_t D) {
  std::vector<gigaam_decoded_token> out;
  // The output layer is copied to host floats at the first call and kept on the context for later
  // ones.
  if (ctx->ctc_wf.empty()) {
    ctx->ctc_wf = core_host_weights::tensor_floats(ctx->ctc_w);
    ctx->ctc_bf = core_host_weights::tensor_floats(ctx->ctc_b);
  }
  const int32_t V = ctx->n_out;
  std::vector<float> logits(static_cast<size_t>(V));
  core_ctc_beam::GreedyCollapse collapse(static_cast<int32_t>(ctx->blank_id));
  for (int32_t t = 0; t < T; ++t) {
    // matvec_add adds onto what the row holds, so each frame must start from a fresh copy of the
    // bias.
    std::copy(ctx->ctc_bf.begin(), ctx->ctc_bf.begin() + V, logits.begin());
    tr::matvec_add(ctx->ctc_wf.data(), frames + static_cast<size_t>(t) * D, logits.data(), V, D);
    // A row with a NaN or infinity ends the decoding; tokens from earlier frames are kept.
    if (!tr::finite_row(logits.data(), V)) {
      tr::stop_on_non_finite("gigaam", t);
      break;
    }
    const int32_t k = tr::argmax(logits.data(), V);
    // The collapse is asked about each frame's winner, blanks included, since a blank is what
    // separates two equal tokens: a a blank a gives a, a.
    if (collapse.emits(k)) out.push_back({k, t, t + 1, tr::token_prob(logits.data(), V, k)});
  }
  return out;
}

gigaam_result* gigaam_build_result(const gigaam_context* ctx, const std::vector<gigaam_decoded_token>& toks,
                                   int64_t t_offset_cs) {
  namespace res = core_timed_result;
  const int64_t fd = ctx->frame_dur_cs;
  std::string text;
  for (const gigaam_decoded_token& t : toks) text += gr_piece(ctx, t.id);
  const size_t a = text.find_first_not_of(' ');
  // Trims spaces at both ends: " hello world " has its first letter at 1 and its last at 11, so 11
  // characters are kept. A text of spaces alone becomes empty.
  text = a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(' ') - a + 1);
  // A word ends before an spm piece that starts with a space, or at a
  // charwise piece that is one space; the space itself is no part of it.
  res::WordGather words;
  // With spm, " he", "llo", " wor", "ld" gives "hello" and "world"; charwise, "h", "i", " ", "y"
  // gives "hi" and "y".
  for (const gigaam_decoded_token& t : toks) {
    std::string piece = gr_piece(ctx, t.id);
    if (ctx->is_spm ? (!piece.empty() && piece[0] == ' ') : piece == " ") words.close();
    if (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
    // Skips a piece that was only a space, after it has closed the word, and ids without a piece.
    if (piece.empty()) continue;
    words.add(piece, res::frame_time(t_offset_cs, fd, t.f0), res::frame_time(t_offset_cs, fd, t.f1), t.p);
  }
  words.close();
  return res::make<gigaam_result>(
      text, toks, [ctx](int32_t id) { return gr_piece(ctx, id); }, t_offset_cs, fd, words.words(), gigaam_result_free);
}

}  // namespace orvikasr

extern "C" {

gigaam_result* gigaam_transcribe_ex(gigaam_context* ctx, const float* samples, int32_t n_samples, int64_t t_offset_cs) {
  using namespace orvikasr;
  if (ctx == nullptr || samples == nullptr || n_samples <= 0) return nullptr;
  int32_t t_mel = 0;
  std::vector<float> mel;
  {
    gr_stage stage("mel");
    mel = gigaam_compute_mel(ctx, samples, n_samples, t_mel);
  }
  if (mel.empty()) return nullptr;
  // A buffer of the context, reused to spare an allocation per call; the next encoding overwrites
  // it.
  std::vector<float>& enc = ctx->encoder_calls.frames;
  int32_t T = 0, D = 0;
  {
    gr_stage stage("encoder");
    if (!gigaam_encode(ctx, mel.data(), static_cast<int32_t>(ctx->n_mels), t_mel, enc, T, D) || T < 1) return nullptr;
  }
  std::vector<gigaam_decoded_token> toks;
  {
    gr_stage stage(ctx->is_rnnt ? "rnnt_decode" : "ctc_decode");
    toks = ctx->is_rnnt ? gigaam_decode_rnnt(ctx, enc.data(), T, D) : gigaam_decode_ctc(ctx, enc.data(), T, D);
  }
  return gigaam_build_result(ctx, toks, t_offset_cs);
}

// Frees the three arrays before the record that points to them; members that are null are fine for
// std::free.
void gigaam_result_free(gigaam_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r->words);
  std::free(r);
}

}  // extern "C"
