// LFM2 audio at run time: the log-mel front end and its FFT, the encoder and
// adapter graphs, the token embedding, the language model step and the
// greedy transcription after the fixed prompt.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/diagnostics/stage_timer.h"
#include "core/kernels/fft.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "families/lfm2_audio/lfm2_audio_impl.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace {

// Turns PCM into text: mel features go through the encoder and the adapter, and the resulting rows
// are placed between embedded prompt tokens, run through the language model in one prefill and
// followed by one step per generated token. The encoder and adapter build a fresh graph per call
// and share la_run_graph, while embedding and language model steps go through la_runner; they
// share the context's scheduler, which is opened at first use. Results pass between stages as host
// float arrays, so a stage may reset the scheduler without losing the previous one's output. The
// language model's state lives in the context and carries over between steps, so a new prefill
// needs lfm2_audio_reset first.
constexpr int kLaGraphNodes = 16384;
constexpr int32_t kLaDefaultBudget = 512;

bool la_on(const char* name) { return orvikasr_env::flag(name, orvikasr_env::Rule::kFirstCharNotZero); }

int32_t la_tile() {
  const char* v = orvikasr_env::value("ORVIKASR_FC_TILED_BLOCK");
  const int64_t t = v != nullptr ? orvikasr_env::leading_int(v) : 0;
  // Unset, zero and negative values give 512. The cap is applied in 64 bits before narrowing, so
  // 5000000 becomes 1048576 instead of risking a wrapped value.
  return t < 1 ? 512 : static_cast<int32_t>(std::min<int64_t>(t, 1 << 20));
}

// Manual attention on a GPU backend when asked, or by default on CUDA.
bool la_gpu_manual(const lfm2_audio_context* ctx) { return fc_gpu_manual_attention(ctx->backend); }

bool la_bench_on() {
  // The static is set on the first call, so changing the environment variable later in the process
  // has no effect.
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_LFM2_AUDIO_BENCH", "LFM2_AUDIO_BENCH");
  return on;
}

// A stage's wall time under the bench switch.
struct la_stage : core_stage_timer::Timer {
  explicit la_stage(const char* stage) : Timer(la_bench_on, "lfm2_audio_bench", stage) {}
};

// Takes the scheduler pointer as it is now, so callers run lfm2_audio_ensure_sched first. The node
// limit belongs to lm_meta, which la_load sized for the same 65536.
core_llm::Runner la_runner(lfm2_audio_context* ctx) {
  core_llm::Runner r = core_llm::runner_of(ctx->sched.get(), &ctx->lm_meta, 65536, "lfm2_audio", "lfm2_audio");
  r.n_threads = ctx->n_threads;
  return r;
}

// Runs a graph whose single input is `in` (n floats) and reads `out` back.
float* la_run_graph(lfm2_audio_context* ctx, ggml_cgraph* graph, ggml_tensor* in, const float* data, size_t n,
                    ggml_tensor* out, const char* what) {
  if (!lfm2_audio_ensure_sched(ctx)) return nullptr;
  // Drops the previous graph's allocation; the scheduler is shared, and its earlier assignments
  // refer to tensors whose context may be gone.
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "lfm2_audio: sched alloc %s graph failed\n", what);
    return nullptr;
  }
  // The graph's tensors come from a no_alloc context and have no memory until the scheduler has
  // allocated them, so inputs can be written from here on and not before.
  ggml_backend_tensor_set(in, data, 0, n * sizeof(float));
  // Found by name: a graph without relative positions, such as the adapter's, yields null and
  // skips this. The table runs over the offsets from T - 1 down to -(T - 1), which is 2T - 1 rows,
  // so 199 rows give back T = 100.
  if (ggml_tensor* pe = ggml_graph_get_tensor(graph, "pos_enc")) {
    const auto T = static_cast<int32_t>((pe->ne[1] + 1) / 2);
    const std::vector<float> table = fc_position_table(static_cast<int32_t>(pe->ne[0]), T);
    ggml_backend_tensor_set(pe, table.data(), 0, table.size() * sizeof(float));
  }
  core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "lfm2_audio: %s graph compute failed\n", what);
    return nullptr;
  }
  const size_t bytes = ggml_nbytes(out);
  // The caller owns this copy and releases it with free. It remains valid after the scheduler is
  // reset and the graph's context is gone.
  auto* res = static_cast<float*>(std::malloc(bytes));
  if (res == nullptr) return nullptr;
  ggml_backend_tensor_get(out, res, 0, bytes);
  return res;
}

}  // namespace

void lfm2_audio_fft(const float* in, int n, float* out) {
  if (n <= 0) return;
  // A power of two shares no bit with the number below it: 512 & 511 is 0 and takes the radix-2
  // transform, while 400 & 399 is 384 and takes the general one. The n <= 0 test above keeps 0
  // from counting as a power of two.
  if ((n & (n - 1)) == 0) {
    fc_fft_radix2(in, n, out);
  } else {
    core_fft::real_dft(in, n, out);
  }
}

bool lfm2_audio_ensure_sched(lfm2_audio_context* ctx) {
  // Opened once and then reused. Its 65536 nodes must cover the largest graph run on it: the
  // encoder's limit is 16384 and the language model runner's is 65536.
  return ctx->sched != nullptr ||
         core_audio_llm::open_sched(ctx->sched, nullptr, ctx->backend, ctx->cpu_backend, 65536, "lfm2_audio");
}

std::vector<float> lfm2_audio_compute_mel(lfm2_audio_context* ctx, const float* pcm, int32_t n_samples,
                                          int32_t& n_frames) {
  // Zeroed before the early returns, so a failed call leaves a count that matches the empty
  // result.
  n_frames = 0;
  if (ctx->fb.empty() || ctx->window.empty()) {
    std::fprintf(stderr, "lfm2-audio: missing preprocessor.fb / window in GGUF\n");
    return {};
  }
  if (pcm == nullptr || n_samples < 1) return {};
  const core_mel::Params mp = fc_mel_params(ctx->n_fft, ctx->hop_length, ctx->win_length, ctx->n_mels, 0, true);
  int frames = 0;
  std::vector<float> mel =
      core_mel::compute(pcm, n_samples, ctx->window.data(), static_cast<int>(ctx->win_length), ctx->fb.data(),
                        static_cast<int>(ctx->n_fft / 2 + 1), lfm2_audio_fft, mp, frames);
  if (frames <= 0) return {};
  n_frames = frames;
  return mel;
}

std::vector<float> lfm2_audio_embed_tokens(lfm2_audio_context* ctx, const int32_t* ids, int32_t n) {
  if (ids == nullptr || n <= 0 || !lfm2_audio_ensure_sched(ctx)) return {};
  // The embedding helper takes a core_llm::Model, whereas ctx->lm is the hybrid kind, so the three
  // tensors they have in common are lent to a temporary.
  core_llm::Model m;
  m.token_embd = ctx->lm.token_embd;
  m.output = ctx->lm.output;
  m.output_norm = ctx->lm.output_norm;
  float* e = core_llm::embed(m, la_runner(ctx), ids, n);
  if (e == nullptr) return {};
  // The helper's malloc'ed rows are copied into a vector and freed. The product is taken in
  // size_t: 17 ids at width 2048 make 34816 floats.
  std::vector<float> rows(e, e + static_cast<size_t>(n) * ctx->lfm_hidden_size);
  std::free(e);
  return rows;
}

void lfm2_audio_reset(lfm2_audio_context* ctx) {
  core_hybrid_lm::reset(ctx->state);
  // Zeroes the attention cache's memory as well, so a new transcription does not start over the
  // keys and values of the last one.
  if (ctx->state.kv.buf) ggml_backend_buffer_clear(ctx->state.kv.buf.get(), 0);
}

lfm2_audio_step_result lfm2_audio_backbone_step(lfm2_audio_context* ctx, const float* rows, int32_t n) {
  lfm2_audio_step_result res;
  if (rows == nullptr || n < 1 || !lfm2_audio_ensure_sched(ctx)) return res;
  int32_t nv = 0;
  // Reads and advances ctx->state, so calls must follow the order of the sequence: the whole
  // prompt first, then single rows.
  float* logits = core_hybrid_lm::step(ctx->lm, la_runner(ctx), ctx->state, rows, n, &nv, &res.last_hidden);
  if (logits == nullptr) {
    // Clears what the step may have written, so that a failed result is empty in both fields.
    res.last_hidden.clear();
    return res;
  }
  res.logits.assign(logits, logits + nv);
  std::free(logits);
  return res;
}

const std::vector<int32_t>& lfm2_audio_default_prefix() {
  // The English prefix differs in one place: it has the single id 48103 where this one has 41035
  // and 3391, so this table takes 17 positions and the English one 16. A new largest id raises the
  // number of embedding rows that la_check_prompt_ids demands.
  static const std::vector<int32_t> k = {1,     6,    24131, 708, 8173, 1199, 11866, 559, 797,
                                         41035, 3391, 523,   7,   708,  6,    6423,  708};
  return k;
}

const std::vector<int32_t>& lfm2_audio_english_prefix() {
  static const std::vector<int32_t> k = {1,   6,     24131, 708, 8173, 1199, 11866, 559,
                                         797, 48103, 523,   7,   708,  6,    6423,  708};
  return k;
}

const std::vector<int32_t>& lfm2_audio_suffix() {
  static const std::vector<int32_t> k = {7, 708};
  return k;
}

const std::vector<int32_t>& lfm2_audio_prefix(const char* prompt) {
  if (prompt == nullptr) return lfm2_audio_default_prefix();
  const std::string p = prompt;
  // The comparison is case-sensitive and "en" must match exactly: "in english please" selects the
  // English prefix, while "English" and "en-US" fall back to the default.
  if (p == "en" || p.find("english") != std::string::npos) return lfm2_audio_english_prefix();
  return lfm2_audio_default_prefix();
}

int32_t lfm2_audio_argmax(const std::vector<float>& logits) {
  return core_audio_llm::argmax_finite(logits.data(), static_cast<int32_t>(logits.size()));
}

std::string lfm2_audio_piece_text(const lfm2_audio_context* ctx, int32_t id) {
  // Embedding rows and vocabulary entries are counted separately, so the head can pick an id
  // without a piece; it adds no text.
  if (id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return {};
  const std::string& piece = ctx->vocab[static_cast<size_t>(id)];
  // Drops bracketed pieces such as "<|x|>" or "<>", while a lone "<" stays text. The length test
  // comes first because front and back need a non-empty string.
  if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return {};
  return core_bpe::token_to_bytes(piece);
}

int32_t lfm2_audio_budget(int32_t prompt_len, int32_t max_new_tokens) {
  if (prompt_len > kLfm2AudioCapacity) return -1;
  const int32_t want = max_new_tokens <= 0 ? kLaDefaultBudget : max_new_tokens;
  // A prompt of 2000 positions with the default request gets min(512, 48) = 48 tokens. One of
  // exactly 2048 gets 0, which is not a failure: the transcript is then empty. From 2049 on the
  // result is -1.
  return std::min(want, kLfm2AudioCapacity - prompt_len);
}

}  // namespace orvikasr

extern "C" {

float* lfm2_audio_run_encoder(lfm2_audio_context* ctx, const float* mel, int n_frames, int n_mels, int* out_T,
                              int* out_d) {
  using namespace orvikasr;
  if (ctx == nullptr || mel == nullptr) return nullptr;
  if (n_frames < 1 || n_mels != static_cast<int>(ctx->n_mels)) return nullptr;
  // The arena is reused by each call, which is one reason a context serves a single caller at a
  // time: a second encoder run would overwrite the graph of the first.
  std::fill(ctx->graph_meta.begin(), ctx->graph_meta.end(), 0);
  ggml_init_params ip{ctx->graph_meta.size(), ctx->graph_meta.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return nullptr;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kLaGraphNodes, false);
  const fc_encoder_input enc_in = fc_build_encoder_input(
      g, ctx->pre, "mel_in", n_mels, n_frames, static_cast<int32_t>(ctx->enc_subsampling_channels), ctx->enc_d_model);
  ggml_tensor* in = enc_in.mel;
  ggml_tensor* x = enc_in.x;
  ggml_tensor* pos = enc_in.pos;
  // This is the frame count after subsampling, not n_frames; the layers, the position table and
  // the caller's out_T go by it.
  const auto T = enc_in.T;
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(ctx->enc_d_model);
  p.n_heads = static_cast<int32_t>(ctx->enc_n_heads);
  p.head_dim = static_cast<int32_t>(ctx->enc_d_model / ctx->enc_n_heads);
  p.conv_kernel = static_cast<int32_t>(ctx->enc_conv_kernel);
  p.eps = 1e-5f;
  p.windowed_switch = false;
  // Either the environment switch or the backend's own preference is enough to select manual
  // attention.
  p.manual_attention = la_on("ORVIKASR_FC_NO_FLASH") || la_gpu_manual(ctx);
  p.tiled = la_on("ORVIKASR_FC_TILED_ATTN");
  p.tile = la_tile();
  p.attn_cont = la_on("ORVIKASR_FC_ATTN_CONT");
  if (p.tiled && p.tile < T && orvikasr_env::value("ORVIKASR_FC_MEM_DEBUG") != nullptr) {
    // Static, so the notice appears once per process and not once per encoder run.
    static bool said = false;
    if (!said) std::fprintf(stderr, "[fc] tiled attn ENGAGED: T=%d BS=%d\n", T, p.tile);
    said = true;
  }
  for (const fc_layer& l : ctx->layers) x = fc_build_conformer_layer(g, x, pos, T, l, p, nullptr, nullptr);
  // Makes the output a dense tensor, since la_run_graph copies ggml_nbytes straight out and
  // callers index the copy as T rows of d_model floats.
  ggml_tensor* out = ggml_cont(g, x);
  ggml_set_name(out, "encoder_output");
  ggml_set_output(out);
  ggml_build_forward_expand(graph, out);
  float* res = la_run_graph(ctx, graph, in, mel, static_cast<size_t>(n_mels) * n_frames, out, "encoder");
  if (res == nullptr) return nullptr;
  // The out parameters are written on success alone; after a null return they keep what the caller
  // put there.
  if (out_T != nullptr) *out_T = T;
  if (out_d != nullptr) *out_d = static_cast<int>(ctx->enc_d_model);
  return res;
}

float* lfm2_audio_run_adapter(lfm2_audio_context* ctx, const float* enc, int T, int d_in, int* out_dim) {
  using namespace orvikasr;
  if (ctx == nullptr || enc == nullptr) return nullptr;
  if (T < 1 || d_in != static_cast<int>(ctx->enc_d_model)) return nullptr;
  ggml_init_params ip{ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return nullptr;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph(g);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_in, T);
  ggml_set_name(in, "adapter_in");
  ggml_set_input(in);
  const lfm2_audio_adapter& a = ctx->adapter;
  // ggml_norm only normalises a row to zero mean and unit variance; the learned scale and shift
  // are applied as separate steps.
  ggml_tensor* x = ggml_add(g, ggml_mul(g, ggml_norm(g, in, 1e-5f), a.norm_w), a.norm_b);
  // ggml_mul_mat contracts over ne[0], so l0_w of [d, inner] turns [d, T] into [inner, T], and
  // l1_w then gives [hidden, T]. In memory that is T consecutive rows of hidden values, the layout
  // the language model takes as input.
  x = ggml_gelu(g, ggml_add(g, ggml_mul_mat(g, a.l0_w, x), a.l0_b));
  x = ggml_add(g, ggml_mul_mat(g, a.l1_w, x), a.l1_b);
  ggml_set_name(x, "adapter_output");
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  float* res = la_run_graph(ctx, graph, in, enc, static_cast<size_t>(d_in) * T, x, "adapter");
  if (res == nullptr) return nullptr;
  if (out_dim != nullptr) *out_dim = static_cast<int>(ctx->lfm_hidden_size);
  return res;
}

char* lfm2_audio_transcribe(lfm2_audio_context* ctx, const float* pcm, int n_samples, const char* prompt,
                            int max_new_tokens) {
  using namespace orvikasr;
  if (ctx == nullptr || pcm == nullptr) return nullptr;
  la_stage total("total");
  std::vector<float> audio;
  // Declared outside the block because the prompt length below needs it; the mel and encoder
  // buffers end with the block. The inner braces end the stage timers.
  int32_t T = 0;
  {
    int32_t frames = 0;
    std::vector<float> mel;
    {
      la_stage st("mel");
      mel = lfm2_audio_compute_mel(ctx, pcm, n_samples, frames);
    }
    if (mel.empty()) return nullptr;
    float* enc = nullptr;
    int d = 0;
    {
      la_stage st("encoder");
      enc = lfm2_audio_run_encoder(ctx, mel.data(), frames, static_cast<int>(ctx->n_mels), &T, &d);
    }
    if (enc == nullptr) return nullptr;
    float* ad = nullptr;
    {
      la_stage st("adapter");
      ad = lfm2_audio_run_adapter(ctx, enc, T, d, nullptr);
    }
    // Freed before the adapter's result is tested, so the failure path releases it too.
    std::free(enc);
    if (ad == nullptr) return nullptr;
    audio.assign(ad, ad + static_cast<size_t>(T) * ctx->lfm_hidden_size);
    std::free(ad);
  }
  la_stage st("prefill+decode");
  const std::vector<int32_t>& prefix = lfm2_audio_prefix(prompt);
  const std::vector<int32_t>& suffix = lfm2_audio_suffix();
  // With the default prefix the fixed part is 17 + 2 = 19 positions, so 125 encoder frames make L
  // = 144, and up to 2029 frames fit the cache.
  const int32_t L = static_cast<int32_t>(prefix.size() + suffix.size()) + T;
  const int32_t budget = lfm2_audio_budget(L, max_new_tokens);
  if (budget < 0) {
    std::fprintf(stderr, "lfm2-audio: the prompt and audio take %d positions, more than the %d the cache holds\n", L,
                 kLfm2AudioCapacity);
    return nullptr;
  }
  const std::vector<float> pre = lfm2_audio_embed_tokens(ctx, prefix.data(), static_cast<int32_t>(prefix.size()));
  const std::vector<float> suf = lfm2_audio_embed_tokens(ctx, suffix.data(), static_cast<int32_t>(suffix.size()));
  if (pre.empty() || suf.empty()) {
    std::fprintf(stderr, "lfm2-audio: the prompt tokens cannot be embedded\n");
    return nullptr;
  }
  // The rows must lie in the order prefix, audio, suffix, because their place in this array
  // becomes their position in the model.
  std::vector<float> seq;
  seq.reserve(pre.size() + audio.size() + suf.size());
  seq.insert(seq.end(), pre.begin(), pre.end());
  seq.insert(seq.end(), audio.begin(), audio.end());
  seq.insert(seq.end(), suf.begin(), suf.end());
  audio.clear();
  if (ctx->verbosity > 0) {
    std::fprintf(stderr, "lfm2-audio: prefill T=%d (prefix=%zu audio=%d suffix=%zu)\n", L, prefix.size(), T,
                 suffix.size());
  }
  // The previous transcription leaves its position and cache in the context; without this the
  // prefill would continue after it.
  lfm2_audio_reset(ctx);
  lfm2_audio_step_result r = lfm2_audio_backbone_step(ctx, seq.data(), L);
  if (r.logits.empty()) {
    if (ctx->verbosity > 0) std::fprintf(stderr, "lfm2-audio: prefill failed\n");
    return nullptr;
  }
  if (ctx->verbosity > 0) {
    const int32_t top = lfm2_audio_argmax(r.logits);
    std::fprintf(stderr, "lfm2-audio: prefill top token=%d logit=%.3f\n", top,
                 top >= 0 ? static_cast<double>(r.logits[static_cast<size_t>(top)]) : 0.0);
  }
  std::string text;
  size_t kept = 0;
  for (int32_t i = 0; i < budget; ++i) {
    const int32_t id = lfm2_audio_argmax(r.logits);
    // A decode without a finite logit ends here, but the text collected so far is still returned.
    if (id < 0) {
      std::fprintf(stderr, "lfm2_audio: non-finite logits \xE2\x80\x94 aborting decode\n");
      break;
    }
    // Tests generated ids alone: 7 also occurs inside the prefix and suffix, where it is ordinary
    // input. A stop id is neither counted nor added to the text.
    if (id == 2 || id == 7) break;
    // Counts tokens and not pieces of text, so a token whose piece is dropped still adds to the
    // number reported.
    ++kept;
    const std::string piece = lfm2_audio_piece_text(ctx, id);
    text += piece;
    if (ctx->verbosity > 1) std::fprintf(stderr, "  [%d] token=%d piece=%s\n", i, id, piece.c_str());
    // From L = 2000 the budget of 48 takes 47 further steps and ends at position 2047, within the
    // cache.
    if (i + 1 >= budget) break;  // no step for a token that cannot be followed
    const std::vector<float> row = lfm2_audio_embed_tokens(ctx, &id, 1);
    if (row.empty()) break;
    r = lfm2_audio_backbone_step(ctx, row.data(), 1);
    // A failed step ends the loop like a stop token does, so the caller gets the partial
    // transcript and not null.
    if (r.logits.empty()) break;
  }
  if (ctx->verbosity > 0) std::fprintf(stderr, "lfm2-audio: generated %zu tokens\n", kept);
  // Text without a single character gives an empty string, not null; null is kept for failures.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // extern "C"
