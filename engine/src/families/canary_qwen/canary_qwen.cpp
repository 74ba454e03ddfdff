// Canary-Qwen: the model file (special-token overlay, batch-norm fold,
// pointwise Q8_0 repack, fused projections), the encoder with its
// projection, the chat prompt with the audio frames spliced in, greedy
// decoding with probabilities and the removal of an echoed instruction.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "core/blocks/fastconformer_model.h"
#include "core/files/host_weights.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "families/canary_qwen/canary_qwen_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {
namespace {

using core_gguf::TensorUse;

constexpr const char* kCqTag = "canary_qwen";
// Graph capacity shared by the metadata arena, the encoder graph and the scheduler. Raise it here
// so that the three stay in agreement.
constexpr int kCqNodes = 16384;

// Room for tensor headers and the graph itself, without tensor data: the context built on this
// arena is a no_alloc one.
size_t cq_meta_size() { return ggml_tensor_overhead() * kCqNodes + ggml_graph_overhead_custom(kCqNodes, false); }

// The file's decoder dimensions as the shared step sees them.
constexpr int64_t kCqMaxPos = 40960;

// Looks at the first character alone: unset, empty, "0" and "01" mean off, while "1" and also
// "false" mean on.
bool cq_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool cq_debug() {
  // Read once per process; a change of the variable after the first call has no effect.
  static const bool on = cq_on("ORVIKASR_CANARY_QWEN_DEBUG");
  return on;
}

bool cq_bench() {
  static const bool on = [] {
    const char* v = orvikasr_env::get("ORVIKASR_CANARY_QWEN_BENCH", "CANARY_QWEN_BENCH");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

// One timed stage of a transcription; the line is printed when it ends,
// also when it ends by failure.
class cq_stage {
 public:
  // The label pointer is kept without a copy, so the string must outlive the stage. The callers
  // here pass literals.
  explicit cq_stage(const char* label) : label_(label), t0_(std::chrono::steady_clock::now()) {}
  ~cq_stage() {
    if (!cq_bench()) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
    std::fprintf(stderr, "  canary_qwen_bench: %-22s %.2f ms\n", label_, ms);
  }
  // A copy would print the same stage a second time when it is destroyed.
  cq_stage(const cq_stage&) = delete;
  cq_stage& operator=(const cq_stage&) = delete;

 private:
  const char* label_;
  std::chrono::steady_clock::time_point t0_;
};

// The scheduler (with the importance-matrix collector) is made on the
// first encoder pass.
bool cq_ensure_sched(canary_qwen_context& c) {
  return c.core.sched != nullptr || c.core.make_sched_imatrix(kCqNodes);
}

// One table serves two steps: cq_load reads the file's values through it, and cq_check_keys later
// applies the ranges attached to the same entries. The encoder's keys come from the shared
// FastConformer list, the decoder's are added here.
const std::vector<core_keys::Key<canary_qwen_context>>& cq_keys() {
  using C = canary_qwen_context;
  using core_keys::ints;
  static const std::vector<core_keys::Key<C>> kKeys = [] {
    std::vector<core_keys::Key<C>> k = fc_encoder_keys<C>("canary_qwen.");
    fc_unchecked(k, "canary_qwen.subsampling_factor");
    k.push_back({"canary_qwen.frame_dur_cs", &C::frame_dur_cs});
    k.push_back({"canary_qwen.llm_d_model", &C::llm_d_model, ints<C>(2, 65536)});
    k.push_back({"canary_qwen.llm_n_layers", &C::llm_n_layers, ints<C>(1, 1024)});
    k.push_back({"canary_qwen.llm_n_heads", &C::llm_n_heads, ints<C>(1, 1024)});
    // The upper bound is another field of the same file: with 16 attention heads, 1 to 16
    // key/value heads are accepted.
    k.push_back({"canary_qwen.llm_n_kv_heads", &C::llm_n_kv_heads, core_keys::up_to<C>(1, &C::llm_n_heads)});
    k.push_back({"canary_qwen.llm_head_dim", &C::llm_head_dim, ints<C>(2, 16384)});
    k.push_back({"canary_qwen.llm_ff_dim", &C::llm_ff_dim});
    k.push_back({"canary_qwen.llm_vocab_size", &C::llm_vocab_size, ints<C>(1, 1u << 24)});
    // Has no range here; cq_check_keys tests separately that it is finite.
    k.push_back({"canary_qwen.llm_rope_theta", &C::llm_rope_theta});
    k.push_back({"canary_qwen.llm_rms_norm_eps", &C::llm_rms_norm_eps, core_keys::floats<C>(0.0f, false, 1.0f)});
    return k;
  }();
  return kKeys;
}

// Stops at the first failing check. The comma expression at the end prints its message and then
// yields false, so the whole chain remains one condition.
bool cq_check_keys(const canary_qwen_context& c) {
  return fc_check_pow2(kCqTag, "canary_qwen.n_fft", c.n_fft) &&
         fc_check_odd(kCqTag, "canary_qwen.conv_kernel", c.conv_kernel) && core_keys::check(cq_keys(), c, kCqTag) &&
         (std::isfinite(c.llm_rope_theta) ||
          (std::fprintf(stderr, "%s: canary_qwen.llm_rope_theta is not a finite number\n", kCqTag), false));
}

// Opens the backends, reads and checks the keys, loads the weights, binds them to roles and checks
// their shapes. Only then are weights folded, repacked or fused, so those steps can rely on
// complete and matching tensors. False at any point means the context is not usable.
bool cq_load(canary_qwen_context& c, const char* path) {
  // A CPU main backend is also the CPU backend: one object, one thread pool.
  core_audio_llm::Core& k = c.core;
  k.audit = "canary-qwen";
  k.graph_nodes = kCqNodes;
  k.alloc_failed = "LLM alloc failed";
  if (!k.open(kCqTag, c.params.n_threads < 1 ? 4 : c.params.n_threads, c.params.use_gpu, nullptr)) return false;
  ggml_backend_t backend = k.main.get();

  // The metadata is opened on its own first, so that bad keys are refused before any weights are
  // loaded.
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, cq_keys(), c);
  // The token list (a later duplicate keeps the id) with the chat
  // template's special pieces written over their ids.
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  k.index_vocab({{151643, "<|endoftext|>"},
                 {151644, "<|im_start|>"},
                 {151645, "<|im_end|>"},
                 {151669, "<|audio_start|>"},
                 {151670, "<|audio_end|>"},
                 {151676, "<|audio_pad|>"}});
  const std::vector<std::string> merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
  // The position in the list is the merge's rank, and BPE applies lower ranks first. If a merge is
  // listed twice, the later position replaces the earlier one.
  for (size_t i = 0; i < merges.size(); ++i) c.merge_ranks[merges[i]] = static_cast<int32_t>(i);
  meta.reset();
  if (!cq_check_keys(c)) return false;

  // ORVIKASR_N_GPU_LAYERS=N keeps decoder blocks N.. on the CPU when the
  // main backend is a GPU.
  int64_t n_gpu = -1;
  if (const char* v = orvikasr_env::value("ORVIKASR_N_GPU_LAYERS")) n_gpu = orvikasr_env::leading_int(v);
  // Splits only when some blocks really stay behind. With 28 blocks, N=20 puts 0 to 19 on the GPU
  // and 20 to 27 on the CPU; N=28, a larger N or a negative one takes the ordinary load below. The
  // upper bound also makes the cast to int32_t lossless.
  if (!ggml_backend_is_cpu(backend) && n_gpu >= 0 && n_gpu < static_cast<int64_t>(c.llm_n_layers)) {
    int32_t limit = static_cast<int32_t>(n_gpu);
    if (!core_gguf::load_weights_split(path, backend, k.cpu_or_main(), core_gguf::is_gpu_tensor_blk, &limit, kCqTag,
                                       k.wl)) {
      return false;
    }
    std::fprintf(stderr, "canary_qwen: layer offload: gpu=[0,%d), cpu=[%d,%u)\n", limit, limit, c.llm_n_layers);
  } else if (!k.load_weights(path)) {
    return false;
  }
  const auto& T = k.wl.tensors;
  // Refused before binding, since a tensor without values could be found by name and still give
  // the graphs nothing to compute with.
  if (const char* empty = core_host_weights::first_empty_tensor(T)) {
    std::fprintf(stderr, "%s: tensor '%s' holds no values\n", kCqTag, empty);
    return false;
  }
  fc_binder b{T, kCqTag};
  // This encoder's mel needs the file's own filterbank and window.
  std::vector<fc_role> roles = fc_default_roles();
  // Makes the four batch-norm tensors optional and every other role required. A layer without them
  // can still be bound; all_bn below then decides about the fold.
  for (fc_role& r : roles) {
    const bool bn = r.member == &fc_layer::bn_w || r.member == &fc_layer::bn_b || r.member == &fc_layer::bn_mean ||
                    r.member == &fc_layer::bn_var;
    r.required = !bn;
  }
  if (!b.encoder(true, c.fb, c.window, c.pre, c.enc_n_layers, roles, c.enc_layers, c.n_mels, c.n_fft)) return false;
  // The fold is all or nothing: one absent batch-norm tensor in one layer turns it off for the
  // whole encoder. With no layers this stays true, hence the extra emptiness test where it is
  // used.
  bool all_bn = true;
  for (const fc_layer& l : c.enc_layers) {
    all_bn = all_bn && l.bn_w != nullptr && l.bn_b != nullptr && l.bn_mean != nullptr && l.bn_var != nullptr;
  }
  c.proj_w = b.req("proj.weight");
  c.proj_b = b.req("proj.bias");
  k.embd = b.req("token_embd.weight");
  k.final_norm = b.req("output_norm.weight");
  k.output = b.req("output.weight");
  k.layers.resize(c.llm_n_layers);
  // Pairs each decoder field with its name suffix. For block 0 and the second row, the loop below
  // looks up "blk.0.attn_q.weight" and stores it in layers[0].q.
  static const std::pair<ggml_tensor * core_llm::Layer::*, const char*> kLlmRoles[] = {
      {&core_llm::Layer::attn_norm, "attn_norm.weight"},
      {&core_llm::Layer::q, "attn_q.weight"},
      {&core_llm::Layer::k, "attn_k.weight"},
      {&core_llm::Layer::v, "attn_v.weight"},
      {&core_llm::Layer::out, "attn_output.weight"},
      {&core_llm::Layer::q_norm, "attn_q_norm.weight"},
      {&core_llm::Layer::k_norm, "attn_k_norm.weight"},
      {&core_llm::Layer::ffn_norm, "ffn_norm.weight"},
      {&core_llm::Layer::gate, "ffn_gate.weight"},
      {&core_llm::Layer::up, "ffn_up.weight"},
      {&core_llm::Layer::down, "ffn_down.weight"},
  };
  for (uint32_t i = 0; i < c.llm_n_layers; ++i) {
    for (const auto& role : kLlmRoles) {
      k.layers[i].*(role.first) = b.req("blk." + std::to_string(i) + "." + role.second);
    }
  }
  // Past this point the required pointers may be dereferenced; the checks that follow read their
  // types and dimensions.
  if (!b.complete()) return false;
  const fc_dims dims = fc_encoder_dims(c);
  if (!fc_check_encoder(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.subsampling_channels),
                        c.enc_layers, dims, kCqTag)) {
    return false;
  }
  if (!core_gguf::check_tensor_type(c.proj_w, TensorUse::kMatrix, kCqTag) ||
      !core_gguf::check_tensor_type(c.proj_b, TensorUse::kElementwise, kCqTag)) {
    return false;
  }
  // In ggml, ne[0] is the input width and ne[1] the output width of a matrix used with
  // ggml_mul_mat. The projection must take an encoder frame and give a decoder embedding, with one
  // bias value per output.
  if (c.proj_w->ne[0] != c.enc_d_model || c.proj_w->ne[1] != c.llm_d_model || c.proj_w->ne[2] != 1 ||
      ggml_nelements(c.proj_b) != c.llm_d_model) {
    std::fprintf(stderr, "%s: tensors 'proj.weight' / 'proj.bias' do not map %u to %u values\n", kCqTag, c.enc_d_model,
                 c.llm_d_model);
    return false;
  }
  k.shape = core_llm::shape_of(c.llm_d_model, c.llm_n_heads, c.llm_n_kv_heads, c.llm_head_dim, kCqMaxPos,
                               c.llm_rope_theta, c.llm_rms_norm_eps);
  const core_llm::Model m = k.model();
  // These three ids are constants in the code, not values from the file, so they have to be
  // checked against this particular model.
  if (!core_llm::check_model(m, kCqTag) ||
      !core_llm::check_id(m, kCqTag, "the audio placeholder id", kCanaryQwenAudioPad) ||
      !core_llm::check_id(m, kCqTag, "the end-of-text id", kCanaryQwenEndOfText) ||
      !core_llm::check_id(m, kCqTag, "the end-of-turn id", kCanaryQwenImEnd)) {
    return false;
  }
  // A list of exactly that many entries is refused too, because its last valid index is one lower
  // than the placeholder id.
  if (c.tokens.size() <= static_cast<size_t>(kCanaryQwenAudioPad)) {
    std::fprintf(stderr, "%s: the vocabulary holds %zu tokens, the chat template needs ids up to %d\n", kCqTag,
                 c.tokens.size(), kCanaryQwenAudioPad);
    return false;
  }
  // canary_qwen_prompt_ids fetches these two with at(), which throws on a missing key; this check
  // ensures that the lookups succeed.
  for (const char* t : {"<|im_start|>", "<|im_end|>"}) {
    if (c.token_to_id.find(t) == c.token_to_id.end()) {
      std::fprintf(stderr, "%s: the vocabulary has no '%s'\n", kCqTag, t);
      return false;
    }
  }
  if (!fc_check_front_tables(c.fb, c.window, c.n_mels, c.n_fft, c.win_length, kCqTag)) return false;
  // Comes after all checks because it works on the layers' weights. The batch-norm fold is
  // requested only if every layer brought all four tensors.
  fc_prepare_weights(c.enc_layers, dims, backend, kCqTag, c.prepared,
                     fc_prepare_options{all_bn && !c.enc_layers.empty(), fc_fused_projections::kQueriesKeysValues});
  fc_prepare_subsampler(c.pre, c.enc_layers, c.prepared);
  std::fprintf(stderr, "canary_qwen: BN folded into conv_dw for %u layers\n", c.enc_n_layers);
  // The context and buffer passed here are members of c, so they live as long as the decoder
  // layers that use the fused projections.
  core_llm::fuse_qkv(k.layers, backend, c.llm_fused_ctx, c.llm_fused_buf);
  std::fprintf(stderr, "canary_qwen: enc=%uL d=%u | proj %u\xE2\x86\x92%u | llm=%uL d=%u vocab=%u\n", c.enc_n_layers,
               c.enc_d_model, c.enc_d_model, c.llm_d_model, c.llm_n_layers, c.llm_d_model, c.llm_vocab_size);
  return true;
}

// Shortens s to at most max_bytes without splitting a UTF-8 character. If a three-byte character
// starts at byte 61 and the limit is 63, s[63] and s[62] are continuation bytes, so n steps back
// to 61 and the whole character is dropped. Reading s[n] is in range because s is longer than the
// limit.
std::string cq_cut_utf8(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::vector<float> canary_qwen_compute_mel(canary_qwen_context* ctx, const float* pcm, int32_t n, int32_t& t_mel) {
  return fc_context_mel(*ctx, pcm, n, t_mel, "canary_qwen");
}

// Builds and runs one graph per call: subsampler, conformer layers, then the linear projection to
// the decoder's width. Returns the frames one after another, each llm_d_model floats long, with
// their number in t_enc. On failure the vector is empty and t_enc is 0.
std::vector<float> canary_qwen_run_encoder(canary_qwen_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                                           int32_t& t_enc) {
  t_enc = 0;
  if (n_mels != static_cast<int32_t>(ctx->n_mels)) {
    std::fprintf(stderr, "canary_qwen: mel feature mismatch (%d vs %u)\n", n_mels, ctx->n_mels);
    return {};
  }
  if (mel == nullptr || t_mel < 1 || !cq_ensure_sched(*ctx)) return {};
  auto& holder = ctx->encoder_graph;
  // The old graph and context lie inside the arena, so both are dropped before the arena is
  // overwritten. The holder keeps the new ones alive after this call returns.
  holder.graph = nullptr;
  holder.ctx.reset();
  holder.arena.assign(cq_meta_size(), 0);
  // The final true is no_alloc: the arena takes headers only, and tensor data gets its memory when
  // the graph is allocated.
  ggml_init_params ip{holder.arena.size(), holder.arena.data(), true};
  holder.ctx.reset(ggml_init(ip));
  if (!holder.ctx) {
    std::fprintf(stderr, "canary_qwen: encoder alloc failed\n");
    return {};
  }
  ggml_context* g = holder.ctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kCqNodes, false);
  const fc_encoder_input in = fc_build_encoder_input(g, ctx->pre, "mel", n_mels, t_mel,
                                                     static_cast<int32_t>(ctx->subsampling_channels), ctx->enc_d_model);
  ggml_tensor* mel_t = in.mel;
  ggml_tensor* x = in.x;
  ggml_tensor* pos = in.pos;
  const int32_t T = in.T;
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(ctx->enc_d_model);
  p.n_heads = static_cast<int32_t>(ctx->enc_n_heads);
  p.head_dim = static_cast<int32_t>(ctx->enc_head_dim);
  p.conv_kernel = static_cast<int32_t>(ctx->conv_kernel);
  // Either the switch or the kind of main backend can select the manually built attention.
  p.manual_attention = cq_on("ORVIKASR_FC_NO_FLASH") || fc_gpu_manual_attention(ctx->core.main.get());
  p.windowed_switch = false;
  p.tiled = cq_on("ORVIKASR_FC_TILED_ATTN");
  const char* tb = orvikasr_env::value("ORVIKASR_FC_TILED_BLOCK");
  const int64_t tile = tb != nullptr ? orvikasr_env::leading_int(tb) : 0;
  // Unset, zero and negative values give 512. Larger values are capped at 1048576 before the cast,
  // so a huge number cannot wrap around in int32_t.
  p.tile = tile < 1 ? 512 : static_cast<int32_t>(std::min<int64_t>(tile, 1 << 20));
  p.attn_cont = cq_on("ORVIKASR_FC_ATTN_CONT");
  for (const fc_layer& l : ctx->enc_layers) x = fc_build_conformer_layer(g, x, pos, T, l, p, nullptr, nullptr);
  // The product has llm_d_model values for each of the T frames, and ggml_add repeats the bias
  // over the frames.
  ggml_tensor* y = ggml_add(g, ggml_mul_mat(g, ctx->proj_w, x), ctx->proj_b);
  ggml_set_name(y, "projected");
  // Marking it as an output keeps the allocator from reusing its memory for other nodes before the
  // values are read back.
  ggml_set_output(y);
  ggml_build_forward_expand(graph, y);
  holder.graph = graph;
  // The inputs are written from a callback because they have no memory until the graph has been
  // allocated.
  const bool ran = ctx->core.compute(
      graph,
      [&] {
        ggml_backend_tensor_set(mel_t, mel, 0, static_cast<size_t>(n_mels) * t_mel * sizeof(float));
        // Looked up by name in the graph, since a position input that no node uses is not part of
        // it and must not be written. The table depends on T, so it is computed anew for each
        // length.
        if (ggml_tensor* pe = ggml_graph_get_tensor(graph, "pos_enc")) {
          const std::vector<float> table = fc_position_table(static_cast<int32_t>(ctx->enc_d_model), T);
          ggml_backend_tensor_set(pe, table.data(), 0, table.size() * sizeof(float));
        }
      },
      "encoder");
  if (!ran) return {};
  ggml_tensor* out = ggml_graph_get_tensor(graph, "projected");
  if (out == nullptr) {
    std::fprintf(stderr, "canary_qwen: projected tensor not found\n");
    return {};
  }
  // Frame t starts at t * ne[0]. This is the layout in which the prompt pass later receives the
  // frames.
  std::vector<float> frames(static_cast<size_t>(out->ne[0]) * out->ne[1]);
  ggml_backend_tensor_get(out, frames.data(), 0, frames.size() * sizeof(float));
  t_enc = static_cast<int32_t>(out->ne[1]);
  return frames;
}

// Lays out a user turn with the instruction and the audio, then opens the assistant's turn for the
// model to continue. One placeholder is written per encoder frame: t_enc = 12 gives 12 consecutive
// ones, later replaced by the 12 frame embeddings.
std::vector<int32_t> canary_qwen_prompt_ids(const canary_qwen_context* ctx, int32_t t_enc) {
  std::vector<int32_t> ids;
  // Template markers are looked up as whole tokens; ordinary text goes through the BPE encoder
  // with the merge ranks.
  auto special = [&](const char* t) { ids.push_back(ctx->token_to_id.at(t)); };
  auto plain = [&](const char* t) { core_llm::encode_plain(ctx->token_to_id, ctx->merge_ranks, t, ids); };
  special("<|im_start|>");
  plain("user\nTranscribe the following: ");
  // A negative count would become an enormous size_t, so it is raised to 0 first.
  ids.insert(ids.end(), static_cast<size_t>(std::max(t_enc, 0)), kCanaryQwenAudioPad);
  special("<|im_end|>");
  plain("\n");
  special("<|im_start|>");
  plain("assistant\n");
  return ids;
}

// True when the whole text is one of three words after trimming, dropping one final colon and
// lowering ASCII letters. " Transcription:\n" matches; "transcript of the call" does not, so real
// speech that merely starts with such a word is kept. "Transcript::" does not match either, as one
// colon remains.
bool canary_qwen_is_instruction_echo(const std::string& text) {
  size_t a = 0, b = text.size();
  auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (a < b && ws(text[a])) ++a;
  while (b > a && ws(text[b - 1])) --b;
  std::string t = text.substr(a, b - a);
  if (!t.empty() && t.back() == ':') t.pop_back();
  for (char& ch : t) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return t == "transcript" || t == "transcription" || t == "pass";
}

// Tries the longest prefix first, at most four tokens. If three tokens spell "Transcription" and
// the fourth is ":", both lengths match and 4 is returned, so no stray colon is left. An empty
// list starts at m = 0, skips the loop and gives 0.
int32_t canary_qwen_count_echo_tokens(const canary_qwen_context* ctx, const std::vector<int32_t>& ids) {
  for (size_t m = std::min<size_t>(ids.size(), 4); m >= 1; --m) {
    if (canary_qwen_is_instruction_echo(core_bpe::detokenize(ctx->tokens, ids.data(), m))) {
      return static_cast<int32_t>(m);
    }
  }
  return 0;
}

}  // namespace orvikasr

extern "C" {

canary_qwen_context_params canary_qwen_context_default_params(void) {
  return orvikasr::core_params::context_defaults<canary_qwen_context_params>(true, false);
}

// The parameters are stored by the setup callback because cq_load takes the thread count and the
// GPU choice from c.params.
canary_qwen_context* canary_qwen_init_from_file(const char* path, canary_qwen_context_params params) {
  return orvikasr::core_frame::init_from_file<canary_qwen_context>(
      path, "canary_qwen", [&](canary_qwen_context& c) { c.params = params; }, orvikasr::cq_load,
      [](canary_qwen_context* c) { delete c; });
}

void canary_qwen_free(canary_qwen_context* ctx) { delete ctx; }

void canary_qwen_set_max_new_tokens(canary_qwen_context* ctx, int32_t n) {
  // A value below 1 is ignored and the previous limit stays in force.
  if (ctx != nullptr && n >= 1) ctx->max_new_tokens = n;
}

void canary_qwen_set_beam_size(canary_qwen_context* ctx, int32_t n) {
  // Here a value below 1 is not ignored but stored as 1.
  if (ctx != nullptr) ctx->beam_size = std::max(n, 1);
}

// Runs PCM through mel, encoder, prompt and greedy decoding. Null means a failure before decoding
// or while building the result; a window that is too short gives a valid result with empty text.
// If decoding breaks off midway, the tokens found so far are still returned. The caller releases
// the result with canary_qwen_result_free.
canary_qwen_result* canary_qwen_transcribe_ex(canary_qwen_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  canary_qwen_context& c = *ctx;
  int32_t t_mel = 0;
  // One optional carries all stages: emplace destroys the running stage, which prints its time,
  // and then starts the next. An early return ends the current stage the same way.
  std::optional<orvikasr::cq_stage> stage(std::in_place, "mel");
  const std::vector<float> mel = orvikasr::canary_qwen_compute_mel(ctx, pcm, n_samples, t_mel);
  if (mel.empty()) return nullptr;
  stage.emplace("encoder+proj");
  int32_t t_enc = 0;
  const std::vector<float> frames =
      orvikasr::canary_qwen_run_encoder(ctx, mel.data(), static_cast<int32_t>(c.n_mels), t_mel, t_enc);
  if (frames.empty()) return nullptr;
  stage.reset();
  if (orvikasr::cq_debug()) std::fprintf(stderr, "canary_qwen: T_mel=%d T_enc=%d\n", t_mel, t_enc);
  // With the default, 5 encoder frames give an empty result and 6 are decoded. A setting of 0 or
  // below turns the test off.
  int64_t min_frames = 6;
  if (const char* v = orvikasr::orvikasr_env::value("ORVIKASR_CANARY_QWEN_MIN_ENC_FRAMES")) {
    min_frames = orvikasr::orvikasr_env::leading_int(v);
  }
  // Builds the result from malloc-family memory, because canary_qwen_result_free releases it with
  // free(). ids and ps must have the same length.
  auto make = [](const std::string& text, const std::vector<int32_t>& ids, const std::vector<float>& ps,
                 const std::vector<std::string>& pieces) -> canary_qwen_result* {
    // The zeroed struct starts with null tokens and a count of 0, so a result without ids is
    // complete as it is, and a half-built one can be passed to canary_qwen_result_free.
    auto* r = static_cast<canary_qwen_result*>(std::calloc(1, sizeof(canary_qwen_result)));
    if (r == nullptr) return nullptr;
    r->text = strdup(text.c_str());
    if (r->text == nullptr) {
      std::free(r);
      return nullptr;
    }
    if (!ids.empty()) {
      r->tokens = static_cast<canary_qwen_token*>(std::calloc(ids.size(), sizeof(canary_qwen_token)));
      if (r->tokens == nullptr) {
        canary_qwen_result_free(r);
        return nullptr;
      }
      r->n_tokens = static_cast<int32_t>(ids.size());
      for (size_t j = 0; j < ids.size(); ++j) {
        r->tokens[j].id = ids[j];
        // Each token is decoded alone, so its text may hold just part of a character. The memcpy
        // writes no terminator; the zeros from calloc serve as one.
        const std::string t = orvikasr::cq_cut_utf8(orvikasr::core_bpe::detokenize(pieces, &ids[j], 1), 63);
        std::memcpy(r->tokens[j].text, t.data(), t.size());
        r->tokens[j].p = ps[j];
      }
    }
    return r;
  };
  if (min_frames >= 1 && t_enc < min_frames) {
    if (orvikasr::cq_debug()) {
      std::fprintf(
          stderr, "canary_qwen: window too short (T_enc=%d < %d) \xE2\x80\x94 empty result to avoid instruction echo\n",
          t_enc, static_cast<int>(min_frames));
    }
    // Not null, so the caller can tell a window that is too short from a failure.
    return make("", {}, {}, c.tokens);
  }
  stage.emplace("prompt_build");
  const std::vector<int32_t> prompt = orvikasr::canary_qwen_prompt_ids(ctx, t_enc);
  if (orvikasr::cq_debug()) {
    std::fprintf(stderr, "canary_qwen: prompt tokens (%d), T_enc=%d\n", static_cast<int>(prompt.size()), t_enc);
    std::fprintf(stderr, "  first %d:", static_cast<int>(std::min<size_t>(prompt.size(), 10)));
    for (size_t i = 0; i < prompt.size() && i < 10; ++i) std::fprintf(stderr, " %d", prompt[i]);
    std::fprintf(stderr, " ...\n");
  }
  orvikasr::core_audio_llm::Core& k = c.core;
  const orvikasr::core_llm::Model m = k.model();
  const orvikasr::core_llm::Runner run = k.runner();
  // Without every frame in place the model would answer without the audio.
  const std::vector<size_t> slots =
      orvikasr::core_audio_llm::placeholder_slots(prompt, orvikasr::kCanaryQwenAudioPad, 0, static_cast<size_t>(t_enc));
  if (slots.size() < static_cast<size_t>(t_enc)) {
    std::fprintf(stderr, "canary_qwen: only %zu/%d audio_pad positions found\n", slots.size(), t_enc);
    return nullptr;
  }
  const int32_t L = c.max_new_tokens >= 1 ? c.max_new_tokens : 256;
  // Refers to the prompt, the slots and the frames made above, which have to stay unchanged until
  // prefill returns.
  orvikasr::core_audio_llm::Prompted prompted{prompt, slots, frames.data()};
  // A cache large enough is kept as it is: the prompt pass overwrites the
  // positions it reads.
  prompted.reserve = [&](int32_t need) {
    // A cache of 600 positions serves a need of 500 unchanged, while a need of 700 replaces it.
    // The old one is freed first, so the two never take up memory together.
    if (k.kv.k == nullptr || k.kv.max_ctx < need) {
      orvikasr::core_kv_cache::free(k.kv);
      if (!orvikasr::core_llm::grow(k.kv, m, orvikasr::kCqTag, k.main.get(), k.cpu_or_main(), need)) {
        std::fprintf(stderr, "canary_qwen: KV alloc failed (max_ctx=%d)\n", need);
        return false;
      }
    }
    // A kept cache still has the position of the previous transcription, so it is set back for the
    // new prompt.
    k.kv.n_past = 0;
    return true;
  };
  stage.emplace("prefill");
  int32_t nv = 0;
  orvikasr::core_audio_llm::AnswerStep failed = orvikasr::core_audio_llm::AnswerStep::kNone;
  float* logits = orvikasr::core_audio_llm::prefill(k, m, run, prompted, L, {}, nv, failed);
  if (logits == nullptr) return nullptr;
  // The prompt fills positions 0 to size - 1; after 40 prompt ids the first generated token goes
  // to position 40.
  k.kv.n_past = static_cast<int32_t>(prompt.size());
  stage.emplace("decode");
  std::vector<int32_t> G;
  std::vector<float> P;
  // The smaller of the two counts bounds the scan, so it stays inside the logits and cannot pick
  // an id beyond the declared vocabulary.
  const int32_t scan = std::min<int32_t>(nv, static_cast<int32_t>(c.llm_vocab_size));
  // Each round picks a token from the current logits, stores it, then feeds it back to get the
  // next logits.
  for (int32_t step = 0;; ++step) {
    // A negative result means that no finite logit was found. Tokens of earlier steps are kept.
    const int32_t best = orvikasr::core_audio_llm::argmax_finite(logits, scan);
    if (best < 0) {
      std::fprintf(stderr,
                   "canary_qwen: non-finite logits at step %d \xE2\x80\x94 aborting decode (corrupt/over-quantized "
                   "weights? this quant is unusable)\n",
                   step);
      break;
    }
    // The softmax probability of the best token is 1 / s. For logits 2, 1 and 0, s = 1 + 0.368 +
    // 0.135 = 1.503 and the probability is 0.665. Subtracting the best logit keeps each
    // exponential at 1 or below, so large logits cannot overflow.
    double s = 0.0;
    for (int32_t i = 0; i < scan; ++i) {
      if (std::isfinite(logits[i])) s += std::exp(static_cast<double>(logits[i]) - logits[best]);
    }
    // Tested before the push, so the end markers appear neither in the text nor in the token list.
    if (best == orvikasr::kCanaryQwenEndOfText || best == orvikasr::kCanaryQwenImEnd) break;
    G.push_back(best);
    P.push_back(static_cast<float>(1.0 / s));
    // Leaves before another model pass, whose logits would not be used once the limit is reached.
    if (static_cast<int32_t>(G.size()) >= L) break;
    float* e = orvikasr::core_llm::embed(m, run, &best, 1);
    if (e == nullptr) break;
    // The old logits are released only after the embedding succeeded; on the break above they are
    // still owned and freed after the loop. If the step then returns null, that later free() does
    // nothing.
    std::free(logits);
    logits = orvikasr::core_llm::step(m, run, k.kv, e, 1, k.kv.n_past, &nv);
    std::free(e);
    if (logits == nullptr) break;
    // Advances only after a successful step, so n_past is again the position for the next token.
    ++k.kv.n_past;
  }
  std::free(logits);
  stage.reset();
  // The presence of the variable counts, not its value: setting it to 0 also turns the stripping
  // off.
  if (!G.empty() && orvikasr::orvikasr_env::value("ORVIKASR_CANARY_QWEN_NO_ECHO_STRIP") == nullptr) {
    const int32_t k = orvikasr::canary_qwen_count_echo_tokens(ctx, G);
    if (k > 0) {
      // Both lists lose the same prefix, so that each probability still belongs to the token at
      // its index.
      G.erase(G.begin(), G.begin() + k);
      P.erase(P.begin(), P.begin() + k);
      if (orvikasr::cq_debug()) std::fprintf(stderr, "canary_qwen: stripped %d leading instruction-echo token(s)\n", k);
    }
  }
  // Decoding all ids together joins characters whose bytes are spread over several tokens.
  std::string text = orvikasr::core_bpe::detokenize(c.tokens, G.data(), G.size());
  // Leading spaces and newlines go from the text alone; the token list keeps them. Text made of
  // nothing else becomes empty.
  const size_t first = text.find_first_not_of(" \n");
  text = first == std::string::npos ? std::string() : text.substr(first);
  if (orvikasr::cq_debug() || orvikasr::cq_bench()) {
    std::fprintf(stderr, "canary_qwen: generated %d tokens: %s\n", static_cast<int>(G.size()), text.c_str());
  }
  return make(text, G, P, c.tokens);
}

// Also accepts a partly built result, because free() ignores null members. The token texts lie
// inside the token array and need no release of their own.
void canary_qwen_result_free(canary_qwen_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r);
}

}  // extern "C"
