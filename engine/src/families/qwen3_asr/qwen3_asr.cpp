// Qwen3-ASR model loading and release. The audio steps live in
// qwen3_asr_audio.cpp, the tokenizer and decoder steps in qwen3_asr_llm.cpp.
#include "qwen3_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/diagnostics/imatrix.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "orvik_audio/src/audio_tower.h"
#include "qwen3_asr_impl.h"

namespace orvikasr {

namespace {

// Opens a model file and checks it thoroughly before any graph is built from it. The exported open
// function wraps init_from_file, which creates the backends, reads keys, checks their ranges, then
// loads the tokenizer and the decoder weights. The audio tower opens the same file separately and
// takes the tensors whose names start with "audio.", which the decoder load skips. Shapes are
// compared once both halves are present, and only then come optional QKV fusion, the scheduler and
// the mapping of weights. An owning pointer frees a partly built context on every early return.
struct SpecialToken {
  int32_t id;
  const char* text;
};
// Texts that load_tokenizer writes over the file's own entries at these ids. The ids are not
// contiguous, with gaps after 151656 and 151670, so each row carries its own id instead of relying
// on position.
constexpr SpecialToken kForcedSpecials[17] = {
    {151643, "<|endoftext|>"},        {151644, "<|im_start|>"},       {151645, "<|im_end|>"},
    {151646, "<|object_ref_start|>"}, {151647, "<|object_ref_end|>"}, {151648, "<|box_start|>"},
    {151649, "<|box_end|>"},          {151650, "<|quad_start|>"},     {151651, "<|quad_end|>"},
    {151652, "<|vision_start|>"},     {151653, "<|vision_end|>"},     {151654, "<|vision_pad|>"},
    {151655, "<|image_pad|>"},        {151656, "<|video_pad|>"},      {151669, "<|audio_start|>"},
    {151670, "<|audio_end|>"},        {151676, "<|audio_pad|>"},
};

// Four 64-bit numbers of at most 20 characters, plus brackets and separators, take 88 characters
// and a terminator, which fits the 96-byte buffer.
std::string shape_text(const int64_t* ne) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "[%lld, %lld, %lld, %lld]", static_cast<long long>(ne[0]),
                static_cast<long long>(ne[1]), static_cast<long long>(ne[2]), static_cast<long long>(ne[3]));
  return buf;
}

// Dimensions left out count as 1, so {D} demands [D, 1, 1, 1] and a matrix is refused where a
// vector is due. The tensor must not be null, and the list may hold at most GGML_MAX_DIMS values.
bool check_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
  int n = 0;
  for (int64_t v : ne) want[n++] = v;
  bool ok = true;
  for (int i = 0; i < GGML_MAX_DIMS; ++i) ok = ok && t->ne[i] == want[i];
  if (!ok) {
    std::fprintf(stderr, "qwen3_asr: tensor '%s' has shape %s but %s was expected\n", ggml_get_name(t),
                 shape_text(t->ne).c_str(), shape_text(want).c_str());
  }
  return ok;
}

// Element types the decoder graphs have kernels for, tensor by tensor.
bool check_types(const qwen3_asr_context& c) {
  using core_gguf::TensorUse;
  bool ok = true;
  auto use = [&](const ggml_tensor* t, TensorUse u) {
    // Null tensors are passed over because the adaptor exists only in the raon variant and the Q/K
    // norms are optional. The check stands before `&& ok` so that it still runs after a failure
    // and every bad tensor gets checked.
    if (t != nullptr) ok = core_gguf::check_tensor_type(t, u, qwen3_asr_impl::kTag) && ok;
  };
  use(c.token_embd, TensorUse::kMatrix);
  use(c.output, TensorUse::kMatrix);
  use(c.output_norm, TensorUse::kElementwise);
  use(c.adaptor_fc1, TensorUse::kMatrix);
  use(c.adaptor_fc2, TensorUse::kMatrix);
  use(c.adaptor_norm, TensorUse::kElementwise);
  for (const qwen3_asr_impl::LlmLayer& l : c.layers) {
    for (const ggml_tensor* t : {l.q, l.k, l.v, l.out, l.gate, l.up, l.down}) use(t, TensorUse::kMatrix);
    for (const ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.q_norm, l.k_norm}) use(t, TensorUse::kElementwise);
  }
  return ok;
}

// The dimensions every decoder graph relies on; a file that breaks them is
// refused at load instead of aborting inside ggml later. `out_dim` is the
// width of the tower's output rows.
bool check_model(const qwen3_asr_context& c, int64_t out_dim) {
  // The zero tests come before the remainder, which would otherwise divide by zero. Each key/value
  // head must serve a whole number of query heads: 16 over 8 passes, 16 over 6 is refused.
  if (c.l_n_heads == 0 || c.l_n_kv_heads == 0 || c.l_head_dim == 0 || c.l_n_heads % c.l_n_kv_heads != 0) {
    std::fprintf(stderr, "qwen3_asr: llm n_heads %u is not a multiple of n_kv_heads %u\n", c.l_n_heads, c.l_n_kv_heads);
    return false;
  }
  if (!check_types(c)) return false;
  bool ok = true;
  const int64_t D = c.l_d_model;
  const int64_t hd = c.l_head_dim;
  // `hd` is 64-bit, so the products are too and cannot wrap as 32-bit ones might. With 16 heads, 8
  // key/value heads and a head size of 128, the query projection has 2048 rows and the key and
  // value ones 1024.
  const int64_t q_rows = c.l_n_heads * hd;
  const int64_t kv_rows = c.l_n_kv_heads * hd;
  // Passing the tensor's own row count leaves the vocabulary size open: this tests the width and
  // that the remaining dimensions are 1.
  ok = check_shape(c.token_embd, {D, c.token_embd->ne[1]}) && ok;
  ok = check_shape(c.output_norm, {D}) && ok;
  ok = check_shape(c.output, {D, c.output->ne[1]}) && ok;
  for (const qwen3_asr_impl::LlmLayer& l : c.layers) {
    // The feed-forward width is taken from the gate tensor, not from the ff_dim key, so the three
    // matrices have to agree with each other whatever the key says.
    const int64_t ff = l.gate->ne[1];
    ok = check_shape(l.attn_norm, {D}) && check_shape(l.ffn_norm, {D}) && ok;
    ok = check_shape(l.q, {D, q_rows}) && check_shape(l.k, {D, kv_rows}) && check_shape(l.v, {D, kv_rows}) && ok;
    // The output projection maps back, so its dimensions are those of `q` swapped. Head count
    // times head size need not equal the model width.
    ok = check_shape(l.out, {q_rows, D}) && ok;
    if (l.q_norm != nullptr) ok = check_shape(l.q_norm, {hd}) && ok;
    if (l.k_norm != nullptr) ok = check_shape(l.k_norm, {hd}) && ok;
    ok = check_shape(l.gate, {D, ff}) && check_shape(l.up, {D, ff}) && check_shape(l.down, {ff, D}) && ok;
  }
  // The adaptor bridges the two widths, from the tower's output through its own inner size A to
  // the decoder width. For this variant the tower may therefore differ from D, while the other
  // branch requires them to be equal.
  if (c.raon) {
    const int64_t A = c.adaptor_fc1->ne[1];
    ok = check_shape(c.adaptor_fc1, {out_dim, A}) && check_shape(c.adaptor_fc2, {A, D}) &&
         check_shape(c.adaptor_norm, {D}) && ok;
  } else if (out_dim != D) {
    // The dispatcher splices encoder rows over decoder embedding rows.
    std::fprintf(stderr, "qwen3_asr: audio output width %lld differs from the decoder width %lld\n",
                 static_cast<long long>(out_dim), static_cast<long long>(D));
    ok = false;
  }
  return ok;
}

// Values read from the file that size loops, caches and graphs, or that
// ggml takes as operation parameters: each within the range the graphs
// support, checked before anything is allocated from it.
bool check_ranges(const qwen3_asr_context& c) {
  // Each result is joined with `ok` last, so one load reports all values out of range rather than
  // the first alone.
  bool ok = true;
  ok = core_gguf::check_range(qwen3_asr_impl::kTag, "qwen3asr.llm.n_layers", c.l_n_layers, 1, 1024) && ok;
  ok = core_gguf::check_range(qwen3_asr_impl::kTag, "qwen3asr.llm.head_dim", c.l_head_dim, 2, 1024) && ok;
  if (c.l_head_dim % 2 != 0) {
    std::fprintf(stderr, "qwen3_asr: qwen3asr.llm.head_dim = %u is odd; rotary positions pair its values\n",
                 c.l_head_dim);
    ok = false;
  }
  ok = core_gguf::check_range(qwen3_asr_impl::kTag, "qwen3asr.n_fft", c.n_fft, 2, 1u << 16) && ok;
  ok = core_gguf::check_range(qwen3_asr_impl::kTag, "qwen3asr.hop_length", c.hop_length, 1, 1u << 16) && ok;
  ok =
      core_gguf::check_float_range(qwen3_asr_impl::kTag, "qwen3asr.llm.rope_theta", c.rope_theta, 0.0f, false, 1e12f) &&
      ok;
  ok = core_gguf::check_float_range(qwen3_asr_impl::kTag, "qwen3asr.llm.rms_norm_eps", c.rms_norm_eps, 0.0f, true,
                                    1.0f) &&
       ok;
  // These values are tested only for the raon variant, so other files are not refused over keys
  // they do not use.
  if (c.raon) {
    ok = core_gguf::check_float_range(qwen3_asr_impl::kTag, "qwen3asr.adaptor.norm_eps", c.adaptor_norm_eps, 0.0f, true,
                                      1.0f) &&
         ok;
    // At least a second of 24 kHz audio per chunk, at most ten minutes; at
    // most 100 tokens a second.
    ok = core_gguf::check_range(qwen3_asr_impl::kTag, "qwen3asr.raon.chunk_samples", c.raon_chunk_samples, 24000,
                                24000 * 600) &&
         ok;
    // The lower bound of 240 is 24000 samples divided by 100 tokens. A frame may not exceed its
    // chunk, and the max keeps the upper bound from dropping below the lower one when the chunk
    // size is itself too small and already reported.
    ok = core_gguf::check_range(qwen3_asr_impl::kTag, "qwen3asr.raon.samples_per_frame", c.raon_samples_per_frame, 240,
                                std::max<uint32_t>(240, c.raon_chunk_samples)) &&
         ok;
  }
  return ok;
}

// Builds the lookup in both directions, then forces the special tokens, then numbers the merges.
// Runs only after the keys have passed their checks.
void load_tokenizer(qwen3_asr_context& c, const gguf_context* g) {
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  c.token_to_id.reserve(c.vocab.size() + 32);
  for (size_t i = 0; i < c.vocab.size(); ++i) c.token_to_id[c.vocab[i]] = static_cast<int32_t>(i);
  for (const SpecialToken& s : kForcedSpecials) {
    // A smaller vocabulary skips the ids it does not reach: with 151670 entries, 151669 is still
    // forced while 151670 and 151676 are left out.
    if (s.id < 0 || static_cast<size_t>(s.id) >= c.vocab.size()) continue;
    auto it = c.token_to_id.find(c.vocab[static_cast<size_t>(s.id)]);
    // Removes the old text's entry only when it points at this id; if the same text also stands at
    // a later position, that lookup is kept. This must happen before the next line overwrites the
    // text used as the key.
    if (it != c.token_to_id.end() && it->second == s.id) c.token_to_id.erase(it);
    c.vocab[static_cast<size_t>(s.id)] = s.text;
    c.token_to_id[s.text] = s.id;
  }
  const std::vector<std::string> merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
  c.merges.reserve(merges.size());
  // The position in the file becomes the merge's rank, so the order of the array matters.
  for (size_t i = 0; i < merges.size(); ++i) c.merges[merges[i]] = static_cast<int32_t>(i);
}

// Fused QKV only when every layer has layer 0's shapes.
void fuse_qkv(qwen3_asr_context& c) {
  core_llm::fuse_qkv_told(c.layers, c.backend.get(), c.fused_ctx, c.fused_buf, qwen3_asr_impl::kTag,
                          c.params.verbosity);
}

}  // namespace

extern "C" qwen3_asr_context_params qwen3_asr_context_default_params(void) {
  return orvikasr::core_params::context_defaults<qwen3_asr_context_params>(true, true);
}

extern "C" void qwen3_asr_free(qwen3_asr_context* ctx) {
  if (ctx == nullptr) return;
  // The context's members release themselves in the right order (see its
  // declaration); only the tower is a C handle.
  orvik_audio_free(ctx->tower);
  delete ctx;
}

namespace {

// Routes every early return through qwen3_asr_free. A plain delete would leave the tower open,
// since the context holds it as a C handle.
struct ContextFree {
  void operator()(qwen3_asr_context* c) const { qwen3_asr_free(c); }
};
using Owned = std::unique_ptr<qwen3_asr_context, ContextFree>;

// Keeps "blk.0.attn_q.weight" and drops names starting with "audio.". The 6 is the length of that
// prefix, and the same prefix is given to the tower in open_tower, so the two must change
// together.
bool not_audio(const char* name, void*) { return std::strncmp(name, "audio.", 6) != 0; }

// Each integer compared whole (a value past 32 bits or below 0 is refused
// by name here), then with what the graphs take in check_ranges.
bool read_keys(qwen3_asr_context& c, const gguf_context* g) {
  using C = qwen3_asr_context;
  const std::pair<const char*, uint32_t C::*> ints[] = {
      {"qwen3asr.sample_rate", &C::sample_rate},
      {"qwen3asr.n_mels", &C::n_mels},
      {"qwen3asr.n_fft", &C::n_fft},
      {"qwen3asr.hop_length", &C::hop_length},
      {"qwen3asr.audio.n_layers", &C::a_n_layers},
      {"qwen3asr.llm.n_layers", &C::l_n_layers},
      {"qwen3asr.llm.d_model", &C::l_d_model},
      {"qwen3asr.llm.n_heads", &C::l_n_heads},
      {"qwen3asr.llm.n_kv_heads", &C::l_n_kv_heads},
      {"qwen3asr.llm.head_dim", &C::l_head_dim},
      {"qwen3asr.llm.ff_dim", &C::l_ff_dim},
      {"qwen3asr.llm.vocab_size", &C::vocab_size},
      {"qwen3asr.llm.max_pos", &C::max_pos},
      {"qwen3asr.audio_start_token_id", &C::audio_start_id},
      {"qwen3asr.audio_end_token_id", &C::audio_end_id},
      {"qwen3asr.audio_pad_token_id", &C::audio_pad_id},
      {"qwen3asr.eos_token_id", &C::eos_id},
      {"qwen3asr.pad_token_id", &C::pad_id},
      {"qwen3asr.raon.chunk_samples", &C::raon_chunk_samples},
      {"qwen3asr.raon.samples_per_frame", &C::raon_samples_per_frame},
      {"qwen3asr.raon.audio_output_pad_id", &C::raon_audio_output_pad_id},
  };
  core_gguf::RangedKeys keys{g, qwen3_asr_impl::kTag};
  // All keys are read even after one fails, and keys.ok carries the combined result to the return.
  for (const auto& [key, member] : ints) keys.read(key, 0, UINT32_MAX, c.*member);
  // The field's current value is passed as the fallback, so a file without the key keeps the
  // context's default.
  c.rope_theta = core_gguf::kv_f32(g, "qwen3asr.llm.rope_theta", c.rope_theta);
  c.rms_norm_eps = core_gguf::kv_f32(g, "qwen3asr.llm.rms_norm_eps", c.rms_norm_eps);
  c.adaptor_norm_eps = core_gguf::kv_f32(g, "qwen3asr.adaptor.norm_eps", c.adaptor_norm_eps);
  // Only this exact text selects the variant; a missing key or another value gives the plain
  // model, which needs no adaptor tensors.
  c.raon = core_gguf::kv_str(g, "qwen3asr.variant", "") == "raon-speech";
  return keys.ok;
}

// The shared tower on the model's own file; it prints its reason when it
// refuses the file.
bool open_tower(qwen3_asr_context& c) {
  // The tower gets the effective thread count but the caller's own verbosity and GPU choice. The
  // two prefixes point it at its share of the file's tensors and keys. On success the handle
  // belongs to the context.
  orvik_audio_params p = orvik_audio_params_default();
  p.n_threads = c.n_threads;
  p.verbosity = c.params.verbosity;
  p.use_gpu = c.params.use_gpu;
  p.tensor_prefix = "audio.";
  p.kv_prefix = "qwen3asr.audio.";
  p.dialect = 0;
  c.tower = orvik_audio_init_from_file(c.path.c_str(), &p);
  if (c.tower == nullptr) {
    std::fprintf(stderr, "qwen3_asr: the audio encoder of %s cannot be opened\n", c.path.c_str());
    return false;
  }
  return true;
}

qwen3_asr_context* init_from_file(const char* path, qwen3_asr_context_params params) {
  Owned owner(new qwen3_asr_context());
  qwen3_asr_context* c = owner.get();
  c->params = params;
  // A thread count below 1 becomes 4. c->params keeps the number as passed, so later code should
  // read c->n_threads.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c->path = path;

  c->backend.reset(params.use_gpu ? orvikasr_init_gpu_backend() : ggml_backend_cpu_init());
  // Falls back to the CPU when no GPU backend could be made, so asking for a GPU does not by
  // itself fail the load.
  if (c->backend == nullptr) c->backend.reset(ggml_backend_cpu_init());
  c->backend_cpu.reset(ggml_backend_cpu_init());
  if (c->backend == nullptr || c->backend_cpu == nullptr) {
    std::fprintf(stderr, "qwen3_asr: cannot create a compute backend\n");
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->backend_cpu.get(), c->n_threads);
  // The main backend may be a CPU instance of its own, separate from backend_cpu, and then needs
  // its thread count set as well.
  if (ggml_backend_is_cpu(c->backend.get())) ggml_backend_cpu_set_n_threads(c->backend.get(), c->n_threads);
  // A second CPU backend beside a CPU main backend adds nothing: everything
  // runs on the main one.
  const bool split_backends = !ggml_backend_is_cpu(c->backend.get());

  const gguf_context_ptr g_owner = core_gguf::open_metadata(path);
  gguf_context* g = g_owner.get();
  if (g == nullptr) return nullptr;
  const bool keys_ok = read_keys(*c, g);
  // check_ranges is called before keys_ok is looked at, so unreadable keys and values out of range
  // are reported in the same run.
  const bool in_range = check_ranges(*c) && keys_ok;
  if (in_range) load_tokenizer(*c, g);
  if (!in_range) return nullptr;

  const char* gpu_env = orvikasr_env::value("ORVIKASR_N_GPU_LAYERS");
  // Unset gives -1, which means no split. A split needs a non-CPU main backend and a number from 0
  // up to one less than the layer count: with 28 layers, 10 puts blocks 0 to 9 on the GPU and 10
  // to 27 on the CPU, while 28 takes the unsplit branch.
  int32_t n_gpu = gpu_env != nullptr ? static_cast<int32_t>(orvikasr_env::leading_int(gpu_env)) : -1;
  // The audio tensors are the tower's: neither load takes them.
  bool loaded = false;
  if (split_backends && n_gpu >= 0 && n_gpu < static_cast<int32_t>(c->l_n_layers)) {
    loaded = core_gguf::load_weights_split(path, c->backend.get(), c->backend_cpu.get(), core_gguf::is_gpu_tensor_blk,
                                           &n_gpu, qwen3_asr_impl::kTag, c->wl, not_audio, nullptr);
    if (loaded) {
      std::fprintf(stderr, "qwen3_asr: layer offload: gpu=[0,%d), cpu=[%d,%d) (ORVIKASR_N_GPU_LAYERS=%d)\n", n_gpu,
                   n_gpu, static_cast<int>(c->l_n_layers), n_gpu);
    }
  } else {
    loaded = core_gguf::load_weights_filtered(path, c->backend.get(), not_audio, nullptr, qwen3_asr_impl::kTag, c->wl);
  }
  if (!loaded) return nullptr;

  const auto& tensors = c->wl.tensors;
  bool missing = false;
  // Records a missing tensor and carries on, so that one failed load names all of them. The
  // pointers may therefore be null until `missing` is tested after the layer loop.
  auto req = [&](const std::string& name) {
    ggml_tensor* t = core_gguf::require(tensors, name.c_str(), qwen3_asr_impl::kTag);
    missing = missing || t == nullptr;
    return t;
  };
  c->token_embd = req("token_embd.weight");
  c->output_norm = req("output_norm.weight");
  c->output = req("output.weight");
  c->n_vocab = c->output != nullptr ? static_cast<int32_t>(c->output->ne[1]) : 0;
  if (c->raon) {
    c->adaptor_fc1 = req("adaptor.fc1.weight");
    c->adaptor_fc2 = req("adaptor.fc2.weight");
    c->adaptor_norm = req("adaptor.norm.weight");
  }
  if (c->n_vocab == 0) c->n_vocab = static_cast<int32_t>(c->vocab_size);
  // The layer count was limited to 1 through 1024 by check_ranges, which bounds this allocation
  // and guarantees that layer 0 exists.
  c->layers.resize(c->l_n_layers);
  for (uint32_t i = 0; i < c->l_n_layers; ++i) {
    qwen3_asr_impl::LlmLayer& l = c->layers[i];
    auto name = [&](const char* suffix) {
      char buf[128];
      std::snprintf(buf, sizeof(buf), "blk.%u.%s", i, suffix);
      return std::string(buf);
    };
    l.attn_norm = req(name("attn_norm.weight"));
    l.q = req(name("attn_q.weight"));
    l.k = req(name("attn_k.weight"));
    l.v = req(name("attn_v.weight"));
    l.out = req(name("attn_output.weight"));
    // Q/K norms are reported when absent but not required: that layer's
    // step skips them.
    l.q_norm = core_gguf::require(tensors, name("attn_q_norm.weight").c_str(), qwen3_asr_impl::kTag);
    l.k_norm = core_gguf::require(tensors, name("attn_k_norm.weight").c_str(), qwen3_asr_impl::kTag);
    l.ffn_norm = req(name("ffn_norm.weight"));
    l.gate = req(name("ffn_gate.weight"));
    l.up = req(name("ffn_up.weight"));
    l.down = req(name("ffn_down.weight"));
  }
  // The order of the tests matters: `missing` stops before check_model would read through null
  // tensors, and the tower must be open before its output width can be compared.
  if (missing || !open_tower(*c) || !check_model(*c, orvik_audio_output_dim(c->tower))) return nullptr;

  if (orvikasr_env::truth(orvikasr_env::value("ORVIKASR_QWEN3_ASR_FUSED_QKV"),
                          orvikasr_env::Rule::kOnUnlessLeadingIntZero)) {
    // Placed after check_model so that fusion works on projections whose shapes are already known
    // to match the heads.
    fuse_qkv(*c);
  }

  ggml_backend_t backends[2] = {c->backend.get(), c->backend_cpu.get()};
  // On a CPU main backend the count of 1 leaves the second array entry unused.
  c->sched.reset(orvikasr::core_sched::new_sched(backends, nullptr, split_backends ? 2 : 1, qwen3_asr_impl::kGraphNodes,
                                                 "qwen3_asr"));
  if (c->sched == nullptr) {
    std::fprintf(stderr, "qwen3_asr: cannot create the backend scheduler\n");
    return nullptr;
  }
  orvikasr_imatrix_install(c->sched.get());
  // Room for the headers of a graph with up to kGraphNodes tensors plus the graph itself, without
  // gradients. It has to grow along with that constant.
  const size_t meta = ggml_tensor_overhead() * qwen3_asr_impl::kGraphNodes +
                      ggml_graph_overhead_custom(qwen3_asr_impl::kGraphNodes, false);
  c->compute_meta.resize(meta);
  // The tower mapped its weights when it opened; the decoder's are mapped
  // now too, or the first prefill would fault in most of the file.
  core_llm::map_pass_weights(c->llm_model());
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "qwen3_asr: loaded %s  (audio %u layers, llm %u layers, vocab %u)\n", path, c->a_n_layers,
                 c->l_n_layers, static_cast<unsigned>(c->vocab.size()));
  }
  // Gives up ownership only at the very end; from here on the caller must release the context with
  // qwen3_asr_free.
  return owner.release();
}

}  // namespace

// Turns a failed allocation into a null result, so that it does not leave a C function as an
// exception. The partly built context has already been freed by its owner while the stack unwound.
extern "C" qwen3_asr_context* qwen3_asr_init_from_file(const char* path, qwen3_asr_context_params params) {
  if (path == nullptr) return nullptr;
  try {
    return init_from_file(path, params);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qwen3_asr: out of memory while loading %s\n", path);
    return nullptr;
  }
}

extern "C" int qwen3_asr_is_raon_speech(const qwen3_asr_context* ctx) { return ctx != nullptr && ctx->raon ? 1 : 0; }

// Layer 0 answers for the whole decoder. Null contexts and contexts without layers give false, as
// does a model whose fusion was turned off or not done.
bool qwen3_asr_detail::has_fused_qkv(const qwen3_asr_context* ctx) {
  return ctx != nullptr && !ctx->layers.empty() && ctx->layers[0].qkv != nullptr;
}

}  // namespace orvikasr
