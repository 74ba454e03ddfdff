/*
 * Supplies the steps from which a model with an audio encoder and a text decoder is put together:
 * binding tensors by name, checking shapes, opening backends, running graphs and decoding
 * greedily. Loading goes from metadata through checks to weights. An answer goes from `transcript`
 * through `answer` to `prefill`, which splices audio rows into the token embeddings and runs the
 * prompt, and on to `greedy`, which feeds each chosen id back. The `Core` methods share one
 * scheduler, one graph buffer and one key/value cache, so a Core runs one pass at a time.
 */
#include "core/blocks/audio_llm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/decoding/llm_decode_loops.h"
#include "core/decoding/loopfix.h"
#include "core/diagnostics/imatrix.h"
#include "core/kernels/fft.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-cpu.h"

namespace orvikasr::core_audio_llm {

// Tensor names are built as prefix, layer number, dot, suffix: "blk." with layer 3 and
// "ffn_up.weight" gives "blk.3.ffn_up.weight". A null suffix leaves its slot untouched. `optional`
// runs parallel to `suffixes`, and a null `optional` makes each named tensor required.
void bind_encoder(core_frame::Binder& b, std::vector<core_audio_encoder::Layer>& layers, uint32_t n,
                  const std::string& prefix, const char* const (&suffixes)[core_audio_encoder::kLayerSlots],
                  const bool* optional) {
  // The vector gets its final size before slot addresses are taken, because growing it later could
  // move the layers.
  layers.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    for (int s = 0; s < core_audio_encoder::kLayerSlots; ++s) {
      if (suffixes[s] == nullptr) continue;
      const std::string name = prefix + std::to_string(i) + "." + suffixes[s];
      *core_audio_encoder::layer_slot(layers[i], s) = optional != nullptr && optional[s] ? b.opt(name) : b.req(name);
    }
  }
}

// Works like `bind_encoder`, with the suffixes in the slot order of `llm_layer_slot`: entry 1 is
// the query weight and entry 10 the down projection.
void bind_decoder(core_frame::Binder& b, std::vector<core_llm::Layer>& layers, uint32_t n, const std::string& prefix,
                  const char* const (&suffixes)[11], const bool* optional) {
  layers.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    for (int s = 0; s < 11; ++s) {
      if (suffixes[s] == nullptr) continue;
      const std::string name = prefix + std::to_string(i) + "." + suffixes[s];
      *llm_layer_slot(layers[i], s) = optional != nullptr && optional[s] ? b.opt(name) : b.req(name);
    }
  }
}

// Run this after `bind_decoder`, which sizes `layers`; on an empty vector the loop binds nothing.
// The biases are looked up as optional, so a decoder without them keeps null slots.
void bind_decoder_biases(core_frame::Binder& b, std::vector<core_llm::Layer>& layers, const std::string& prefix,
                         const char* const (&suffixes)[3]) {
  for (size_t i = 0; i < layers.size(); ++i) {
    ggml_tensor** slots[3] = {&layers[i].q_bias, &layers[i].k_bias, &layers[i].v_bias};
    for (int s = 0; s < 3; ++s) {
      if (suffixes[s] != nullptr) *slots[s] = b.opt(prefix + std::to_string(i) + "." + suffixes[s]);
    }
  }
}

// Holds each layer to width d and reports through `need`. The layer's tensors are examined before
// the verdict is taken, so one run can report several mismatches in a layer, but checking stops at
// the first bad layer.
bool check_encoder(const std::vector<core_audio_encoder::Layer>& layers, int64_t d, const char* tag) {
  using core_gguf::TensorUse;
  auto need_ = [tag](ggml_tensor* t, std::initializer_list<int64_t> ne, TensorUse use) {
    return need(t, ne, use, tag);
  };
  bool ok = true;
  for (const auto& l : layers) {
    if (l.up_w == nullptr) return false;
    // The feed-forward width is not passed in: it is read from the up projection, and the up bias
    // and the down projection must then agree with it.
    const int64_t F = l.up_w->ne[1];
    ok = need_(l.attn_norm_w, {d}, TensorUse::kElementwise) && need_(l.attn_norm_b, {d}, TensorUse::kElementwise) && ok;
    ok = need_(l.ffn_norm_w, {d}, TensorUse::kElementwise) && need_(l.ffn_norm_b, {d}, TensorUse::kElementwise) && ok;
    for (ggml_tensor* w : {l.q_w, l.k_w, l.v_w, l.out_w}) ok = need_(w, {d, d}, TensorUse::kMatrix) && ok;
    for (ggml_tensor* b : {l.q_b, l.k_b, l.v_b, l.out_b}) {
      // Attention biases may be absent; a null one passes, while one that is present must have d
      // values.
      ok = (b == nullptr || need_(b, {d}, TensorUse::kElementwise)) && ok;
    }
    ok = need_(l.up_w, {d, F}, TensorUse::kMatrix) && need_(l.up_b, {F}, TensorUse::kElementwise) && ok;
    ok = need_(l.down_w, {F, d}, TensorUse::kMatrix) && need_(l.down_b, {d}, TensorUse::kElementwise) && ok;
    if (!ok) return false;
  }
  return ok;
}

// The check stands left of `&& ok` so that it still runs, and can report, after an earlier
// failure. `ok` therefore gathers the verdict of a whole series of calls and, once false, is not
// raised again by these methods.
void Checker::shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  ok = core_gguf::check_tensor_shape(t, ne, tag) && ok;
}

// A null tensor is skipped here, so its type does not count against `ok`.
void Checker::type(const ggml_tensor* t, core_gguf::TensorUse use) {
  if (t != nullptr) ok = core_gguf::check_tensor_type(t, use, tag) && ok;
}

void Checker::vec(const ggml_tensor* t, int64_t n) {
  shape(t, {n});
  type(t, core_gguf::TensorUse::kElementwise);
}

void Checker::mat(const ggml_tensor* t, int64_t in, int64_t out) {
  shape(t, {in, out});
  type(t, core_gguf::TensorUse::kMatrix);
}

// Shapes are in ggml order, fastest dimension first: kernel width 3, input channels, output
// channels. The first convolution maps the mel bands to d channels and the second keeps d.
void Checker::conv1d_stem(const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2, const ggml_tensor* b2,
                          int64_t n_mels, int64_t d) {
  shape(w1, {3, n_mels, d});
  shape(w2, {3, d, d});
  type(w1, core_gguf::TensorUse::kConvKernel);
  type(w2, core_gguf::TensorUse::kConvKernel);
  vec(b1, d);
  vec(b2, d);
}

// Precondition: `up_w` is bound in each layer, since its second dimension supplies the
// feed-forward width before a check has run. Unlike `check_encoder`, this goes through all the
// layers even after a mismatch.
void Checker::encoder(const std::vector<core_audio_encoder::Layer>& layers, int64_t d) {
  using core_gguf::TensorUse;
  for (const core_audio_encoder::Layer& l : layers) {
    const int64_t F = l.up_w->ne[1];
    for (const ggml_tensor* t : {l.q_w, l.k_w, l.v_w, l.out_w}) shape(t, {d, d});
    for (const ggml_tensor* t :
         {l.attn_norm_w, l.attn_norm_b, l.q_b, l.k_b, l.v_b, l.out_b, l.ffn_norm_w, l.ffn_norm_b, l.down_b}) {
      vec(t, d);
    }
    shape(l.up_w, {d, F});
    vec(l.up_b, F);
    shape(l.down_w, {F, d});
    for (const ggml_tensor* t : {l.q_w, l.k_w, l.v_w, l.out_w, l.up_w, l.down_w}) type(t, TensorUse::kMatrix);
  }
}

// The hidden width comes from the first weight, so a null `w1` fails at once; the second weight
// must then take H values in and give `out` values back.
void Checker::mlp(const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2, const ggml_tensor* b2,
                  int64_t in, int64_t out) {
  if (w1 == nullptr) {
    ok = false;
    return;
  }
  const int64_t H = w1->ne[1];
  mat(w1, in, H);
  vec(b1, H);
  mat(w2, H, out);
  vec(b2, out);
}

// The product is formed in 64 bits, because 65536 heads of 65536 would wrap to 0 in 32 bits and
// could match a wrong width.
bool heads_make_width(const char* tag, const char* what, uint32_t heads, uint32_t head_dim, uint32_t d_model) {
  if (static_cast<int64_t>(heads) * head_dim == d_model) return true;
  std::fprintf(stderr, "%s: %s %u x head_dim %u differs from d_model %u\n", tag, what, heads, head_dim, d_model);
  return false;
}

bool check_ids(const core_llm::Model& m, const char* tag, std::initializer_list<std::pair<const char*, int64_t>> ids) {
  bool ok = true;
  // Each id is checked even after one has failed, so a single load attempt can report them all.
  for (const auto& [key, id] : ids) ok = core_llm::check_id(m, tag, key, id) && ok;
  return ok;
}

// The inner width A is taken from the gate. `up` must have the gate's shape because the two
// results are multiplied element by element in `gated_mlp`, and `down` leads from A to the output
// width.
bool check_gated(ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, int64_t in, int64_t out, const char* tag) {
  using core_gguf::TensorUse;
  if (gate == nullptr) return false;
  const int64_t A = gate->ne[1];
  const bool ok = need(gate, {in, A}, TensorUse::kMatrix, tag) && need(up, {in, A}, TensorUse::kMatrix, tag);
  return need(down, {A, out}, TensorUse::kMatrix, tag) && ok;
}

Gated bind_gated(core_frame::Binder& b, const std::string& prefix) {
  Gated p;
  p.gate = b.req(prefix + "gate.weight");
  p.up = b.req(prefix + "up.weight");
  p.down = b.req(prefix + "down.weight");
  return p;
}

// The mel filterbank and window are optional entries, so test them for null before handing them to
// `file_bank_mel`, which reads both.
EncoderFront bind_encoder_front(core_frame::Binder& b, const std::string& prefix) {
  EncoderFront f;
  f.conv1_w = b.req(prefix + "conv.1.weight");
  f.conv1_b = b.req(prefix + "conv.1.bias");
  f.conv2_w = b.req(prefix + "conv.2.weight");
  f.conv2_b = b.req(prefix + "conv.2.bias");
  f.positions = b.req(prefix + "embed_positions");
  f.ln_post_w = b.req(prefix + "ln_post.weight");
  f.ln_post_b = b.req(prefix + "ln_post.bias");
  f.mel_filters = b.opt(prefix + "mel_filters");
  f.mel_window = b.opt(prefix + "mel_window");
  return f;
}

// Zero heads pass this test, which also keeps the remainder from dividing by zero; a range check
// on the head count has to come from elsewhere.
bool whole_heads(const char* tag, uint32_t d_model, uint32_t heads) {
  if (heads == 0 || d_model % heads == 0) return true;
  std::fprintf(stderr, "%s: enc d_model %u is not a multiple of the %u heads\n", tag, d_model, heads);
  return false;
}

// The suffixes must follow the order of the rows below, since position alone ties a name to its
// field and range. A null suffix drops the key from the result, so the field keeps whatever value
// the caller's record already has.
std::vector<core_keys::Key<LlmKeys>> llm_keys(const std::string& prefix, const char* const (&suffixes)[10]) {
  using K = LlmKeys;
  using core_keys::ints;
  // The rows start with empty names; the real name is set on the copy in `out`, once the suffix is
  // known to be present.
  const core_keys::Key<K> rows[10] = {
      {"", &K::llm_layers, ints<K>(1, 1024)},   {"", &K::llm_hidden, ints<K>(1, 1u << 16)},
      {"", &K::llm_heads, ints<K>(1, 1024)},    {"", &K::llm_kv_heads, ints<K>(1, 1024)},
      {"", &K::llm_head_dim, ints<K>(2, 4096)}, {"", &K::llm_ffn},
      {"", &K::vocab_size, ints<K>(1, 1u << 24)}, {"", &K::max_pos},
      {"", &K::rope_theta, core_keys::finite<K>()}, {"", &K::rms_eps, core_keys::floats<K>(0.0f, false, 1.0f)},
  };
  std::vector<core_keys::Key<K>> out;
  for (int i = 0; i < 10; ++i) {
    if (suffixes[i] == nullptr) continue;
    out.push_back(rows[i]);
    out.back().name = prefix + suffixes[i];
  }
  return out;
}

bool check_conv2d_stem(ggml_tensor* const (&w)[3], ggml_tensor* const (&b)[3], ggml_tensor* proj, int64_t n_mels,
                       int64_t C, int64_t d, const char* tag) {
  using core_gguf::TensorUse;
  // The band count goes through the stride-2 length rule once per convolution. The projection sees
  // the remaining bands of all C channels side by side, hence its input width of C * bands.
  int64_t bands = n_mels;
  for (int i = 0; i < 3; ++i) bands = core_audio_encoder::stride2_len(bands);
  bool ok = need(w[0], {3, 3, 1, C}, TensorUse::kConvKernel, tag);
  ok = need(w[1], {3, 3, C, C}, TensorUse::kConvKernel, tag) && ok;
  ok = need(w[2], {3, 3, C, C}, TensorUse::kConvKernel, tag) && ok;
  for (ggml_tensor* t : b) ok = need(t, {C}, TensorUse::kElementwise, tag) && ok;
  return need(proj, {C * bands, d}, TensorUse::kMatrix, tag) && ok;
}

// Both handles are filled on success, and without a GPU they are two separate CPU backends. A
// failed GPU start falls back to the CPU without being an error. The thread count is set on each
// CPU backend, so `main` gets it too when it is one.
bool open_main_and_cpu(ggml_backend_ptr& main, ggml_backend_ptr& cpu, int32_t n_threads, bool use_gpu,
                       const char* tag) {
  main.reset(use_gpu ? orvikasr_init_gpu_backend() : nullptr);
  if (main == nullptr) main.reset(ggml_backend_cpu_init());
  cpu.reset(ggml_backend_cpu_init());
  if (main == nullptr || cpu == nullptr) {
    std::fprintf(stderr, "%s: cannot create a compute backend\n", tag);
    return false;
  }
  ggml_backend_cpu_set_n_threads(cpu.get(), n_threads);
  if (ggml_backend_is_cpu(main.get())) ggml_backend_cpu_set_n_threads(main.get(), n_threads);
  return true;
}

bool load_weights_split(const char* path, ggml_backend_t main, ggml_backend_t cpu, const char* prefix,
                        uint32_t n_layers, const char* tag, core_gguf::WeightLoad& wl, bool quote_path) {
  const char* text = orvikasr_env::value("ORVIKASR_N_GPU_LAYERS");
  // An unset variable becomes -1, which turns the split off. With 28 layers, a value of 10 puts
  // layers 0 to 9 on the GPU and 10 to 27 on the CPU, while 28 or more takes the plain load onto
  // `main`.
  const int64_t n_gpu = text != nullptr ? orvikasr_env::leading_int(text) : -1;
  const bool split = prefix != nullptr && cpu != nullptr && !ggml_backend_is_cpu(main) && n_gpu >= 0 &&
                     n_gpu < static_cast<int64_t>(n_layers);
  bool loaded = false;
  if (split) {
    core_gguf::PrefixLimit rec{prefix, static_cast<int32_t>(n_gpu)};
    loaded = core_gguf::load_weights_split(path, main, cpu, core_gguf::is_gpu_tensor_with_prefix, &rec, tag, wl);
    if (loaded) {
      std::fprintf(stderr, "%s: layer offload: gpu=[0,%d), cpu=[%d,%u) (ORVIKASR_N_GPU_LAYERS=%d)\n", tag,
                   static_cast<int>(n_gpu), static_cast<int>(n_gpu), n_layers, static_cast<int>(n_gpu));
    }
  } else {
    loaded = core_gguf::load_weights(path, main, tag, wl);
  }
  if (!loaded) {
    std::fprintf(stderr, quote_path ? "%s: failed to load weights from '%s'\n" : "%s: failed to load weights from %s\n",
                 tag, path);
  }
  return loaded;
}

// Describes a load whose decoder layers, named with the prefix "blk.", may be divided between two
// backends. The caller still has to supply the layer count, which `load_tekken_frame` does just
// before loading.
core_frame::FrameSetup decoder_split_setup(const char* tag, size_t nodes) {
  core_frame::FrameSetup setup;
  setup.tag = tag;
  setup.load = core_frame::LoadMode::kLayerSplit;
  setup.layer_prefix = "blk.";
  setup.node_budget = static_cast<int32_t>(nodes);
  setup.main_policy = core_frame::is_cpu_name;
  return setup;
}

// The order matters: `read` can fill the values that `check` tests and that `n_specials` and
// `n_layers` point to, so those pointers are followed after both callbacks have run. The weights
// come last, so a bad header fails before the large load. Null callbacks are skipped, and null
// counts are read as 0.
bool load_tekken_frame(core_frame::FrameCore& fc, core_frame::FrameSetup& setup, const char* path, int32_t n_threads,
                       bool use_gpu, core_tekken::Tokenizer& tok, const TekkenFrame& s) {
  if (!fc.open_backends(setup, n_threads, use_gpu)) return false;
  std::vector<std::string> specials;
  {
    // The inner scope releases the metadata context before the weights are loaded; the special
    // pieces are copied out of it first.
    const gguf_context_ptr g(core_gguf::open_metadata(path));
    if (g == nullptr) {
      if (s.unreadable) s.unreadable();
      return false;
    }
    if (s.read) s.read(g.get());
    specials = core_gguf::kv_str_array(g.get(), "tokenizer.tekken.specials");
  }
  if (s.check && !s.check()) return false;
  if (!tok.set_specials(std::move(specials), s.n_specials != nullptr ? *s.n_specials : 0, setup.tag)) return false;
  setup.n_layers = s.n_layers != nullptr ? *s.n_layers : 0;
  return fc.load(setup, path);
}

bool load_tekken_blob(const core_frame::FrameCore& fc, core_tekken::Tokenizer& tok, uint32_t max_records,
                      bool one_dim, const char* tag) {
  const ggml_tensor* blob = core_gguf::try_get(fc.weights.tensors, "tokenizer.tekken.vocab_tensor");
  // A file without the blob is accepted and leaves the tokenizer as it was, so success here does
  // not prove that a vocabulary was set.
  if (blob == nullptr) return true;
  if (blob->type != GGML_TYPE_F32 || (one_dim && ggml_n_dims(blob) != 1)) {
    std::fprintf(stderr, one_dim ? "%s: tensor 'tokenizer.tekken.vocab_tensor' is not a 1-D F32 tensor\n"
                                 : "%s: tensor 'tokenizer.tekken.vocab_tensor' is not F32\n",
                 tag);
    return false;
  }
  // The size is taken from the first dimension alone. The values are fetched through the backend
  // because the tensor may lie in device memory that the CPU cannot address.
  std::vector<float> values(static_cast<size_t>(blob->ne[0]));
  ggml_backend_tensor_get(blob, values.data(), 0, values.size() * sizeof(float));
  return tok.set_blob(values.data(), values.size(), max_records, tag);
}

// The importance-matrix hook is attached to the scheduler itself, so it has to be installed after
// the scheduler has been made, and again if the scheduler is replaced.
bool frame_scheduler(core_frame::FrameCore& fc, const core_frame::FrameSetup& setup) {
  if (!fc.make_scheduler(setup)) return false;
  orvikasr_imatrix_install(fc.sched.get());
  return true;
}

void say_tekken_loaded(const char* tag, const char* path, uint32_t audio_layers, uint32_t llm_layers,
                       uint32_t vocab_size, uint32_t n_specials, uint32_t n_vocab) {
  std::fprintf(stderr, "%s: loaded %s  (audio %u layers, llm %u layers, vocab %u, tekken %u specials + %u BPE)\n",
               tag, path, audio_layers, llm_layers, vocab_size, n_specials, n_vocab);
}

bool open_sched(ggml_backend_sched_ptr& sched, std::vector<uint8_t>* meta, ggml_backend_t main, ggml_backend_t cpu,
                size_t nodes, const char* tag) {
  ggml_backend_t backends[2] = {main, cpu};
  // The CPU joins as second backend when `main` is something else. ggml expects the CPU last in
  // the list, where it takes the operations that the device before it does not support.
  const int n = cpu != nullptr && cpu != main && !ggml_backend_is_cpu(main) ? 2 : 1;
  sched.reset(core_sched::new_sched(backends, nullptr, n, nodes, tag));
  if (sched == nullptr) {
    std::fprintf(stderr, "%s: cannot create the backend scheduler\n", tag);
    return false;
  }
  orvikasr_imatrix_install(sched.get());
  // Room for the tensor headers and the graph of one pass; tensor data lives in backend buffers
  // instead. `nodes` is therefore an upper limit for the graphs built in this buffer.
  if (meta != nullptr) meta->resize(ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false));
  return true;
}

// ggml stores the first dimension contiguously, so this tensor expects band-major data, all frames
// of band 0 first. That is the layout `core_mel::compute` gives with `mel_major` 1.
ggml_tensor* mel_input(ggml_context* g, int64_t n_frames, int64_t n_mels) {
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, n_frames, n_mels);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  return in;
}

ggml_tensor* position_input(ggml_context* g, int64_t n) {
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  ggml_set_name(pos, "enc_positions");
  ggml_set_input(pos);
  return pos;
}

void fill_positions(ggml_tensor* pos) {
  // A null tensor means the graph has no position input, so callers can pass it through without a
  // test.
  if (pos == nullptr) return;
  std::vector<int32_t> p(static_cast<size_t>(pos->ne[0]));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
}

// Builds the end of the graph, runs it and returns the result in a buffer the caller frees. `mel`
// must hold as many floats as the input tensor, because the copy goes by the tensor's size. `pos`
// may be null.
float* run_encoder(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_tensor* in, const float* mel, ggml_tensor* pos,
                   ggml_tensor* out, const char* tag, int32_t n_threads) {
  // Marking the output must happen before allocation, or the allocator could reuse its memory for
  // a later node and the values would be gone when they are read.
  ggml_set_output(out);
  ggml_build_forward_expand(gf, out);
  const auto fill = [&] {
    ggml_backend_tensor_set(in, mel, 0, ggml_nbytes(in));
    fill_positions(pos);
  };
  if (!run_graph(sched, gf, fill, tag, "encoder", n_threads)) return nullptr;
  return copy_floats_out(out, static_cast<size_t>(ggml_nelements(out)));
}

// Hands the features over in a malloc block, which the caller releases with `free`. The two output
// counts may be null and are written on success alone, so after a null return they still hold
// their old values.
float* mel_copy(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t n_samples, const char* tag,
                int32_t* out_n_mels, int32_t* out_n_frames) {
  if (n_frames < 1 || mel.empty()) {
    std::fprintf(stderr, "%s: %d samples are too short for one frame of features\n", tag, n_samples);
    return nullptr;
  }
  auto* out = static_cast<float*>(std::malloc(mel.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, mel.data(), mel.size() * sizeof(float));
  if (out_n_mels != nullptr) *out_n_mels = n_mels;
  if (out_n_frames != nullptr) *out_n_frames = n_frames;
  return out;
}

// Window and bank come from model tensors, which must hold at least n_fft and (n_fft / 2 + 1) *
// n_mels floats; with n_fft 400 and 80 bands that is 400 and 201 * 80 = 16080. They are read back
// from the backend on each call.
float* file_bank_mel(const float* pcm, int32_t n_samples, const ggml_tensor* window, const ggml_tensor* bank,
                     const core_mel::Params& p, const char* tag, int32_t* out_n_mels, int32_t* out_n_frames) {
  const int n_freq = p.n_fft / 2 + 1;
  std::vector<float> win(static_cast<size_t>(p.n_fft)), fb(static_cast<size_t>(n_freq) * p.n_mels);
  ggml_backend_tensor_get(window, win.data(), 0, win.size() * sizeof(float));
  ggml_backend_tensor_get(bank, fb.data(), 0, fb.size() * sizeof(float));
  int n_frames = 0;
  const std::vector<float> mel =
      core_mel::compute(pcm, n_samples, win.data(), p.n_fft, fb.data(), n_freq, core_fft::real_dft, p, n_frames);
  return mel_copy(mel, p.n_mels, n_frames, n_samples, tag, out_n_mels, out_n_frames);
}

// Joins k neighbouring frames into one wide row. With 7 frames, k = 2 and n = 3 the view takes the
// first 6 and the result is 2d x 3, the seventh frame being dropped. The caller must choose n so
// that n * k frames exist.
ggml_tensor* stack_frames(ggml_context* g, ggml_tensor* x, int64_t k, int64_t n) {
  const int64_t d = x->ne[0];
  x = ggml_cont(g, ggml_view_2d(g, x, d, n * k, x->nb[1], 0));
  return ggml_reshape_2d(g, x, d * k, n);
}

bool run_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const std::function<void()>& set_inputs, const char* tag,
               const char* what, int32_t n_threads) {
  // The reset drops the previous graph's allocation, so results of an earlier pass have to be
  // copied out before this one starts. Inputs are written after allocation, because until then
  // their tensors have no memory.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) {
    std::fprintf(stderr, "%s: failed to alloc %s graph\n", tag, what);
    return false;
  }
  if (set_inputs) set_inputs();
  // A count of 0 or less leaves the scheduler's thread setting alone.
  if (n_threads > 0) core_threads::set_sched_threads(sched, n_threads, core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: %s graph compute failed\n", tag, what);
    return false;
  }
  return true;
}

// Returns positions in ascending order, starting the search at `from` and stopping after `at_most`
// hits. Passing the number of audio rows as the limit keeps `splice_rows` from reading past them
// when the prompt holds more placeholders.
std::vector<size_t> placeholder_slots(const std::vector<int32_t>& ids, int32_t placeholder, size_t from,
                                      size_t at_most) {
  std::vector<size_t> slots;
  for (size_t i = from; i < ids.size() && slots.size() < at_most; ++i) {
    if (ids[i] == placeholder) slots.push_back(i);
  }
  return slots;
}

// Row j replaces the embedding at slots[j], so the order of the slots decides the order of the
// audio. `rows` must hold one row of `width` floats per slot, and each slot must lie inside `emb`.
void splice_rows(float* emb, const std::vector<size_t>& slots, const float* rows, size_t width) {
  for (size_t j = 0; j < slots.size(); ++j)
    std::memcpy(emb + slots[j] * width, rows + j * width, width * sizeof(float));
}

// Gives chosen ids a new text in both directions, list and map. Ids outside the list are skipped,
// so one table can serve vocabularies of different sizes.
void overlay_specials(std::vector<std::string>& tokens, core_bpe::Vocab& map,
                      const std::vector<std::pair<int32_t, const char*>>& specials) {
  for (const auto& [id, text] : specials) {
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
    auto it = map.find(tokens[static_cast<size_t>(id)]);
    // The old text is removed when the map assigns it to this very id. If id 5 and id 9 share a
    // text and the map says 9, the entry stays, since 9 still needs it.
    if (it != map.end() && it->second == id) map.erase(it);
    tokens[static_cast<size_t>(id)] = text;
    map[text] = id;
  }
}

namespace {
// The length of the special piece at `at`, 0 when there is none the map holds.
size_t special_at(const core_bpe::Vocab& map, const std::string& s, size_t at, int32_t& id) {
  if (at + 1 >= s.size() || s[at] != '<' || s[at + 1] != '|') return 0;
  // The search starts behind the opening "<|", so that in "<|>" the bar is not counted for both
  // the opening and the closing mark.
  const size_t end = s.find("|>", at + 2);
  if (end == std::string::npos) return 0;
  auto it = map.find(s.substr(at, end + 2 - at));
  if (it == map.end()) return 0;
  id = it->second;
  return end + 2 - at;
}
}  // namespace

// Special pieces are matched first and become one id each; the text between them goes to the BPE
// encoder in one stretch. For "ab<|x|>c" with "<|x|>" in the map, "ab" is encoded, the special id
// is added, then "c" is encoded. A marked piece the map does not know is treated as plain text.
std::vector<int32_t> tokenize(const core_bpe::Vocab& map, const core_bpe::Merges& merges, const std::string& text) {
  std::vector<int32_t> ids;
  size_t at = 0;
  while (at < text.size()) {
    int32_t id = 0;
    if (const size_t len = special_at(map, text, at, id); len > 0) {
      ids.push_back(id);
      at += len;
      continue;
    }
    // The search for the next special piece starts one byte further on, as the test above has
    // shown that none begins at `at`. This also makes each round advance.
    size_t end = at + 1;
    while (end < text.size() && special_at(map, text, end, id) == 0) ++end;
    core_llm::encode_plain(map, merges, text.substr(at, end - at), ids);
    at = end;
  }
  return ids;
}

int32_t argmax_finite(const float* logits, int32_t n) {
  int32_t best = -1;
  float best_v = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float v = logits[i];
    // The comparison is written in the negative so that NaN, for which every ordering test is
    // false, is skipped together with both infinities.
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) continue;
    // The strict comparison lets the lowest index win a tie. `best` stays -1 when no finite value
    // is found, which `greedy` takes as the end of decoding.
    if (best < 0 || v > best_v) {
      best = i;
      best_v = v;
    }
  }
  return best;
}

// Takes ownership of `logits`, which must come from malloc, and frees it on each way out. The
// result leaves out the end token. On a failure the ids chosen so far are returned, and `broke`,
// where given, is set if an embedding or decoder pass was what failed.
std::vector<int32_t> greedy(const core_llm::Model& m, const core_llm::Runner& r, core_kv_cache::Cache& kv,
                            float* logits, int32_t n_vocab, const Greedy& g) {
  std::vector<int32_t> ids;
  const int32_t budget = g.budget;
  const int32_t width = n_vocab;
  for (int32_t step = 0; logits != nullptr;) {
    // The hook changes the logits in place before the finiteness test and the choice, so it can
    // ban or favour ids and both see its changes.
    if (g.adjust) g.adjust(logits, n_vocab, step, ids);
    if (g.strict_finite && !llm_logits_usable(logits, n_vocab)) {
      llm_report_not_finite(g.tag, ids.size());
      break;
    }
    const int32_t id = argmax_finite(logits, n_vocab);
    if (id < 0) {
      std::fprintf(stderr, "%s: non-finite logits at step %d — aborting decode\n", g.tag, step);
      break;
    }
    if (g.verbosity >= g.print_level && step < g.print_steps) {
      if (g.pieces != nullptr) {
        const char* piece =
            static_cast<size_t>(id) < g.pieces->size() ? (*g.pieces)[static_cast<size_t>(id)].c_str() : "?";
        std::fprintf(stderr, "%s: step %d argmax=%d (%.4f) token='%s'\n", g.tag, step, id,
                     static_cast<double>(logits[id]), piece);
      } else {
        std::fprintf(stderr, "%s: step %d argmax=%d (%.4f)\n", g.tag, step, id, static_cast<double>(logits[id]));
      }
    }
    // A negative `eos2` means there is no second end token. The test comes before the id is
    // stored, which keeps end tokens out of the text.
    if (id == g.eos || (g.eos2 >= 0 && id == g.eos2)) break;
    ids.push_back(id);
    // The last id of the budget needs no further pass.
    if (++step >= budget) break;
    float* row = core_llm::embed(m, r, &id, 1);
    if (row == nullptr) {
      if (g.broke != nullptr) *g.broke = true;
      break;
    }
    std::free(logits);
    // The newest id is in `ids` but not yet in the cache, hence the -1: after a prompt of 10 the
    // first chosen id goes to position 10 and the second to 11.
    const int32_t n_past = g.n_prompt + static_cast<int32_t>(ids.size()) - 1;
    logits = core_llm::step(m, r, kv, row, 1, n_past, &n_vocab);
    std::free(row);
    if (logits == nullptr && g.broke != nullptr) *g.broke = true;
    // The step reports its own row width; with `keep_width` the caller's narrower width is
    // restored, so that ids beyond it cannot be chosen.
    if (g.keep_width) n_vocab = width;
    if (logits != nullptr && g.stepped) g.stepped(1, n_past);
  }
  std::free(logits);
  return ids;
}

std::string ids_text(const std::vector<std::string>& vocab, const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) {
    // Ids without an entry are left out silently, so the text can cover fewer ids than were
    // decoded.
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    text += core_bpe::token_to_bytes(vocab[static_cast<size_t>(id)]);
  }
  return text;
}

// Returns the text unchanged when the named variable begins with "1"; otherwise repeated word runs
// are collapsed. The message appears when something changed and verbosity is at least 1.
std::string loop_fix(const std::string& text, const char* no_loopfix_switch, const char* tag, int32_t verbosity) {
  const char* off = orvikasr_env::value(no_loopfix_switch);
  if (off != nullptr && off[0] == '1') return text;
  std::string fixed = core_loopfix::remove_word_loops(text, 16);
  if (fixed != text && verbosity >= 1) {
    std::fprintf(stderr, "%s: collapsed n-gram loop(s) (%zu → %zu chars)\n", tag, text.size(), fixed.size());
  }
  return fixed;
}

// The vocabulary may be smaller than the output projection, as with padded matrices, but not
// larger, since decoding would then read past the row of logits. Ids are checked one after the
// other up to the first failure, unlike in `check_ids`.
bool check_llm(const core_llm::Model& m, const char* tag, uint32_t vocab_size,
               const std::vector<std::pair<const char*, int64_t>>& ids) {
  if (!core_llm::check_model(m, tag)) return false;
  const int32_t width = core_llm::n_vocab(m);
  if (vocab_size < 1 || static_cast<int64_t>(vocab_size) > width) {
    std::fprintf(stderr, "%s: vocab_size = %u does not fit the %d logits of the output projection\n", tag, vocab_size,
                 width);
    return false;
  }
  for (const auto& [key, id] : ids) {
    if (!core_llm::check_id(m, tag, key, id)) return false;
  }
  return true;
}

// The copy includes the closing zero byte and belongs to the caller, who releases it with `free`.
char* c_copy(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Leaves `cpu` null when `main` is itself the CPU, and the schedulers made later use that to
// decide between one backend and two. A GPU that cannot be opened, or that the switch rules out
// with "1", is replaced by the CPU.
bool Core::open_backends(bool use_gpu, const char* force_cpu_switch) {
  if (use_gpu) main.reset(orvikasr_init_gpu_backend());
  const char* force = orvikasr_env::value(force_cpu_switch);
  if (main != nullptr && force != nullptr && force[0] == '1' && !ggml_backend_is_cpu(main.get())) main.reset();
  if (main == nullptr) main.reset(ggml_backend_cpu_init());
  if (main == nullptr) {
    std::fprintf(stderr, "%s: cannot create a compute backend\n", tag);
    return false;
  }
  if (ggml_backend_is_cpu(main.get())) {
    ggml_backend_cpu_set_n_threads(main.get(), n_threads);
  } else {
    cpu.reset(ggml_backend_cpu_init());
    if (cpu != nullptr) ggml_backend_cpu_set_n_threads(cpu.get(), n_threads);
  }
  return true;
}

bool Core::open_cpu_and_gpu(bool use_gpu) {
  ggml_backend_ptr gpu;
  if (!core_frame::cpu_and_gpu_backends(cpu, gpu, n_threads, use_gpu, tag)) return false;
  if (gpu != nullptr) {
    main = std::move(gpu);
  } else {
    // Moving the handle empties `cpu`, so a machine without a GPU ends in the same state as after
    // `open_backends`: the CPU in `main` and nothing beside it.
    main = std::move(cpu);
  }
  return true;
}

// The flash switch is tested first and wins over both the manual switch and the Vulkan rule.
// Without switches, Vulkan gets manual attention and other backends get flash attention.
bool Core::encoder_flash(const char* flash_switch, const char* manual_switch, bool say_vulkan) const {
  const char* name = main != nullptr ? ggml_backend_name(main.get()) : nullptr;
  const bool vulkan = name != nullptr && std::strncmp(name, "Vulkan", 6) == 0;
  if (switch_on(flash_switch)) return true;
  if (!switch_on(manual_switch) && !vulkan) return true;
  if (vulkan && say_vulkan) {
    std::fprintf(stderr,
                 "%s: Vulkan backend detected — encoder using manual soft_max_ext attention (flash_attn_ext segfaults "
                 "on Vulkan, issue #215; set %s=1 to override)\n",
                 tag, flash_switch);
  }
  return false;
}

// Also sizes `meta`, the memory in which `graph_context` builds its graphs, so this has to run
// before the first graph. Resizing can move the buffer, so no context built in it may still be in
// use.
bool Core::make_sched(size_t graph_nodes) {
  ggml_backend_t backends[2] = {main.get(), cpu.get()};
  sched.reset(core_sched::new_sched(backends, nullptr, cpu != nullptr ? 2 : 1, graph_nodes, tag));
  if (sched == nullptr) {
    std::fprintf(stderr, "%s: cannot create the backend scheduler\n", tag);
    return false;
  }
  meta.resize(ggml_tensor_overhead() * graph_nodes + ggml_graph_overhead_custom(graph_nodes, false));
  return true;
}

// Call after `set_shape` and `bind_llm`, whose results are gathered here for the decoder
// functions.
core_llm::Model Core::model() const { return core_llm::model_of(embd, final_norm, output, layers, shape); }

// The runner is given the address of `meta` and the raw scheduler pointer, so it must not outlive
// this Core, and a new one is needed after the scheduler is remade. Null messages keep the
// runner's own wording, and `tag` stands in for a missing `audit`.
core_llm::Runner Core::runner() {
  core_llm::Runner r =
      core_llm::runner_of(sched.get(), &meta, graph_nodes, tag, audit != nullptr ? audit : tag, host_embed_row);
  r.n_threads = n_threads;
  if (alloc_failed != nullptr) r.alloc_failed = alloc_failed;
  if (compute_failed != nullptr) r.compute_failed = compute_failed;
  r.quiet = quiet_passes;
  return r;
}

bool Core::make_sched_imatrix(size_t graph_nodes) {
  return open_sched(sched, &meta, main.get(), cpu.get(), graph_nodes, tag);
}

// Prepares an empty cache for at least `max_ctx` positions. A cache that is large enough is
// cleared and reused, which saves an allocation per utterance: one made for 2048 also serves a
// request for 500. A smaller one is freed before the new one is allocated, so the two do not exist
// together.
bool Core::kv_reserve(int32_t max_ctx) {
  if (max_ctx < 1) return false;
  if (kv.k != nullptr && kv.max_ctx >= max_ctx) {
    ggml_backend_buffer_clear(kv.buf.get(), 0);
    kv.n_past = 0;
    return true;
  }
  core_kv_cache::free(kv);
  if (!core_kv_cache::init(kv, tag, main.get(), cpu.get(), shape.head_dim, max_ctx, shape.n_kv_heads,
                           static_cast<int>(layers.size()))) {
    std::fprintf(stderr, "%s: kv alloc failed for max_ctx=%d\n", tag, max_ctx);
    // Releases whatever a failed start has left behind, so that a later call does not take it for
    // a usable cache.
    core_kv_cache::free(kv);
    return false;
  }
  return true;
}

// The context borrows `meta` instead of owning memory, so a new context overwrites the graph of
// the one before. `no_alloc` keeps tensor data out of it; the scheduler places that data later.
ggml_context_ptr Core::graph_context() {
  ggml_init_params ip{};
  ip.mem_size = meta.size();
  ip.mem_buffer = meta.data();
  ip.no_alloc = true;
  return ggml_context_ptr(ggml_init(ip));
}

// Runs a small graph that `build` adds between one input matrix and one output. `rows` holds n
// rows of `width` floats, and `out_values` must not exceed the output's element count. The caller
// frees the result, which is copied out before the context goes away.
float* Core::rows_pass(const float* rows, int64_t width, int64_t n, size_t out_values, RowsNames names,
                       const std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>& build, const char* what) {
  ggml_context_ptr owner = graph_context();
  ggml_context* g = owner.get();
  if (g == nullptr) return nullptr;
  // `meta` must have been sized for at least this many nodes, otherwise the graph does not fit
  // into the context.
  ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, width, n);
  ggml_set_name(in, names.in);
  ggml_set_input(in);
  ggml_tensor* y = build(g, in);
  ggml_set_name(y, names.out);
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  if (!compute(
          gf, [&] { ggml_backend_tensor_set(in, rows, 0, sizeof(float) * static_cast<size_t>(n * width)); }, what)) {
    return nullptr;
  }
  return copy_floats_out(y, out_values);
}

float* embed_rows(const core_llm::Model& m, const core_llm::Runner& r, const int32_t* ids, int32_t n) {
  if (ids == nullptr || n < 1) return nullptr;
  return core_llm::embed(m, r, ids, n);
}

// Passes ownership of the logits through and fills in their dimensions. On null the output counts
// stay untouched.
float* one_row(float* logits, int32_t n_vocab, int32_t* out_rows, int32_t* out_vocab) {
  if (logits == nullptr) return nullptr;
  if (out_rows != nullptr) *out_rows = 1;
  if (out_vocab != nullptr) *out_vocab = n_vocab;
  return logits;
}

float* Core::embed_ids(const int32_t* ids, int32_t n) { return embed_rows(model(), runner(), ids, n); }

// The width reported is the caller's `vocab_size`, not the width the decoder returns in `nv`, so
// trailing entries of a padded projection stay hidden. It needs a cache made by `kv_reserve`; the
// rows are written from position `n_past`.
float* Core::step_rows(const float* embeddings, int32_t n, int32_t n_past, uint32_t vocab_size, int32_t* out_rows,
                       int32_t* out_vocab) {
  if (embeddings == nullptr || n < 1 || kv.k == nullptr) return nullptr;
  int32_t nv = 0;
  float* out = core_llm::step(model(), runner(), kv, embeddings, n, n_past, &nv);
  return one_row(out, static_cast<int32_t>(vocab_size), out_rows, out_vocab);
}

// Unlike `run_graph`, this calls `set_inputs` without a test, so an empty function is not allowed
// here.
bool Core::compute(ggml_cgraph* gf, const std::function<void()>& set_inputs, const char* what) {
  ggml_backend_sched_reset(sched.get());
  if (!orvikasr::core_sched::alloc_graph(sched.get(), gf)) {
    std::fprintf(stderr, "%s: %s alloc failed\n", tag, what);
    return false;
  }
  set_inputs();
  if (!compute_allocated(gf)) {
    std::fprintf(stderr, "%s: %s compute failed\n", tag, what);
    return false;
  }
  return true;
}

// For a graph that has already been allocated and whose inputs are set; `compute` goes through
// here after doing both.
bool Core::compute_allocated(ggml_cgraph* gf) {
  core_threads::set_sched_threads(sched.get(), n_threads, core_threads::kEncodeFloor);
  return ggml_backend_sched_graph_compute(sched.get(), gf) == GGML_STATUS_SUCCESS;
}

namespace {
// Entry i of `list` as the id of its text; of equal texts the first keeps
// its id with `first_wins`, else the last.
void index_list(const std::vector<std::string>& list, core_bpe::Vocab& map, bool first_wins) {
  map.max_load_factor(1.0f);
  map.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (first_wins) {
      // `emplace` leaves an existing entry alone, whereas the assignment below replaces it. For
      // the list "a", "b", "a" the first rule maps "a" to 0 and the second to 2.
      map.emplace(list[i], static_cast<int32_t>(i));
    } else {
      map[list[i]] = static_cast<int32_t>(i);
    }
  }
}
}  // namespace

void read_bpe(const gguf_context* g, std::vector<std::string>& vocab, core_bpe::Vocab& map, core_bpe::Merges& merges,
              bool first_wins, bool merges_first_wins, size_t cap) {
  vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // Cutting comes before indexing, so the map gains no id at or above the cap.
  if (cap != kNoCap && vocab.size() > cap) vocab.resize(cap);
  index_list(vocab, map, first_wins);
  // The second resize fills a short list up to the cap with empty strings. They are added after
  // indexing, so with 3 tokens and a cap of 5 the ids 3 and 4 have an entry in the list but none
  // in the map.
  if (cap != kNoCap) vocab.resize(cap);
  index_list(core_gguf::kv_str_array(g, "tokenizer.ggml.merges"), merges, merges_first_wins);
}

bool Core::read_metadata(const char* path, bool with_merges, const std::function<void(const gguf_context*)>& read) {
  gguf_context_ptr g = core_gguf::open_metadata(path);
  if (!g) return false;
  read(g.get());
  vocab = core_gguf::kv_str_array(g.get(), "tokenizer.ggml.tokens");
  if (with_merges) {
    const std::vector<std::string> list = core_gguf::kv_str_array(g.get(), "tokenizer.ggml.merges");
    // A merge's position in the list is its rank; if a pair is listed twice, the later rank stays.
    for (size_t i = 0; i < list.size(); ++i) merges[list[i]] = static_cast<int32_t>(i);
  }
  return true;
}

void Core::index_vocab(const std::vector<std::pair<int32_t, const char*>>& specials) {
  map.reserve(vocab.size());
  for (size_t i = 0; i < vocab.size(); ++i) map[vocab[i]] = static_cast<int32_t>(i);
  // The specials go in last, so that their texts lead to their ids even where an ordinary entry
  // has the same text.
  overlay_specials(vocab, map, specials);
}

bool Core::load_weights(const char* path) { return core_gguf::load_weights(path, main.get(), tag, wl); }

bool Core::open(const char* family_tag, int32_t threads, bool use_gpu, const char* force_cpu_switch) {
  tag = family_tag;
  n_threads = threads;
  return open_backends(use_gpu, force_cpu_switch);
}

// `read` fills in the settings, `check` then judges them, and the weights are loaded last, so an
// unsuitable file is turned down before the expensive step. `read` and `check` are called without
// a test and must both be set.
bool Core::load(const char* path, bool with_merges, const std::function<void(const gguf_context*)>& read,
                const std::function<bool()>& check, const std::vector<std::pair<int32_t, const char*>>& specials) {
  if (!read_metadata(path, with_merges, read) || !check()) return false;
  index_vocab(specials);
  return load_weights(path);
}

// `tokens` runs after `check`, so it can rely on settings that have passed. The metadata context
// closes on return, so the callbacks must not keep its pointer.
bool Core::read_file(const char* path, const FileSteps& s) {
  const gguf_context_ptr g(core_gguf::open_metadata(path));
  if (g == nullptr) {
    if (s.unreadable) s.unreadable();
    return false;
  }
  if (s.read) s.read(g.get());
  if (s.check && !s.check()) return false;
  if (s.tokens) s.tokens(g.get());
  return true;
}

bool Core::load_file_weights(const char* path, const FileSteps& s) {
  // A family that has its own failure message and no split prefix takes the plain load. In the
  // other cases `load_weights_split` prints the message, and `no_weights` is not called.
  if (s.split_prefix == nullptr && s.no_weights) {
    if (core_gguf::load_weights(path, main.get(), tag, wl)) return true;
    s.no_weights();
    return false;
  }
  return load_weights_split(path, main.get(), cpu.get(), s.split_prefix, s.n_layers != nullptr ? *s.n_layers : 0, tag,
                            wl);
}

// The binder looks names up among the loaded weights, so it is of use after the weights have been
// loaded.
core_frame::Binder Core::binder(void (*missing_line)(const char* tag, const std::string& name)) const {
  return core_frame::Binder{wl.tensors, tag, missing_line};
}

void Core::set_shape(const LlmKeys& k) {
  shape.d_model = static_cast<int32_t>(k.llm_hidden);
  shape.n_heads = static_cast<int32_t>(k.llm_heads);
  shape.n_kv_heads = static_cast<int32_t>(k.llm_kv_heads);
  shape.head_dim = static_cast<int32_t>(k.llm_head_dim);
  shape.max_pos = 0;
  shape.rope_theta = k.rope_theta;
  shape.rms_eps = k.rms_eps;
}

void Core::bind_llm(core_frame::Binder& b, const char* embd_name, const char* norm_name, const char* output_name,
                    uint32_t n, const std::string& prefix, const char* const (&suffixes)[11], const bool* optional,
                    bool output_required) {
  embd = b.req(embd_name);
  final_norm = b.req(norm_name);
  output = output_required ? b.req(output_name) : b.opt(output_name);
  // With tied embeddings the file has no output matrix, and the token embedding then serves as the
  // projection. When the output is required, no such substitution takes place.
  if (output == nullptr && !output_required) output = embd;
  bind_decoder(b, layers, n, prefix, suffixes, optional);
}

// Runs the whole prompt in one pass and returns logits that the caller frees. `failed` names the
// step that went wrong and is `kNone` on success. The cache is reserved for the prompt and the
// answer together: 300 prompt ids and a budget of 200 ask for 500 positions.
float* prefill(Core& core, const core_llm::Model& m, const core_llm::Runner& r, const Prompted& p, int32_t budget,
               const std::function<void(int32_t n, int32_t n_past)>& stepped, int32_t& n_vocab, AnswerStep& failed) {
  failed = AnswerStep::kNone;
  const auto n = static_cast<int32_t>(p.ids.size());
  float* emb = core_llm::embed(m, r, p.ids.data(), n);
  if (emb == nullptr) {
    failed = AnswerStep::kEmbed;
    return nullptr;
  }
  // Audio rows overwrite the placeholder embeddings before the hook runs, so `spliced` sees the
  // prompt as the decoder will get it and can still change it.
  splice_rows(emb, p.slots, p.rows, static_cast<size_t>(m.shape.d_model));
  if (p.spliced) p.spliced(emb, n);
  const bool reserved = p.reserve ? p.reserve(budget + n) : core.kv_reserve(budget + n);
  // A custom `reserve` may report success without having made a cache, so the cache itself is
  // tested as well.
  if (!reserved || core.kv.k == nullptr) {
    std::free(emb);
    failed = AnswerStep::kCache;
    return nullptr;
  }
  // Model and runner are copied, so the options and messages meant for the prompt do not carry
  // over to the single-token steps that follow.
  core_llm::Model first = m;
  if (p.prefill_options != nullptr) first.options = p.prefill_options;
  core_llm::Runner prompt_runner = r;
  if (p.prefill_alloc_failed != nullptr) prompt_runner.alloc_failed = p.prefill_alloc_failed;
  if (p.prefill_compute_failed != nullptr) prompt_runner.compute_failed = p.prefill_compute_failed;
  float* logits = core_llm::step(first, prompt_runner, core.kv, emb, n, 0, &n_vocab);
  std::free(emb);
  if (logits == nullptr) {
    failed = AnswerStep::kPrefill;
    return nullptr;
  }
  if (stepped) stepped(n, 0);
  return logits;
}

// `g` comes by value because the prompt length is filled in here, which `greedy` needs for its
// cache positions. A positive `n_vocab` narrows the choice of ids; otherwise the width reported by
// the prompt pass is used.
std::vector<int32_t> answer(Core& core, const core_llm::Model& m, const core_llm::Runner& r, const Prompted& p,
                            Greedy g, int32_t n_vocab, AnswerStep& failed) {
  int32_t nv = 0;
  float* logits = prefill(core, m, r, p, g.budget, g.stepped, nv, failed);
  if (logits == nullptr) return {};
  g.n_prompt = static_cast<int32_t>(p.ids.size());
  return greedy(m, r, core.kv, logits, n_vocab > 0 ? n_vocab : nv, g);
}

char* transcript(Core& core, const Prompted& p, const Greedy& g, int32_t n_vocab, size_t shown,
                 const char* no_loopfix_switch) {
  AnswerStep failed = AnswerStep::kNone;
  const std::vector<int32_t> ids = answer(core, core.model(), core.runner(), p, g, n_vocab, failed);
  // This covers failures up to the prompt pass. If a later step fails, the ids found so far still
  // become text, and the caller learns of it through `g.broke`.
  if (failed != AnswerStep::kNone) return nullptr;
  std::string text = ids_text(core.vocab, ids);
  if (g.verbosity >= 1) {
    // "%.*s" takes its precision as an int, so the length is limited to the int range as well as
    // to the text and to `shown`.
    const size_t n = std::min<size_t>({shown, text.size(), static_cast<size_t>(std::numeric_limits<int>::max())});
    std::fprintf(stderr, "%s: %zu tokens: \"%.*s\"\n", g.tag, ids.size(), static_cast<int>(n), text.c_str());
  }
  text = loop_fix(text, no_loopfix_switch, g.tag, g.verbosity);
  return c_copy(text);
}

// Any value that does not begin with "0" turns this on, so "yes" counts, whereas `switch_on` asks
// for a leading "1". An empty value is off in both.
bool bench_switch(const char* name, const char* legacy) {
  const char* v = orvikasr_env::get(name, legacy);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool switch_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] == '1';
}

// A null tensor fails without a message from here; callers with optional tensors test for null
// first. The type is checked once the shape has passed.
bool need(ggml_tensor* t, std::initializer_list<int64_t> ne, core_gguf::TensorUse use, const char* tag) {
  if (t == nullptr) return false;
  return core_gguf::check_tensor_shape(t, ne, tag) && core_gguf::check_tensor_type(t, use, tag);
}

// Computes down(silu(gate(x)) * up(x)); the tensors are those whose shapes `check_gated` compares.
ggml_tensor* gated_mlp(ggml_context* g, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, ggml_tensor* x) {
  return ggml_mul_mat(g, down, ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, gate, x)), ggml_mul_mat(g, up, x)));
}

// This order is the contract for the suffix lists given to `bind_decoder`. `i` must be 0 to 10.
// The local table goes away on return, but the address handed back is that of the layer's own
// field.
ggml_tensor** llm_layer_slot(core_llm::Layer& l, int i) {
  ggml_tensor** slots[11] = {&l.attn_norm, &l.q,        &l.k,    &l.v,  &l.out, &l.q_norm,
                             &l.k_norm,    &l.ffn_norm, &l.gate, &l.up, &l.down};
  return slots[i];
}

float* copy_floats_out(ggml_tensor* t, size_t n) {
  // At least one float is requested, because malloc(0) may return null and callers would take that
  // for a failure.
  auto* out = static_cast<float*>(std::malloc(std::max<size_t>(1, n) * sizeof(float)));
  if (out != nullptr) ggml_backend_tensor_get(t, out, 0, n * sizeof(float));
  return out;
}

}  // namespace orvikasr::core_audio_llm
