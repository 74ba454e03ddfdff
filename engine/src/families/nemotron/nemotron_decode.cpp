// Nemotron's language-prompt kernel, greedy transducer decoders (default and
// batched), result records and the transcription entry point.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/diagnostics/stage_timer.h"
#include "core/files/host_weights.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "core/transcript/timed_result.h"
#include "families/nemotron/nemotron_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace {

namespace tr = core_transducer;

// Turns audio samples into a timed nemotron_result. nemotron_transcribe_ex runs the stages in
// order: mel features, encoder, optional language-prompt kernel, transducer decoding and result
// building. The encoder frames sit in a buffer of the context, which the prompt kernel rewrites in
// place before a decoder reads it. Both decoders first prepare the host weight caches through
// nd_prepare and return the same token records. The backend paths for the prompt and the frame
// projection fall back to host arithmetic when they fail.
constexpr const char* kNmMark = "\xE2\x96\x81";  // U+2581, the word mark

// Only presence counts, so a switch tested this way is on even when its value is 0.
bool nd_present(const char* name) { return orvikasr_env::value(name) != nullptr; }

// The current name is tested first, so the deprecation warning appears only when the legacy name
// alone is set.
bool nd_legacy_present(const char* name, const char* legacy) {
  if (nd_present(name)) return true;
  if (nd_present(legacy)) {
    orvikasr_env::warn_deprecated(legacy, name);
    return true;
  }
  return false;
}

// Only the first character decides: "1" and "off" both count as on, "0" and "01" as off.
bool nd_first_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Evaluated once per process by the static initialiser, so the variable is read and the warning
// given a single time; later changes to the environment have no effect.
bool nd_bench() {
  static const bool on = [] {
    const char* v = orvikasr_env::value("ORVIKASR_NEMOTRON_BENCH");
    if (v == nullptr && (v = orvikasr_env::value("NEMOTRON_BENCH")) != nullptr) {
      orvikasr_env::warn_deprecated("NEMOTRON_BENCH", "ORVIKASR_NEMOTRON_BENCH");
    }
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

// The stage timer: one line per stage when the bench switch is on.
struct nd_stage : core_stage_timer::Timer {
  explicit nd_stage(const char* stage) : Timer(nd_bench, "nemotron_bench", stage) {}
};

// Has to run before either decoder touches pred_c or joint_c; the greedy one also takes its output
// size from joint_c.
void nd_prepare(nemotron_context* ctx) {
  tr::build_pred_cache(ctx->pred_c, ctx->pred_w, static_cast<int32_t>(ctx->pred_hidden));
  tr::build_joint_cache(ctx->joint_c, ctx->joint_w, static_cast<int32_t>(ctx->joint_hidden),
                        static_cast<int32_t>(ctx->d_model), static_cast<int32_t>(ctx->pred_hidden));
}

// The mark takes 3 bytes in UTF-8, hence the step of 3. Other bytes are copied one at a time,
// which leaves multi-byte characters intact.
std::string nd_replace_marks(const std::string& s, const char* with) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, kNmMark) == 0) {
      out += with;
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

// --- Language prompt ----------------------------------------------------------

namespace {

// The prompt kernel as one graph on the model backend; false (encoder output
// untouched) on any failure, after its message.
bool nd_prompt_on_backend(nemotron_context* ctx, std::vector<float>& enc, int32_t T, int32_t D) {
  if (!nemotron_ensure_sched(ctx)) return false;
  const int32_t P = static_cast<int32_t>(ctx->num_prompts);
  const int32_t in = D + P;
  // The kernel's two matrices are expanded to F32 on the device once and kept in the context for
  // later calls. prompt_dev_w0 is set only after the copy has succeeded, so a failed attempt
  // leaves it null and the next call tries again.
  if (ctx->prompt_dev_w0 == nullptr) {
    const std::vector<float> w0 = core_host_weights::tensor_floats(ctx->prompt_w0);
    const std::vector<float> w2 = core_host_weights::tensor_floats(ctx->prompt_w2);
    if (!w0.empty() && !w2.empty()) {
      // The context is created without data memory: it holds only the tensor headers, and the
      // values go into the backend buffer allocated below.
      ggml_init_params ip{4 * ggml_tensor_overhead() + 4096, nullptr, true};
      ggml_context_ptr pc(ggml_init(ip));
      if (pc) {
        ggml_tensor* a = ggml_new_tensor_2d(pc.get(), GGML_TYPE_F32, ctx->prompt_w0->ne[0], ctx->prompt_w0->ne[1]);
        ggml_tensor* b = ggml_new_tensor_2d(pc.get(), GGML_TYPE_F32, ctx->prompt_w2->ne[0], ctx->prompt_w2->ne[1]);
        ggml_set_name(a, "nemotron_prompt_l0_w_f32");
        ggml_set_name(b, "nemotron_prompt_l2_w_f32");
        ggml_backend_buffer_ptr buf(
            ggml_backend_alloc_ctx_tensors_from_buft(pc.get(), ggml_backend_get_default_buffer_type(ctx->backend)));
        if (buf) {
          ggml_backend_tensor_set(a, w0.data(), 0, w0.size() * sizeof(float));
          ggml_backend_tensor_set(b, w2.data(), 0, w2.size() * sizeof(float));
          ctx->prompt_dev_w0 = a;
          ctx->prompt_dev_w2 = b;
          // Both owners move into the context together, since a and b have their headers in pc and
          // their data in buf. Dropping either would leave the cached pointers dangling.
          ctx->prompt_dev_buf = std::move(buf);
          ctx->prompt_dev_ctx = std::move(pc);
        }
      }
    }
    if (ctx->prompt_dev_w0 == nullptr) {
      std::fprintf(stderr, "nemotron: failed to initialize persistent F32 prompt weights\n");
      return false;
    }
  }
  // One row per frame: the D encoder values followed by P slots for the language. With D = 1024,
  // prompt_id 5 sets element 1029 of each row to 1. An id outside 0 to P - 1 leaves the slots at
  // zero.
  std::vector<float> input(static_cast<size_t>(in) * T, 0.0f);
  for (int32_t t = 0; t < T; ++t) {
    std::copy(enc.begin() + static_cast<std::ptrdiff_t>(t) * D, enc.begin() + static_cast<std::ptrdiff_t>(t + 1) * D,
              input.begin() + static_cast<std::ptrdiff_t>(t) * in);
    if (ctx->prompt_id >= 0 && ctx->prompt_id < P) input[static_cast<size_t>(t) * in + D + ctx->prompt_id] = 1.0f;
  }
  ggml_init_params ip{96 * ggml_tensor_overhead() + ggml_graph_overhead_custom(96, false) + 4096, nullptr, true};
  ggml_context_ptr gc(ggml_init(ip));
  if (!gc) return false;
  ggml_context* g = gc.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, 96, false);
  ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, in, T);
  ggml_set_name(x, "prompt_in");
  ggml_set_input(x);
  ggml_tensor* h = ggml_mul_mat(g, ctx->prompt_dev_w0, x);
  // Asks the backend to do this product in full F32 precision instead of a faster, coarser mode.
  ggml_mul_mat_set_prec(h, GGML_PREC_F32);
  h = ggml_relu(g, ggml_add(g, h, ctx->prompt_b0));
  ggml_tensor* y = ggml_mul_mat(g, ctx->prompt_dev_w2, h);
  ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  y = ggml_add(g, y, ctx->prompt_b2);
  ggml_set_name(y, "prompt_out");
  ggml_set_output(y);
  ggml_build_forward_expand(graph, y);
  // Clears the scheduler's assignments from an earlier graph, which must happen before a new one
  // is allocated.
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "nemotron: sched alloc prompt GPU graph failed\n");
    return false;
  }
  // The input has backend memory only once the graph is allocated, so the copy cannot come
  // earlier.
  ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
  orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, orvikasr::core_threads::pass_floor(T));
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "nemotron: prompt GPU graph compute failed\n");
    return false;
  }
  // enc is written only here, after the compute has succeeded. That is what lets the caller repeat
  // the work on the CPU from unchanged frames.
  ggml_backend_tensor_get(y, enc.data(), 0, static_cast<size_t>(T) * D * sizeof(float));
  return true;
}

}  // namespace

// Replaces each frame x by W2 * relu(W0 * [x, language one-hot] + b0) + b2, in place and with the
// width unchanged. Frames are processed independently of one another. Without prompt weights or
// frames it does nothing.
void nemotron_apply_prompt_kernel(nemotron_context* ctx, std::vector<float>& enc, int32_t T, int32_t D) {
  if (ctx->prompt_w0 == nullptr || T < 1) return;
  if (ctx->backend != ctx->cpu_backend &&
      (nd_first_on("ORVIKASR_NEMOTRON_GPU_FASTPATH") || nd_first_on("ORVIKASR_NEMOTRON_GPU_PROMPT"))) {
    if (nd_prompt_on_backend(ctx, enc, T, D)) return;
    std::fprintf(stderr, "nemotron: GPU prompt kernel failed, falling back to CPU\n");
  }
  // Host copies are made on first use and kept; prompt_w0_f stands for all four, so they have to
  // be filled together.
  if (ctx->prompt_w0_f.empty()) {
    ctx->prompt_w0_f = core_host_weights::tensor_floats(ctx->prompt_w0);
    ctx->prompt_b0_f = core_host_weights::tensor_floats(ctx->prompt_b0);
    ctx->prompt_w2_f = core_host_weights::tensor_floats(ctx->prompt_w2);
    ctx->prompt_b2_f = core_host_weights::tensor_floats(ctx->prompt_b2);
  }
  const int32_t P = static_cast<int32_t>(ctx->num_prompts);
  const int32_t M = static_cast<int32_t>(ctx->prompt_kernel_mid);
  const int32_t in = D + P;
  std::vector<float> u(static_cast<size_t>(in), 0.0f), h(static_cast<size_t>(M)), y(static_cast<size_t>(D));
  // Set once for all frames: the copy in the loop overwrites only the first D elements, so the
  // language part stays.
  if (ctx->prompt_id >= 0 && ctx->prompt_id < P) u[static_cast<size_t>(D + ctx->prompt_id)] = 1.0f;
  for (int32_t t = 0; t < T; ++t) {
    float* frame = enc.data() + static_cast<size_t>(t) * D;
    std::copy(frame, frame + D, u.begin());
    // matvec_add accumulates into its output, so h starts as the bias; without this reload the
    // previous frame's values would carry over. y is handled the same way for the second layer.
    std::copy(ctx->prompt_b0_f.begin(), ctx->prompt_b0_f.begin() + M, h.begin());
    tr::matvec_add(ctx->prompt_w0_f.data(), u.data(), h.data(), M, in);
    for (float& v : h) v = v > 0.0f ? v : 0.0f;
    std::copy(ctx->prompt_b2_f.begin(), ctx->prompt_b2_f.begin() + D, y.begin());
    tr::matvec_add(ctx->prompt_w2_f.data(), h.data(), y.data(), D, M);
    std::copy(y.begin(), y.end(), frame);
  }
}

// --- Decoders ---------------------------------------------------------------

bool nemotron_step_graphs_wanted(const nemotron_context* ctx) {
  const char* v = orvikasr_env::value("ORVIKASR_NEMOTRON_GGML_DECODE");
  if (v == nullptr && (v = orvikasr_env::value("NEMOTRON_GGML_DECODE")) != nullptr) {
    orvikasr_env::warn_deprecated("NEMOTRON_GGML_DECODE", "ORVIKASR_NEMOTRON_GGML_DECODE");
  }
  // An explicit setting overrides the backend choice, and only a value starting with 1 turns the
  // graphs on.
  if (v != nullptr) return v[0] == '1';
  const char* name = ggml_backend_name(ctx->backend);
  const bool metal = name != nullptr && std::strncmp(name, "Metal", 5) == 0;
  // By default graphs are used on backends other than the CPU, except Metal, where decoding runs
  // on the host caches.
  return !ggml_backend_is_cpu(ctx->backend) && !metal;
}

// Greedy decoding one frame at a time. The prediction and joint networks each run in one of three
// ways: graphs built once, a scheduled graph per step, or host arithmetic. The two lambdas hide
// that choice from the search loop.
std::vector<nemotron_decoded_token> nemotron_decode_greedy(nemotron_context* ctx, const float* frames, int32_t T,
                                                           int32_t D) {
  std::vector<nemotron_decoded_token> out;
  if (frames == nullptr || T < 1) return out;
  nd_prepare(ctx);
  const bool timing = nd_legacy_present("ORVIKASR_NEMOTRON_DECODE_TIMING", "NEMOTRON_DECODE_TIMING");
  const auto t_start = std::chrono::steady_clock::now();
  const int32_t H = static_cast<int32_t>(ctx->pred_hidden), J = static_cast<int32_t>(ctx->joint_hidden);
  bool graphs = nemotron_step_graphs_wanted(ctx);
  bool per_step = false;
  rnnt_step_graph_cache cache;
  if (graphs) {
    if (nd_legacy_present("ORVIKASR_RNNT_GGML_PERSTEP", "RNNT_GGML_PERSTEP")) {
      // If no scheduler can be had, both flags become false and the decode uses the host path.
      per_step = nemotron_ensure_sched(ctx);
      graphs = per_step;
    } else if (!tr::build_step_graphs(cache, ctx->backend, ctx->pred_w, ctx->joint_w, H, J)) {
      // A step graph that could not be allocated is never computed.
      rnnt_step_graph_cache_destroy(&cache);
      graphs = false;
    }
  }
  // Prebuilt graphs return directly, while a scheduled step that reports failure drops through to
  // the host version. s and p are updated in place whichever way runs, so the steps have to follow
  // the emitted tokens in order.
  auto pred = [&](int32_t tok, tr::pred_state& s, std::vector<float>& p) {
    if (graphs && !per_step) return tr::pred_step_graph(cache, tok, s, p);
    if (graphs && tr::pred_step_sched(ctx->sched.get(), ctx->pred_w, H, tok, s, p)) return;
    tr::pred_step(ctx->pred_c, tok, s, p);
  };
  auto joint = [&](const float* e, const std::vector<float>& p, std::vector<float>& logits) {
    if (graphs && !per_step) return tr::joint_graph(cache, e, p, logits);
    if (graphs && tr::joint_sched(ctx->sched.get(), ctx->joint_w, H, J, e, p, logits)) return;
    tr::joint_forward(ctx->joint_c, e, p, logits);
  };
  tr::pred_state state;
  state.reset(H);
  std::vector<float> p, logits, e;
  // The joint needs a prediction output before any token exists, so the network is run once from
  // the reset state with blank as the start symbol.
  pred(static_cast<int32_t>(ctx->blank_id), state, p);

  // Encoder projections of every frame on the model backend, when asked for.
  std::vector<float> projected;
  if (ctx->backend != ctx->cpu_backend &&
      (nd_first_on("ORVIKASR_NEMOTRON_GPU_FASTPATH") || nd_first_on("ORVIKASR_NEMOTRON_GPU_JOINT"))) {
    nd_stage stage("joint_enc_proj");
    if (!tr::project_frames_backend(ctx->backend, ctx->joint_w, frames, T, D, projected)) {
      std::fprintf(stderr, "nemotron: GPU joint.enc projection failed, falling back to CPU\n");
      // An empty vector is the signal for the per-frame host projection below, so partial results
      // must not remain.
      projected.clear();
    }
  }
  double proj_ms = 0.0;
  const int32_t blank = static_cast<int32_t>(ctx->blank_id);
  const int32_t n_out = ctx->joint_c.vocab_total;
  // Not a valid frame index, so the first request always projects.
  int32_t frame = -1;
  tr::greedy_rnnt_over(
      T, blank, n_out, 10,
      [&](int32_t t) -> const float* {
        // The search can ask for the same frame again after emitting a token. Only the prediction
        // output has changed by then, so the projected frame in e is reused.
        if (t != frame) {
          frame = t;
          if (!projected.empty()) {
            e.assign(projected.begin() + static_cast<std::ptrdiff_t>(t) * J,
                     projected.begin() + static_cast<std::ptrdiff_t>(t + 1) * J);
          } else {
            const auto a = std::chrono::steady_clock::now();
            tr::joint_enc_project(ctx->joint_c, frames + static_cast<size_t>(t) * D, e);
            proj_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
          }
        }
        joint(e.data(), p, logits);
        return logits.data();
      },
      [&](int32_t tok, int32_t t, const float* l) {
        // A token is given the span of one frame, t to t + 1, and a probability computed from the
        // logits that chose it.
        out.push_back({tok, t, t + 1, tr::token_prob(l, n_out, tok)});
      },
      [&](int32_t tok) { pred(tok, state, p); });
  // Reached on every path after setup, including those where the cache was never built or was
  // already destroyed above.
  rnnt_step_graph_cache_destroy(&cache);
  if (timing) {
    // proj_ms is collected only by the host projection; the backend projection has its own stage
    // timer.
    if (projected.empty()) std::fprintf(stderr, "  nemotron_bench: %-22s %.2f ms\n", "joint_enc_proj", proj_ms);
    std::fprintf(stderr, "nemotron: rnnt_decode %.1f ms (%s, T_enc=%d, %zu tokens)\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_start).count(),
                 graphs ? "ggml" : "cblas", T, out.size());
  }
  return out;
}

// Uses only the host caches, so the step-graph and projection switches have no effect here. Tokens
// get the same one-frame span as in the greedy decoder.
std::vector<nemotron_decoded_token> nemotron_decode_batched(nemotron_context* ctx, const float* frames, int32_t T,
                                                            int32_t D) {
  std::vector<nemotron_decoded_token> out;
  if (frames == nullptr || T < 1) return out;
  nd_prepare(ctx);
  tr::greedy_rnnt_batched(ctx->pred_c, ctx->joint_c, frames, T, D, static_cast<int32_t>(ctx->blank_id), 10,
                          [&](const tr::batched_emit& e) {
                            out.push_back({e.token, e.frame, e.frame + 1, e.prob});
                          });
  return out;
}

// --- Results ------------------------------------------------------------------

nemotron_result* nemotron_build_result(const nemotron_context* ctx, const std::vector<nemotron_decoded_token>& toks,
                                       int64_t t_offset_cs) {
  namespace res = core_timed_result;
  const int64_t fd = ctx->frame_dur_cs;
  // An id outside the vocabulary gives null: it adds nothing to the text or the words, and its
  // token record gets an empty string.
  auto piece = [&](int32_t id) -> const std::string* {
    return id >= 0 && static_cast<size_t>(id) < ctx->vocab.size() ? &ctx->vocab[static_cast<size_t>(id)] : nullptr;
  };
  std::string text;
  for (const nemotron_decoded_token& t : toks) {
    if (const std::string* s = piece(t.id)) text += nd_replace_marks(*s, " ");
  }
  // The first piece usually carries the word mark, which has just become a leading space; only
  // that one space is removed.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  // A piece that starts with the word mark starts a word; a piece that no
  // longer fits the word record's text is left out of it.
  res::WordGather words;
  for (const nemotron_decoded_token& t : toks) {
    const std::string* s = piece(t.id);
    if (s == nullptr) continue;
    // Closing before the add puts a marked piece into a new word. With "_" for the mark, the
    // pieces _hel, lo, _world give the words hello and world.
    if (s->compare(0, 3, kNmMark) == 0) words.close();
    words.add(nd_replace_marks(*s, ""), res::frame_time(t_offset_cs, fd, t.f0), res::frame_time(t_offset_cs, fd, t.f1),
              t.p, sizeof(nemotron_word::text) - 1);
  }
  // No marked piece follows the last word, so it has to be closed here or it would be lost.
  words.close();
  return res::make<nemotron_result>(
      text, toks,
      [&](int32_t id) {
        const std::string* s = piece(id);
        return s != nullptr ? nd_replace_marks(*s, " ") : std::string();
      },
      t_offset_cs, fd, words.words(), nemotron_result_free);
}

}  // namespace orvikasr

extern "C" {

// Runs the whole chain for one buffer of samples. It returns null for null or empty input, for a
// failed mel or encoder stage and for an encoder output without frames. Once decoding starts,
// finding no tokens is not an error and still goes to the result builder.
nemotron_result* nemotron_transcribe_ex(nemotron_context* ctx, const float* samples, int32_t n_samples,
                                        int64_t t_offset_cs) {
  using namespace orvikasr;
  if (ctx == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  const bool debug = nd_present("ORVIKASR_NEMOTRON_DEBUG");
  int32_t t_mel = 0;
  std::vector<float> mel;
  {
    nd_stage stage("mel");
    mel = nemotron_compute_mel(ctx, samples, n_samples, t_mel);
  }
  if (mel.empty()) return nullptr;
  // A reference to the context's own buffer, not a copy: each call overwrites it, so two calls on
  // one context must not overlap.
  std::vector<float>& enc = ctx->encoder_calls.frames;
  int32_t T = 0, D = static_cast<int32_t>(ctx->d_model);
  {
    nd_stage stage("encoder");
    if (nd_present("ORVIKASR_NEMOTRON_STREAMING")) {
      std::fprintf(stderr, "nemotron: running streaming chunked encoder path\n");
      std::vector<float> pre;
      if (!nemotron_pre_encode(ctx, mel.data(), t_mel, pre, T)) return nullptr;
      // The empty check guards pre[0]; the mean printed below has the same guard against dividing
      // by zero.
      float mn = pre.empty() ? 0.0f : pre[0], mx = mn;
      double sum = 0.0;
      for (float v : pre) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        sum += v;
      }
      std::fprintf(stderr, "nemotron: pre-encode T=%d d=%d min=%.2f max=%.2f mean=%.4f\n", T, D, mn, mx,
                   pre.empty() ? 0.0 : sum / static_cast<double>(pre.size()));
      if (!nemotron_encode_streaming(ctx, pre.data(), T, D, enc, nullptr, true)) return nullptr;
    } else if (!nemotron_encode_full(ctx, mel.data(), static_cast<int32_t>(ctx->n_mels), t_mel, enc, T, D)) {
      return nullptr;
    }
  }
  if (T < 1) return nullptr;
  // The kernel makes the same test itself; it is repeated here so that the timer and the message
  // appear only for models with a prompt.
  if (ctx->prompt_w0 != nullptr) {
    nd_stage stage("prompt");
    nemotron_apply_prompt_kernel(ctx, enc, T, D);
    std::fprintf(stderr, "nemotron: prompt kernel applied (prompt_id=%d)\n", ctx->prompt_id);
  }
  if (debug) {
    const auto [mn, mx] = std::minmax_element(enc.begin(), enc.end());
    std::fprintf(stderr, "nemotron: post-prompt enc_out min=%.4f max=%.4f\n", *mn, *mx);
    for (int32_t f : {0, 10, 50, 100}) {
      // Skips sample frames past the end: with T = 50, frames 0 and 10 are printed. Frame 0 exists
      // because T < 1 has already returned.
      if (f > 0 && T <= f) continue;
      std::fprintf(stderr, "  frame %d:", f);
      for (int32_t k = 0; k < std::min(D, 8); ++k) std::fprintf(stderr, " %.4f", enc[static_cast<size_t>(f) * D + k]);
      std::fprintf(stderr, "\n");
    }
  }
  std::vector<nemotron_decoded_token> toks;
  {
    nd_stage stage("rnnt_decode");
    toks = nd_present("ORVIKASR_RNNT_BATCH") ? nemotron_decode_batched(ctx, enc.data(), T, D)
                                             : nemotron_decode_greedy(ctx, enc.data(), T, D);
  }
  if (debug) {
    std::fprintf(stderr, "nemotron: RNNT emitted %zu tokens\n", toks.size());
    for (size_t i = 0; i < toks.size() && i < 5; ++i) {
      std::fprintf(stderr, "  tok %zu: id=%d t=%d-%d p=%.3f\n", i, toks[i].id, toks[i].f0, toks[i].f1, toks[i].p);
    }
  }
  return nemotron_build_result(ctx, toks, t_offset_cs);
}

// Token and word texts are arrays inside the records, so freeing the three blocks and the record
// releases everything. The memory comes from malloc, so it must go through free and not delete.
void nemotron_result_free(nemotron_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r->words);
  std::free(r);
}

}  // extern "C"
