// Cohere's recognition pass: log-mel features, the conformer encoder and its
// projection, the cross keys and values of every decoder layer, the task
// prompt, greedy or beam decoding over the self-attention cache, text pieces
// with byte runs and speaker marks, token times from the cross-attention
// weights, the digital-silence gate and the slicing of long audio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/audio/chunk.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/decode_state.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/diagnostics/imatrix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/cohere/cohere_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace {

// The arena for tensor headers and the encoder graph's node list are both sized from this number.
// ggml grows neither of them, so a deeper encoder, or more tensors copied out per block, has to
// stay below it.
constexpr int kCoEncNodes = 16384;

// The environment is read on the first call and the answer kept for the life of the process, so
// setting the switch later has no effect.
bool co_bench() {
  static const bool on = orvikasr_env::get("ORVIKASR_COHERE_BENCH", "COHERE_BENCH") != nullptr;
  return on;
}

// Prints a stage's wall time under the bench switch when it goes out of scope.
struct co_stage_timer : core_stage_timer::Timer {
  explicit co_stage_timer(const char* stage) : Timer(co_bench, "cohere_bench", stage) {}
};

// A dump switch's path: null when unset or empty.
const char* co_dump_path(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Read once and kept, as in co_bench. The profile costs speed because it forces the nodes to run
// one by one, so it stays off unless asked for.
bool co_prof_on() {
  static const bool on = orvikasr_env::get("ORVIKASR_COHERE_PROF", "COHERE_PROF") != nullptr;
  return on;
}

// The encoder's operation profile: wall time and count per class of node,
// each node timed from the scheduler's question to its answer.
enum co_op_class { kCoMulMat, kCoSoftMax, kCoNorm, kCoCont, kCoIm2col, kCoConvDw, kCoElementwise, kCoOther, kCoClasses };

// One encoder run's totals, indexed by co_op_class. `asked` carries the start time from the
// scheduler's first call for a node to the second one.
struct co_profile {
  double ms[kCoClasses] = {};
  int32_t n[kCoClasses] = {};
  std::chrono::steady_clock::time_point asked;
};

// Nodes with no case of their own, such as views, reshapes and permutes, land in kCoOther, so the
// class counts add up to the number of nodes observed.
co_op_class co_classify(const ggml_tensor* t) {
  switch (t->op) {
    case GGML_OP_MUL_MAT:
      return kCoMulMat;
    case GGML_OP_SOFT_MAX:
      return kCoSoftMax;
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM:
      return kCoNorm;
    case GGML_OP_CONT:
      return kCoCont;
    case GGML_OP_IM2COL:
      return kCoIm2col;
    case GGML_OP_CONV_2D_DW:
      return kCoConvDw;
    case GGML_OP_ADD:
    case GGML_OP_MUL:
    case GGML_OP_SCALE:
      return kCoElementwise;
    default:
      return kCoOther;
  }
}

// The scheduler calls this twice per node. Answering true to the question makes it compute up to
// that node and call back with the result, and the gap between the two calls is the node's time.
// Because nodes are no longer batched, the sum can exceed a normal run.
bool co_profile_eval(ggml_tensor* t, bool ask, void* user) {
  auto* p = static_cast<co_profile*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (ask) {
    p->asked = now;
    return true;
  }
  const co_op_class k = co_classify(t);
  p->ms[k] += std::chrono::duration<double, std::milli>(now - p->asked).count();
  p->n[k] += 1;
  // A false here would make the scheduler cancel the rest of the graph.
  return true;
}

void co_profile_report(const co_profile& p) {
  // The labels are picked by class number, so they must stay in the order of co_op_class, and a
  // new class needs its label at the same position.
  static const char* const kLabels[kCoClasses] = {"mul_mat", "soft_max", "norm",       "cont",
                                                  "im2col",  "conv_2d_dw", "add/mul/sc", "other"};
  double total = 0.0;
  for (double v : p.ms) total += v;
  std::fprintf(stderr, "cohere: -------- encoder op profile (COHERE_PROF) --------\n");
  for (int k = 0; k < kCoClasses; ++k) {
    std::fprintf(stderr, "cohere:  %-12s  %7.1f ms  %5.1f%%  n=%d\n", kLabels[k], p.ms[k],
                 total > 0.0 ? 100.0 * p.ms[k] / total : 0.0, p.n[k]);
  }
  std::fprintf(stderr, "cohere:  %-12s  %7.1f ms  (measured sum; real enc may differ due to overhead)\n", "TOTAL", total);
  std::fprintf(stderr, "cohere: -------------------------------------------------------\n");
}

std::chrono::steady_clock::time_point co_now() { return std::chrono::steady_clock::now(); }

double co_ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(co_now() - t0).count();
}

// The runner only borrows the scheduler, the graph metadata and the busy object from the context,
// so it must not outlive it. It is cheap enough to build afresh for each call, and
// cohere_run_decoder adds its own timing sink to the copy it gets.
core_xdec::Runner co_runner(cohere_context* ctx) {
  core_xdec::Runner r;
  r.sched = ctx->sched.get();
  r.meta = &ctx->graph_meta;
  r.tag = "cohere";
  r.alloc_failed = "failed to allocate decoder graph";
  r.compute_failed = "failed to compute decoder graph";
  r.explicit_self_attn = ctx->legacy_sa;
  r.n_threads = ctx->n_threads;
  r.busy = ctx->busy.get();
  return r;
}

// Gives -1 for a piece the vocabulary lacks. Callers rely on that: the prompt leaves such slots
// out, and the speaker marks are switched off when their first id is negative.
int32_t co_id(const cohere_context* ctx, const std::string& piece) {
  auto it = ctx->token_to_id.find(piece);
  return it == ctx->token_to_id.end() ? -1 : it->second;
}

// The gate is on unless the variable starts with 0, n, N or f. Unlike the bench and profile
// switches it is read at every call, so it can be changed between transcriptions.
bool co_gate_on() {
  const char* v = orvikasr_env::get("ORVIKASR_COHERE_SILENCE_GATE", "COHERE_SILENCE_GATE");
  if (v == nullptr) return true;
  return !(v[0] == '0' || v[0] == 'n' || v[0] == 'N' || v[0] == 'f');
}

int co_hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The byte of a "<0xHH>" piece, or -1.
int co_byte_piece(const std::string& p) {
  if (p.size() != 6 || p.compare(0, 3, "<0x") != 0 || p[5] != '>') return -1;
  const int hi = co_hex(p[3]), lo = co_hex(p[4]);
  // For "<0xE2>" the digits are 14 and 2, which gives 14 * 16 + 2 = 226. One bad digit rejects the
  // whole piece, which is then handled as ordinary text or as a mark.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Length of the UTF-8 character a lead byte opens (0: not a lead byte).
size_t co_utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) and 0xF8 and above end up here, since neither can open a
  // character.
  return 0;
}

// True only when the bytes are exactly one character, with nothing missing and nothing left over.
// E2 96 81 passes, while E2 96 fails because its lead byte announces three bytes.
bool co_complete_char(const std::string& bytes) {
  if (bytes.empty()) return false;
  const size_t len = co_utf8_len(static_cast<unsigned char>(bytes[0]));
  if (len == 0 || bytes.size() != len) return false;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Adds one entry and its token index together, which keeps the two vectors parallel. The entry's
// copy of the text is cut to 63 bytes plus the terminator, while out.text receives the whole
// string.
void co_emit(cohere_pieces& out, int32_t id, int32_t token_index, const std::string& text, float p) {
  cohere_token_data e{};
  e.id = id;
  // With a 70-byte text whose bytes 62 to 64 form one character, n starts at 63, sees a
  // continuation byte there and steps back to 62. Bytes 0 to 61 are kept and no character is
  // split.
  size_t n = std::min<size_t>(text.size(), 63);
  if (n < text.size()) {
    // Back to the start of the character the cut falls in.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(e.text, text.data(), n);
  e.text[n] = '\0';
  e.p = p;
  out.entries.push_back(e);
  out.token_index.push_back(token_index);
  out.text += text;
}

// An empty transcript is a real result with an empty string and no tokens, so a caller can tell
// silence from a failure, which is null.
cohere_result* co_empty_result() {
  auto* r = static_cast<cohere_result*>(std::calloc(1, sizeof(cohere_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::calloc(1, 1));
  if (r->text == nullptr) {
    std::free(r);
    return nullptr;
  }
  return r;
}

// Copies everything into C allocations that the caller releases with cohere_result_free. Only
// `entries` is read from the pieces, so `token_index` may be left empty. Without entries, `tokens`
// stays null and `n_tokens` stays zero.
cohere_result* co_make_result(const cohere_pieces& pieces, const std::string& text) {
  auto* r = static_cast<cohere_result*>(std::calloc(1, sizeof(cohere_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::malloc(text.size() + 1));
  if (r->text == nullptr) {
    // The struct came zeroed from calloc, so members not yet filled are null and the common free
    // routine can take a half-built result.
    cohere_result_free(r);
    return nullptr;
  }
  std::memcpy(r->text, text.c_str(), text.size() + 1);
  if (!pieces.entries.empty()) {
    r->tokens = static_cast<cohere_token_data*>(std::malloc(pieces.entries.size() * sizeof(cohere_token_data)));
    if (r->tokens == nullptr) {
      cohere_result_free(r);
      return nullptr;
    }
    std::memcpy(r->tokens, pieces.entries.data(), pieces.entries.size() * sizeof(cohere_token_data));
    r->n_tokens = static_cast<int32_t>(pieces.entries.size());
  }
  return r;
}

// Cuts the audio and sends each slice through cohere_transcribe_ex, then joins texts and tokens. A
// slice must not be longer than slice_s seconds, because the callee would cut anything longer
// again. Each nested call also resets the context's timings, so they describe the last slice and
// not the whole recording.
cohere_result* co_transcribe_long(cohere_context* ctx, const float* pcm, int32_t n, const std::string& language,
                                  int64_t t_offset, int32_t slice_s) {
  const auto slices = core_chunk::energy_slices(pcm, static_cast<size_t>(n), static_cast<size_t>(slice_s) * 16000,
                                                5 * 16000, 1600);
  cohere_pieces joined;
  std::string text;
  size_t k = 0;
  for (const auto& [start, end] : slices) {
    ++k;
    // Turns the slice's first sample into hundredths of a second on the caller's clock: sample
    // 480000 is 30 s, so 3000 is added to t_offset. The nested call stamps its tokens with this
    // offset, which is why they are joined below without any shift.
    const int64_t off = t_offset + static_cast<int64_t>(static_cast<double>(start) / 16000.0 * 100.0);
    if (ctx->params.verbosity >= 1) {
      std::fprintf(stderr, "cohere: chunk %zu/%zu  samples [%d, %d)  t0=%.1fs  dur=%.2fs\n", k, slices.size(),
                   static_cast<int>(start), static_cast<int>(end), static_cast<double>(off) / 100.0,
                   static_cast<double>(end - start) / 16000.0);
    }
    cohere_result* r = cohere_transcribe_ex(ctx, pcm + start, static_cast<int32_t>(end - start),
                                            language.empty() ? nullptr : language.c_str(), off);
    // A slice that fails is left out and the rest of the recording is still transcribed.
    if (r == nullptr) continue;
    if (r->text != nullptr && r->text[0] != '\0') {
      // Each slice's text has lost its leading space by now, so the joint needs one, or the last
      // word of one slice would run into the first word of the next.
      if (!text.empty() && text.back() != ' ') text.push_back(' ');
      text += r->text;
    }
    for (int32_t i = 0; i < r->n_tokens; ++i) joined.entries.push_back(r->tokens[i]);
    cohere_result_free(r);
  }
  return co_make_result(joined, text);
}

}  // namespace

// The result lies frame by frame, with bin m of frame t at t * n_mels + m. That matches the
// [n_mels, t_mel] input tensor of the encoder, so the buffer can be uploaded as it is.
std::vector<float> cohere_compute_mel(cohere_context* ctx, const float* pcm, int32_t n, int32_t& t_mel) {
  return fc_compute_mel(pcm, n, ctx->window, ctx->mel_fb, static_cast<int32_t>(ctx->n_fft),
                        static_cast<int32_t>(ctx->hop_length), static_cast<int32_t>(ctx->n_mels), true, t_mel);
}

// Builds the whole graph first, then allocates it, uploads the inputs, computes and reads back. An
// empty vector means failure, and t_enc remains 0 in that case. `preproj` and `blocks` are
// optional: asking for them adds copies to the graph, so normal runs pass null.
std::vector<float> cohere_run_encoder(cohere_context* ctx, const float* mel, int32_t t_mel, int32_t& t_enc,
                                      std::vector<float>* preproj, std::vector<std::vector<float>>* blocks) {
  t_enc = 0;
  if (ctx == nullptr || mel == nullptr || t_mel < 1) return {};
  // This memory holds only tensor and graph headers, as the `true` below tells ggml not to
  // allocate data. It is declared before the ggml context so that it is destroyed after it.
  std::vector<uint8_t> arena(ggml_tensor_overhead() * kCoEncNodes + ggml_graph_overhead_custom(kCoEncNodes, false));
  ggml_init_params ip{arena.size(), arena.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return {};
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kCoEncNodes, false);
  const int32_t n_mels = static_cast<int32_t>(ctx->n_mels);
  cohere_timings& tm = ctx->timings;
  auto t0 = co_now();
  ggml_tensor* mel_t = ggml_new_tensor_2d(g, GGML_TYPE_F32, n_mels, t_mel);
  ggml_set_name(mel_t, "mel");
  ggml_set_input(mel_t);
  ggml_tensor* x = fc_build_subsampler(g, ctx->pre, mel_t, 256);
  // The frame count after subsampling is known only once that part of the graph is built, and the
  // position table and all layers depend on it.
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  if (ctx->pre.out_w != nullptr) {
    cohere_debug("cohere: after_flatten [%lld, %d]\n", static_cast<long long>(ctx->pre.out_w->ne[0]), T);
  }
  const int32_t d = static_cast<int32_t>(ctx->enc_d_model);
  // Relative positions run from T - 1 down to -(T - 1), one row per distance, so T = 4 frames need
  // 7 rows.
  ggml_tensor* pos = ggml_new_tensor_2d(g, GGML_TYPE_F32, d, 2 * static_cast<int64_t>(T) - 1);
  ggml_set_name(pos, "pos_enc");
  ggml_set_input(pos);
  fc_layer_params p;
  p.d_model = d;
  p.n_heads = static_cast<int32_t>(ctx->enc_n_heads);
  p.head_dim = static_cast<int32_t>(ctx->enc_head_dim);
  p.conv_kernel = static_cast<int32_t>(ctx->conv_kernel);
  p.eps = 1e-5f;
  p.windowed_switch = false;
  std::vector<ggml_tensor*> block_out;
  for (const fc_layer& l : ctx->enc_layers) {
    x = fc_build_conformer_layer(g, x, pos, T, l, p, nullptr, nullptr);
    if (blocks != nullptr) {
      // The copy is marked as an output because the allocator may otherwise reuse a block's memory
      // for later nodes, and the read-back after the run would find other data there.
      ggml_tensor* b = ggml_cont(g, x);
      ggml_format_name(b, "enc_block_%d", static_cast<int>(block_out.size()));
      ggml_set_output(b);
      ggml_build_forward_expand(graph, b);
      block_out.push_back(b);
    }
  }
  ggml_tensor* pre = nullptr;
  if (preproj != nullptr) {
    pre = ggml_cont(g, x);
    ggml_set_name(pre, "enc_final_preproj");
    ggml_set_output(pre);
    ggml_build_forward_expand(graph, pre);
  }
  // Projects the frames to the width that the decoder's cross-attention takes. The copies
  // requested through `preproj` are taken before this step and still have the encoder's width.
  ggml_tensor* out = ggml_add(g, ggml_mul_mat(g, ctx->proj_w, x), ctx->proj_b);
  ggml_set_name(out, "enc_out");
  ggml_set_output(out);
  ggml_build_forward_expand(graph, out);
  tm.enc_build_ms += co_ms_since(t0);
  tm.enc_nodes = ggml_graph_n_nodes(graph);
  if (ctx->params.verbosity >= 2) {
    std::fprintf(stderr, "cohere: enc graph built       nodes=%d  %.1f ms\n", tm.enc_nodes, co_ms_since(t0));
  }

  ggml_backend_sched_t sched = ctx->sched.get();
  t0 = co_now();
  // Drops the assignments of the previous graph. The decoder steps use the same scheduler, so the
  // encoder cannot count on finding it empty.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, graph)) {
    std::fprintf(stderr, "cohere: failed to allocate encoder graph (chunk %d)\n", 1);
    return {};
  }
  tm.enc_alloc_ms += co_ms_since(t0);
  tm.sched_bytes = ggml_backend_sched_get_buffer_size(sched, ctx->backend);
  if (ctx->params.verbosity >= 2) {
    std::fprintf(stderr, "cohere: enc sched alloc       %.1f ms   sched_buf=%.1f MiB\n", co_ms_since(t0),
                 static_cast<double>(tm.sched_bytes) / (1024.0 * 1024.0));
  }
  // Inputs can be written only now, since the tensors have no memory until the scheduler has
  // allocated the graph.
  ggml_backend_tensor_set(mel_t, mel, 0, static_cast<size_t>(n_mels) * t_mel * sizeof(float));
  // A tensor that no node uses gets no buffer, as happens to the position table when there are no
  // encoder layers, and writing to it would fail.
  if (pos->buffer != nullptr) {
    const std::vector<float> table = fc_position_table(d, T);
    ggml_backend_tensor_set(pos, table.data(), 0, table.size() * sizeof(float));
  }
  co_profile prof;
  const bool profiling = co_prof_on();
  // The callback keeps a pointer to `prof`, which lives on this stack frame. It therefore has to
  // be removed right after the run and before the status check, so that the failure return does
  // not leave the scheduler with a dangling pointer.
  if (profiling) ggml_backend_sched_set_eval_callback(sched, co_profile_eval, &prof);
  t0 = co_now();
  const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
  tm.enc_compute_ms += co_ms_since(t0);
  if (profiling) {
    // Back to the scheduler's own callback (the activation tool's, when on).
    ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    orvikasr_imatrix_install(sched);
  }
  if (status != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "cohere: failed to compute encoder graph (chunk %d)\n", 1);
    return {};
  }
  if (ctx->params.verbosity >= 2) std::fprintf(stderr, "cohere: enc compute done      %.1f ms\n", co_ms_since(t0));
  t0 = co_now();
  std::vector<float> frames(static_cast<size_t>(out->ne[0]) * out->ne[1]);
  ggml_backend_tensor_get(out, frames.data(), 0, frames.size() * sizeof(float));
  if (pre != nullptr) {
    preproj->resize(static_cast<size_t>(pre->ne[0]) * pre->ne[1]);
    ggml_backend_tensor_get(pre, preproj->data(), 0, preproj->size() * sizeof(float));
  }
  if (blocks != nullptr) {
    blocks->assign(block_out.size(), {});
    for (size_t i = 0; i < block_out.size(); ++i) {
      (*blocks)[i].resize(static_cast<size_t>(block_out[i]->ne[0]) * block_out[i]->ne[1]);
      ggml_backend_tensor_get(block_out[i], (*blocks)[i].data(), 0, (*blocks)[i].size() * sizeof(float));
    }
  }
  tm.enc_read_ms += co_ms_since(t0);
  if (profiling) co_profile_report(prof);
  t_enc = static_cast<int32_t>(out->ne[1]);
  return frames;
}

// Runs features, encoder and cross cache for one slice and leaves the outcome in the context: the
// cross keys and values, and T_enc. cohere_decode reads both, so it must come after a successful
// call. T_enc is set last and keeps its old value on failure.
bool cohere_encode(cohere_context* ctx, const float* pcm, int32_t n) {
  int32_t t_mel = 0;
  int32_t t_enc = 0;
  std::vector<float> enc;
  {
    co_stage_timer timer("encoder (all chunks)");
    const auto t0 = co_now();
    const std::vector<float> mel = cohere_compute_mel(ctx, pcm, n, t_mel);
    if (mel.empty()) {
      std::fprintf(stderr, "cohere: no mel frames for %d samples\n", n);
      return false;
    }
    ctx->timings.features_ms += co_ms_since(t0);
    if (ctx->params.verbosity >= 2) {
      std::fprintf(stderr, "cohere: features done         T_mel=%d  %.1f ms\n", t_mel, co_ms_since(t0));
    }
    const int32_t n_mels = static_cast<int32_t>(ctx->n_mels);
    if (cohere_debug_on()) {
      // Bin 0 over the first frames, and frame 0 over the first bins.
      auto at = [&](int32_t t, int32_t m) {
        // Short clips may have fewer than five frames, so positions outside the matrix print as 0
        // and are never read.
        return t < t_mel && m < n_mels ? static_cast<double>(mel[static_cast<size_t>(t) * n_mels + m]) : 0.0;
      };
      cohere_debug("cohere: mel m=0, t=0..4: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", at(0, 0), at(1, 0), at(2, 0),
                   at(3, 0), at(4, 0));
      cohere_debug("cohere: mel t=0, m=0..4: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", at(0, 0), at(0, 1), at(0, 2),
                   at(0, 3), at(0, 4));
    }
    if (const char* path = co_dump_path("ORVIKASR_COHERE_DUMP_MEL")) {
      if (cohere_dump_floats(path, {n_mels, t_mel}, mel.data(), mel.size())) {
        std::fprintf(stderr, "cohere: dumped mel [n_mels=%d, T=%d] to %s\n", n_mels, t_mel, path);
      }
    }
    const char* stages = co_dump_path("ORVIKASR_COHERE_DUMP_STAGES");
    std::vector<float> preproj;
    std::vector<std::vector<float>> blocks;
    // The intermediate outputs are requested only when the stage dump has a directory, because
    // each one costs a graph copy and a read-back.
    enc = cohere_run_encoder(ctx, mel.data(), t_mel, t_enc, stages != nullptr ? &preproj : nullptr,
                             stages != nullptr ? &blocks : nullptr);
    if (enc.empty()) return false;
    if (stages != nullptr) {
      const int32_t d = static_cast<int32_t>(ctx->enc_d_model);
      const std::string dir(stages);
      std::string path = dir + "/orvik.mel.bin";
      if (cohere_dump_floats(path.c_str(), {n_mels, t_mel}, mel.data(), mel.size())) {
        std::fprintf(stderr, "cohere: dumped mel [%d,%d] -> %s\n", n_mels, t_mel, path.c_str());
      }
      path = dir + "/orvik.enc_final.bin";
      if (cohere_dump_floats(path.c_str(), {d, t_enc}, preproj.data(), preproj.size())) {
        std::fprintf(stderr, "cohere: dumped %s [%d,%d] -> %s\n", "enc_final_preproj", d, t_enc, path.c_str());
      }
      for (size_t i = 0; i < blocks.size(); ++i) {
        path = dir + "/orvik.block" + std::to_string(i) + ".bin";
        if (cohere_dump_floats(path.c_str(), {d, t_enc}, blocks[i].data(), blocks[i].size()) && (i == 0 || i == 23)) {
          const std::string name = "enc_block_" + std::to_string(i);
          std::fprintf(stderr, "cohere: dumped %s [%d,%d] -> %s\n", name.c_str(), d, t_enc, path.c_str());
        }
      }
    }
    if (const char* path = co_dump_path("ORVIKASR_COHERE_DUMP_ENCOUT")) {
      const int32_t D = static_cast<int32_t>(ctx->dec_d_model);
      if (cohere_dump_floats(path, {D, t_enc}, enc.data(), enc.size())) {
        std::fprintf(stderr, "cohere: dumped enc_out [%d, %d] to %s\n", D, t_enc, path);
      }
    }
  }
  // The encoder's timer ended with the block above, so this stage is measured and printed
  // separately.
  co_stage_timer timer("cross-kv assembly");
  const auto t0 = co_now();
  if (!core_xdec::build_cross_cache(ctx->dec, co_runner(ctx), ctx->backend, enc.data(), t_enc, ctx->cross_cache)) {
    return false;
  }
  ctx->timings.cross_copy_ms += co_ms_since(t0);
  ctx->T_enc = t_enc;
  return true;
}

// Runs the decoder over n_tokens ids that take the positions from `offset` on, and returns the
// logits that choose the next token, or an empty vector on failure. Offset 0 stands for the prompt
// pass and anything else for a step, which decides where the times are booked.
std::vector<float> cohere_run_decoder(cohere_context* ctx, const int32_t* ids, int32_t n_tokens, int32_t offset) {
  cohere_debug("\n--- cohere_build_graph_decoder: n_tokens=%d, offset=%d ---\n", n_tokens, offset);
  const auto t0 = co_now();
  core_xdec::StepTimes st;
  core_xdec::Runner r = co_runner(ctx);
  r.times = &st;
  std::vector<float> logits =
      core_xdec::step(ctx->dec, r, ctx->self_cache, ctx->cross_cache, ids, n_tokens, offset, &ctx->attention);
  const double ms = co_ms_since(t0);
  cohere_timings& tm = ctx->timings;
  tm.dec_build_ms += st.build_ms;
  tm.dec_alloc_ms += st.alloc_ms;
  tm.dec_compute_ms += st.compute_ms;
  tm.dec_read_ms += st.read_ms;
  (offset == 0 ? tm.prompt_nodes : tm.step_nodes) = st.n_nodes;
  if (offset == 0 && !logits.empty() && cohere_debug_on()) {
    size_t top = 0;
    for (size_t i = 1; i < logits.size(); ++i) {
      if (logits[i] > logits[top]) top = i;
    }
    cohere_debug("cohere: step 0 (prompt) top_tok: %d, logit: %.4f, tok_749_logit: %.4f\n", static_cast<int>(top),
                 logits[top], logits.size() > 749 ? logits[749] : 0.0f);
  }
  if (offset == 0 && !logits.empty() && ctx->params.verbosity >= 2) {
    std::fprintf(stderr, "cohere: prompt pass done      nodes=%d  build=%.1f alloc=%.1f compute=%.1f ms\n", st.n_nodes,
                 st.build_ms, st.alloc_ms, st.compute_ms);
  }
  if (offset == 0) {
    tm.prompt_ms += ms;
  } else {
    // The prompt pass has already counted as run 1, so the first step sees n_runs == 1 and seeds
    // both extremes with its own time. Later steps compare against real values.
    const bool first = tm.n_runs < 2;
    tm.steps_ms += ms;
    tm.step_min_ms = first ? ms : std::min(tm.step_min_ms, ms);
    tm.step_max_ms = first ? ms : std::max(tm.step_max_ms, ms);
  }
  tm.n_runs += 1;
  return logits;
}

// Only prints. Stage times are added up from ctx->timings, so it must run before another
// transcription resets them.
void cohere_report(const cohere_context* ctx, int32_t n_samples, double total_ms) {
  const cohere_timings& t = ctx->timings;
  const double audio_s = static_cast<double>(n_samples) / 16000.0;
  const double mib = 1024.0 * 1024.0;
  // The read-back is part of this total although its own line appears only under the gaps switch.
  const double enc_ms = t.enc_build_ms + t.enc_alloc_ms + t.enc_compute_ms + t.enc_read_ms + t.cross_copy_ms;
  // The decoder's build, allocation, compute and read-back times are already inside the prompt and
  // step times. Adding them here would count them twice.
  const double dec_ms = t.prompt_ms + t.steps_ms;
  // The prompt pass is one of the runs, so the mean divides by one less: 41 runs are 40 steps.
  const int32_t n_steps = std::max(t.n_runs - 1, 0);
  std::fprintf(stderr, "\ncohere: =========== performance report ===========\n");
  std::fprintf(stderr, "cohere: audio %.2f s   total %.1f ms   RTF %.3f\n", audio_s, total_ms,
               audio_s > 0.0 ? total_ms / 1000.0 / audio_s : 0.0);
  std::fprintf(stderr, "cohere: ----- feature extraction -----\n");
  std::fprintf(stderr, "cohere:   mel                 %8.1f ms\n", t.features_ms);
  std::fprintf(stderr, "cohere: ----- encoder -----\n");
  std::fprintf(stderr, "cohere:   graph build         %8.1f ms   (%d nodes)\n", t.enc_build_ms, t.enc_nodes);
  std::fprintf(stderr, "cohere:   sched alloc         %8.1f ms\n", t.enc_alloc_ms);
  std::fprintf(stderr, "cohere:   compute             %8.1f ms\n", t.enc_compute_ms);
  std::fprintf(stderr, "cohere:   cross-attn copy     %8.1f ms\n", t.cross_copy_ms);
  std::fprintf(stderr, "cohere:   total               %8.1f ms\n", enc_ms);
  std::fprintf(stderr, "cohere: ----- decoder (%d steps) -----\n", t.n_runs);
  std::fprintf(stderr, "cohere:   graph build         %8.1f ms   (prompt %d nodes, step %d nodes)\n", t.dec_build_ms,
               t.prompt_nodes, t.step_nodes);
  std::fprintf(stderr, "cohere:   sched alloc         %8.1f ms\n", t.dec_alloc_ms);
  std::fprintf(stderr, "cohere:   compute             %8.1f ms\n", t.dec_compute_ms);
  std::fprintf(stderr, "cohere:   logits read-back    %8.1f ms\n", t.dec_read_ms);
  std::fprintf(stderr, "cohere:   prompt pass         %8.1f ms\n", t.prompt_ms);
  if (n_steps > 0) {
    std::fprintf(stderr, "cohere:   steps               %8.1f ms   mean %.2f  min %.2f  max %.2f ms\n", t.steps_ms,
                 t.steps_ms / n_steps, t.step_min_ms, t.step_max_ms);
  }
  std::fprintf(stderr, "cohere:   total               %8.1f ms\n", dec_ms);
  if (co_bench() || orvikasr_env::get("ORVIKASR_COHERE_GAPS", "COHERE_GAPS") != nullptr) {
    std::fprintf(stderr, "cohere: ----- untimed gaps (#161) -----\n");
    std::fprintf(stderr, "cohere:   cross-attn read-back%8.1f ms\n", t.enc_read_ms);
    std::fprintf(stderr, "cohere:   sched reserve       %8.1f ms\n", t.reserve_ms);
    // What remains after every timed stage, for instance language lookup, the silence scan and
    // token picking.
    std::fprintf(stderr, "cohere:   unaccounted         %8.1f ms\n",
                 total_ms - t.features_ms - enc_ms - dec_ms - t.reserve_ms);
  }
  std::fprintf(stderr, "cohere: ----- memory -----\n");
  // A buffer that has not been allocated is reported as 0.
  const double weights = ctx->weights.buf ? static_cast<double>(ggml_backend_buffer_get_size(ctx->weights.buf.get())) : 0.0;
  const double kv = ctx->self_cache.buf ? static_cast<double>(ggml_backend_buffer_get_size(ctx->self_cache.buf.get())) : 0.0;
  const double cross = ctx->cross_cache.buf ? static_cast<double>(ggml_backend_buffer_get_size(ctx->cross_cache.buf.get())) : 0.0;
  std::fprintf(stderr, "cohere:   model weights       %8.1f MiB\n", weights / mib);
  std::fprintf(stderr, "cohere:   kv cache            %8.1f MiB\n", kv / mib);
  std::fprintf(stderr, "cohere:   cross-attn cache    %8.1f MiB\n", cross / mib);
  std::fprintf(stderr, "cohere:   sched buffer        %8.1f MiB\n", static_cast<double>(t.sched_bytes) / mib);
  std::fprintf(stderr, "cohere:   compute_meta        %8.1f KiB\n", static_cast<double>(ctx->graph_meta.size()) / 1024.0);
  std::fprintf(stderr, "cohere: ================================================\n\n");
}

// The order of the ten slots is the order the decoder reads them in, with the language given
// twice. Pieces missing from the vocabulary are left out, so the prompt can be shorter than ten,
// and callers must use its real size for positions and budget.
std::vector<int32_t> cohere_prompt(const cohere_context* ctx, int32_t language_id) {
  const int32_t pnc = co_id(ctx, ctx->params.no_punctuation ? "<|nopnc|>" : "<|pnc|>");
  const int32_t diar = co_id(ctx, ctx->params.diarize ? "<|diarize|>" : "<|nodiarize|>");
  // This is U+2581, the word-boundary mark of SentencePiece vocabularies, as a piece of its own.
  const int32_t ids[10] = {co_id(ctx, "\xE2\x96\x81"),
                           co_id(ctx, "<|startofcontext|>"),
                           co_id(ctx, "<|startoftranscript|>"),
                           co_id(ctx, "<|emo:undefined|>"),
                           language_id,
                           language_id,
                           pnc,
                           co_id(ctx, "<|noitn|>"),
                           co_id(ctx, "<|notimestamp|>"),
                           diar};
  std::vector<int32_t> out;
  for (int32_t id : ids) {
    if (id >= 0) out.push_back(id);
  }
  return out;
}

// Keeps four positions free behind the prompt and the new tokens. With max_ctx 1024 and a prompt
// of 10 the room is 1010: a request for 200 gives 200, while 0 or 5000 gives 1010.
int32_t cohere_budget(int32_t max_new_tokens, int32_t max_ctx, int32_t n_prompt) {
  const int32_t room = max_ctx - n_prompt - 4;
  return max_new_tokens > 0 && max_new_tokens < room ? max_new_tokens : room;
}

// Returns the most likely token after the repetition penalty and puts its probability in `p`, or
// returns -1 with p = 0 when the row is unusable. On a tie the lower id wins.
int32_t cohere_greedy_pick(const std::vector<float>& logits, const std::vector<int32_t>& counts, float penalty,
                           float& p) {
  p = 0.0f;
  // A row with a NaN or a +infinity (or every token masked) has no
  // candidate: the decode stops instead of writing whatever id comes first.
  if (!llm_logits_usable(logits.data(), static_cast<int32_t>(logits.size()))) return -1;
  std::vector<float> L = logits;
  if (penalty > 0.0f) {
    // Each earlier use of a token lowers its score by `penalty`. At 0.5, a token already used
    // twice falls from 5.0 to 4.0 and loses to an unused one at 4.5.
    for (size_t t = 0; t < L.size() && t < counts.size(); ++t) L[t] -= penalty * static_cast<float>(counts[t]);
  }
  size_t best = 0;
  for (size_t t = 1; t < L.size(); ++t) {
    if (L[t] > L[best]) best = t;
  }
  double s = 0.0;
  // Softmax relative to the best score: every exponent is zero or less, so exp cannot overflow,
  // and the best token itself adds 1. Two equal leaders with all others far below give s = 2 and p
  // = 0.5. The penalty is already included in these scores.
  for (float v : L) s += std::exp(static_cast<double>(v) - static_cast<double>(L[best]));
  p = s > 0.0 ? static_cast<float>(1.0 / s) : 0.0f;
  return static_cast<int32_t>(best);
}

// Fills `ids` and `probs` in parallel, without the end token. False means that no language slot
// exists or the prompt pass failed. A later failure still returns true with the tokens found so
// far.
bool cohere_decode(cohere_context* ctx, const std::string& language, std::vector<int32_t>& ids,
                   std::vector<float>& probs) {
  ids.clear();
  probs.clear();
  const std::string want = "<|" + (language.empty() ? std::string("en") : language) + "|>";
  int32_t lang_id = co_id(ctx, want);
  if (lang_id < 0) {
    std::fprintf(stderr, "cohere: no '%s' token in this model's vocab — falling back to '<|en|>'\n", want.c_str());
    lang_id = co_id(ctx, "<|en|>");
    if (lang_id < 0) {
      std::fprintf(stderr,
                   "cohere: error: this model's vocab has no language tokens at all (not even '<|en|>') — refusing to "
                   "decode without a language slot\n");
      return false;
    }
  }
  const std::vector<int32_t> prompt = cohere_prompt(ctx, lang_id);
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  const int32_t verbosity = ctx->params.verbosity;
  if (verbosity >= 2) std::fprintf(stderr, "cohere: prompt               n=%d\n", n_prompt);
  if (cohere_debug_on()) {
    std::string line = "cohere: prompt IDs: ";
    for (const int32_t id : prompt) line += std::to_string(id) + " ";
    cohere_debug("%s\n", line.c_str());
  }
  // Zeroes the self-attention cache so that keys and values from the previous transcription do not
  // remain in it.
  if (ggml_backend_buffer_t b = ctx->self_cache.buf.get()) ggml_backend_buffer_clear(b, 0);
  auto& rec = ctx->attention;
  // Recording is on only while this function decodes. The rows start empty because
  // cohere_time_entries later compares their number with the number of tokens, and rows left from
  // an earlier slice would spoil that match.
  rec.on = true;
  rec.rows.clear();
  rec.n_frames = ctx->T_enc;
  rec.n_heads = static_cast<int32_t>(ctx->dec_n_heads);
  const int32_t eot = co_id(ctx, "<|endoftext|>");
  const int32_t max_ctx = static_cast<int32_t>(ctx->max_ctx);
  const int32_t budget = cohere_budget(ctx->max_new_tokens, max_ctx, n_prompt);
  std::vector<float> logits = cohere_run_decoder(ctx, prompt.data(), n_prompt, 0);
  if (logits.empty()) {
    rec.on = false;
    return false;
  }
  // The one-token graph at the last position is the largest a step builds:
  // reserved once, the steps before it allocate without growing buffers.
  const auto t_reserve = co_now();
  if (core_xdec::reserve_step(ctx->dec, co_runner(ctx), ctx->self_cache, ctx->cross_cache, max_ctx - 1)) {
    ctx->timings.reserves += 1;
  }
  ctx->timings.reserve_ms += co_ms_since(t_reserve);
  // The vocabulary size is taken from the prompt's logits, so `counts` has a place for any id that
  // the greedy pick can return.
  const int32_t n_vocab = static_cast<int32_t>(logits.size());
  if (ctx->beam_size < 2) {
    std::vector<int32_t> counts(static_cast<size_t>(n_vocab), 0);
    for (int32_t step = 0; step < budget; ++step) {
      float p = 0.0f;
      const int32_t tok = cohere_greedy_pick(logits, counts, ctx->frequency_penalty, p);
      if (verbosity >= 2) {
        const char* piece = tok >= 0 && static_cast<size_t>(tok) < ctx->vocab.size()
                                ? ctx->vocab[static_cast<size_t>(tok)].c_str()
                                : "?";
        std::fprintf(stderr, "cohere: step %3d  tok=%5d  p=%.3f  %s\n", step, tok, p, piece);
      }
      if (tok < 0) {
        llm_report_not_finite("cohere", ids.size());
        break;
      }
      // The end token stops the loop before it is stored, so it never reaches the text, the
      // probabilities or the token times.
      if (tok == eot) break;
      ids.push_back(tok);
      probs.push_back(p);
      counts[static_cast<size_t>(tok)] += 1;
      // With a prompt of 10, the token of step 0 goes to position 10, the next to 11, and so on.
      // The call also provides the logits for the next round, so one run per kept token follows
      // the prompt pass.
      logits = cohere_run_decoder(ctx, &tok, 1, n_prompt + step);
      // A failed step ends the decode with the tokens so far.
      if (logits.empty()) break;
    }
  } else {
    core_buffers::BufferSet set;
    // Beams share one self-attention cache. Switching between them means saving and restoring the
    // keys and values up to `pos`, so these two tensors and `pos` have to change together.
    set.state = {ctx->self_cache.k, ctx->self_cache.v};
    set.copy_mode = ggml_backend_is_cpu(ctx->backend) ? 0 : 1;
    int32_t pos = n_prompt;
    std::vector<float> last;
    auto take = [&](cohere_context*) { return core_buffers::take_at(set, pos); };
    auto restore = [&](cohere_context*, const core_buffers::PositionSnapshot& s) {
      return core_buffers::restore_at(s, pos);
    };
    auto step = [&](cohere_context* c, int32_t tok) {
      // The cache has no position left beyond max_ctx, so the branch is refused before the decoder
      // is run.
      if (pos >= max_ctx) return false;
      last = cohere_run_decoder(c, &tok, 1, pos);
      if (last.empty()) return false;
      // The position moves on only after a successful run, so a failed step leaves it in agreement
      // with the cache.
      ++pos;
      return true;
    };
    auto out = [&](cohere_context*) -> const float* { return last.empty() ? nullptr : last.data(); };
    core_beam_decode::Config cfg;
    cfg.max_new_tokens = budget;
    cfg.eos_id = eot;
    cfg.n_vocab = n_vocab;
    cfg.beam_size = ctx->beam_size;
    core_beam_decode::Result res =
        core_beam_decode::run_with_probs_branched(ctx, logits.data(), take, restore, step, out, cfg);
    // Copying stops at the first end token, which gives `ids` the same form as in the greedy
    // branch. A token without a probability gets 0.
    for (size_t i = 0; i < res.tokens.size() && res.tokens[i] != eot; ++i) {
      ids.push_back(res.tokens[i]);
      probs.push_back(i < res.probs.size() ? res.probs[i] : 0.0f);
    }
  }
  rec.on = false;
  return true;
}

// Turns ids into visible text pieces. Byte pieces are gathered until they form a character, and
// marks vanish except those for speakers. `token_index` keeps each piece's position in `ids`,
// dropped tokens included, because the attention rows are found by that position and not by the
// piece's own.
cohere_pieces cohere_tokens_to_pieces(const cohere_context* ctx, const std::vector<int32_t>& ids,
                                      const std::vector<float>& probs) {
  cohere_pieces out;
  const int32_t spk0 = co_id(ctx, "<|spk0|>");
  std::string pending;
  int32_t pending_id = -1;
  int32_t pending_index = -1;
  float pending_p = 1.0f;
  auto flush = [&] {
    if (co_complete_char(pending)) co_emit(out, pending_id, pending_index, pending, pending_p);
    pending.clear();
  };
  for (size_t k = 0; k < ids.size(); ++k) {
    const int32_t id = ids[k];
    const float p = k < probs.size() ? probs[k] : 0.0f;
    if (id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) continue;
    const std::string& piece = ctx->vocab[static_cast<size_t>(id)];
    const int byte = co_byte_piece(piece);
    // Bytes are tested before marks because a piece such as "<0xE2>" also begins with '<' and ends
    // with '>', and would be dropped by the test for marks.
    if (byte >= 0) {
      if (pending.empty()) {
        pending_id = id;
        pending_p = p;
      } else {
        // A character made of several bytes takes the id of its first byte and the lowest
        // probability among them: 0.9, 0.4 and 0.8 give 0.4.
        pending_p = std::min(pending_p, p);
      }
      pending.push_back(static_cast<char>(byte));
      // The index moves along with each byte, so the character is timed by the token that
      // completed it.
      pending_index = static_cast<int32_t>(k);
      if (co_complete_char(pending)) {
        co_emit(out, pending_id, pending_index, pending, pending_p);
        pending.clear();
      }
      continue;
    }
    // A run of bytes that another piece interrupts is dropped, as an unfinished character would
    // make the text invalid UTF-8.
    pending.clear();
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
      if (piece == "<|spkchange|>") {
        // Speaker marks carry their own leading space, since no word-boundary mark comes with
        // them.
        co_emit(out, id, static_cast<int32_t>(k), " [SPEAKER_TURN]", p);
      } else if (spk0 >= 0 && id >= spk0 && id <= spk0 + 15) {
        co_emit(out, id, static_cast<int32_t>(k), " [Speaker " + std::to_string(id - spk0) + "]", p);
      }
      continue;
    }
    std::string text;
    for (size_t i = 0; i < piece.size();) {
      // The mark is three bytes long and becomes one space, so a piece of the mark and "the" comes
      // out as " the".
      if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
        text.push_back(' ');
        i += 3;
      } else {
        text.push_back(piece[i++]);
      }
    }
    co_emit(out, id, static_cast<int32_t>(k), text, p);
  }
  flush();
  return out;
}

// Sets t0 and t1 of every entry in hundredths of a second. True means that the times come from the
// attention weights. False means that they were spread by text length, or that there was nothing
// to time.
bool cohere_time_entries(cohere_pieces& pieces, const core_xdec::AttentionRecord& rec, int32_t n_generated,
                         int64_t duration_cs, int64_t t_offset) {
  const size_t E = pieces.entries.size();
  if (E == 0) return false;
  // The rows can be matched to tokens only if there is exactly one per generated token. Any other
  // count falls through to the estimate by text length.
  if (!rec.rows.empty() && rec.n_frames >= 1 && rec.n_heads >= 1 &&
      rec.rows.size() == static_cast<size_t>(n_generated)) {
    std::vector<int32_t> row_of(E);
    // Token k was chosen from the logits of the run that was fed token k - 1, so its attention is
    // in row k - 1. The first token has no such row and uses row 0.
    for (size_t e = 0; e < E; ++e) row_of[e] = std::max(pieces.token_index[e] - 1, 0);
    const std::vector<int32_t> frame = core_xdec::attention_path(rec.rows, row_of, rec.n_frames, rec.n_heads);
    if (frame.size() == E) {
      for (size_t e = 0; e < E; ++e) {
        // One encoder frame is 8 hundredths of a second, so frame 25 starts at 2.00 s after the
        // offset. Each entry ends where the next begins, and the last one ends with the audio.
        pieces.entries[e].t0 = t_offset + 8 * static_cast<int64_t>(frame[e]);
        pieces.entries[e].t1 = e + 1 < E ? t_offset + 8 * static_cast<int64_t>(frame[e + 1]) : t_offset + duration_cs;
      }
      return true;
    }
  }
  size_t total = 0;
  for (const cohere_token_data& t : pieces.entries) total += std::strlen(t.text);
  // Without any text there is nothing to share the duration by, and the divisions below would be
  // by zero.
  if (total == 0) return false;
  size_t c = 0;
  for (cohere_token_data& t : pieces.entries) {
    const size_t l = std::strlen(t.text);
    // Every entry gets a share of the time equal to its share of the bytes. Two entries of 2 bytes
    // each over 100, with an offset of 300, become 300 to 350 and 350 to 400.
    t.t0 = t_offset + static_cast<int64_t>(static_cast<double>(c) / static_cast<double>(total) *
                                           static_cast<double>(duration_cs));
    t.t1 = t_offset + static_cast<int64_t>(static_cast<double>(c + l) / static_cast<double>(total) *
                                           static_cast<double>(duration_cs));
    c += l;
  }
  return false;
}

// Writes one row per piece, using the same shift by one token as cohere_time_entries, so the dump
// shows the weights that the times were taken from. A missing row or one of the wrong size returns
// false before anything is written.
bool cohere_dump_attention(const char* path, const cohere_pieces& pieces, const core_xdec::AttentionRecord& rec) {
  const int32_t E = static_cast<int32_t>(pieces.entries.size());
  const size_t row = static_cast<size_t>(rec.n_heads) * rec.n_frames;
  std::vector<float> values;
  values.reserve(row * pieces.token_index.size());
  for (int32_t k : pieces.token_index) {
    const size_t r = static_cast<size_t>(std::max(k - 1, 0));
    if (r >= rec.rows.size() || rec.rows[r].size() != row) return false;
    values.insert(values.end(), rec.rows[r].begin(), rec.rows[r].end());
  }
  if (!cohere_dump_floats(path, {E, rec.n_heads, rec.n_frames}, values.data(), values.size())) return false;
  std::fprintf(stderr, "cohere: attention dump written to %s (%d tok \xC3\x97 %d heads \xC3\x97 %d frames)\n", path, E,
               rec.n_heads, rec.n_frames);
  return true;
}

// Mid-sized limits keep five seconds of distance from the longest clip: 30 gives 25 and 34 gives
// 29. From 35 on the slice stays at 30 seconds, and limits up to 10 give 5.
int32_t cohere_slice_seconds(uint32_t max_clip_s) {
  if (max_clip_s <= 10) return 5;
  if (max_clip_s <= 34) return static_cast<int32_t>(max_clip_s) - 5;
  return 30;
}

}  // namespace orvikasr

extern "C" {

// Checks the arguments, settles the language, tests for silence and hands long audio to the
// slicer, which calls back here for each slice. Otherwise it encodes, decodes, builds the pieces,
// times them and packs the result. Null means failure, and any other result belongs to the caller.
// The context holds the caches, timings and attention rows of the current call, so calls on one
// context must not overlap.
cohere_result* cohere_transcribe_ex(cohere_context* ctx, const float* pcm, int32_t n_samples, const char* language,
                                    int64_t t_offset_cs) {
  if (ctx == nullptr || n_samples < 0 || (pcm == nullptr && n_samples > 0)) return nullptr;
  const int32_t verbosity = ctx->params.verbosity;
  ctx->timings = cohere_timings{};
  const auto started = orvikasr::co_now();
  if (verbosity >= 2) {
    std::fprintf(stderr, "cohere: transcribe started   n_samples=%d  audio=%.2fs\n", n_samples,
                 static_cast<double>(n_samples) / 16000.0);
  }
  const orvikasr::cohere_language lang = orvikasr::cohere_resolve_language(ctx->supported_languages, language);
  if (!lang.note.empty()) std::fprintf(stderr, "cohere: %s\n", lang.note.c_str());
  if (orvikasr::co_gate_on()) {
    float peak = 0.0f;
    for (int32_t i = 0; i < n_samples; ++i) peak = std::max(peak, std::fabs(pcm[i]));
    // One step of 16-bit audio is 1/32768, about 3.1e-5, and already exceeds the limit. Only
    // samples that are zero or very nearly so count as silence, and quiet recordings go through.
    if (n_samples == 0 || peak < 1e-5f) {
      if (verbosity >= 1) {
        std::fprintf(stderr, "cohere: %.2fs of digital silence — returning an empty transcript\n",
                     static_cast<double>(n_samples) / 16000.0);
      }
      return orvikasr::co_empty_result();
    }
  } else if (n_samples == 0) {
    return nullptr;  // no frame to encode
  }
  const int32_t slice_s = orvikasr::cohere_slice_seconds(ctx->max_clip_s);
  // Audio of exactly slice_s seconds still takes the single pass: at 30 s that is 480000 samples,
  // and 480001 would be sliced.
  if (static_cast<int64_t>(n_samples) > static_cast<int64_t>(slice_s) * 16000) {
    return orvikasr::co_transcribe_long(ctx, pcm, n_samples, lang.language, t_offset_cs, slice_s);
  }
  std::vector<int32_t> ids;
  std::vector<float> probs;
  {
    // Timers print when they are destroyed, in reverse order, so the decoder's line comes before
    // the total. Building the text and the times falls outside both.
    orvikasr::co_stage_timer total("total");
    if (!orvikasr::cohere_encode(ctx, pcm, n_samples)) return nullptr;
    orvikasr::co_stage_timer timer("decoder (total)");
    if (!orvikasr::cohere_decode(ctx, lang.language, ids, probs)) return nullptr;
  }
  if (verbosity >= 2) orvikasr::cohere_report(ctx, n_samples, orvikasr::co_ms_since(started));
  orvikasr::cohere_pieces pieces = orvikasr::cohere_tokens_to_pieces(ctx, ids, probs);
  std::string text = pieces.text;
  // Only the joined text loses its leading space. The first token's own text keeps it.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  // The length in hundredths of a second: 40000 samples are 2.5 s, or 250.
  const int64_t duration = static_cast<int64_t>(static_cast<double>(n_samples) / 16000.0 * 100.0);
  if (orvikasr::cohere_time_entries(pieces, ctx->attention, static_cast<int32_t>(ids.size()), duration, t_offset_cs)) {
    if (verbosity >= 2) {
      std::fprintf(stderr, "cohere: timestamps via DTW alignment (%d tokens, T_enc=%d)\n",
                   static_cast<int>(pieces.entries.size()), ctx->T_enc);
    }
    const char* path = orvikasr::orvikasr_env::get("ORVIKASR_COHERE_DUMP_ATTN", "COHERE_DUMP_ATTN");
    // Reached only when the times came from attention, which also means that there is one recorded
    // row per token to write out.
    if (path != nullptr && path[0] != '\0') orvikasr::cohere_dump_attention(path, pieces, ctx->attention);
  } else if (verbosity >= 2) {
    std::fprintf(stderr, "cohere: timestamps via linear interpolation (no attn weights)\n");
  }
  return orvikasr::co_make_result(pieces, text);
}

// Takes null and partly filled results. The members go first because they cannot be reached once
// the struct is freed, and all three blocks come from malloc or calloc.
void cohere_result_free(cohere_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r);
}

}  // extern "C"
