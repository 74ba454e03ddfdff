// The Kokoro loader: the architecture check, the keys and lists, the token
// map, the backends (with the generator's), the weights and the check of
// the fifteen tensors every file holds, the generator's upsampling
// matrices, the F32 copies swapped into the name map, two schedulers.
#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <cstring>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/kokoro/kokoro_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::kokoro {

// load looks up each of these names in the weight map and reports every absent one before it
// refuses the file, so a single run shows the whole gap.
const char* const kRequired[15] = {"bert.embd.tok.weight",     "bert.embd_proj.weight",
                                   "bert.attn_q.weight",       "bert.attn_q.bias",
                                   "bert.ffn_up.weight",       "bert.pooler.weight",
                                   "bert_proj.weight",         "bert_proj.bias",
                                   "text_enc.embd.weight",     "text_enc.cnn.0.conv.weight",
                                   "text_enc.lstm.weight_ih_l0", "text_enc.lstm.weight_ih_l0_reverse",
                                   "pred.F0_proj.weight",      "pred.N_proj.weight",
                                   "dec.gen.conv_post.weight"};

// An absent key, a value that is no array, an empty array and an element type outside the four
// integer cases all give an empty list, which read_metadata takes as the sign to use its fallback.
std::vector<int32_t> int_list(const gguf_context* g, const char* key) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return {};
  const gguf_type t = gguf_get_arr_type(g, id);
  const size_t n = gguf_get_arr_n(g, id);
  if (n == 0) return {};
  std::vector<int32_t> out(n);
  // gguf_get_arr_data asserts on string arrays, so those get a null pointer here and end in the
  // default case, which never reads it.
  const void* data = (t == GGUF_TYPE_STRING) ? nullptr : gguf_get_arr_data(g, id);
  switch (t) {
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
      // Unsigned elements are copied bit for bit: 0xFFFFFFFF arrives as -1.
      std::memcpy(out.data(), data, n * sizeof(int32_t));
      return out;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
      for (size_t i = 0; i < n; ++i) {
        uint64_t v = 0;
        std::memcpy(&v, static_cast<const uint8_t*>(data) + i * 8, 8);
        // Only the low 32 bits are kept: a 64-bit -1 stays -1, while 4294967306 (2^32 + 10)
        // becomes 10.
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFFu));
      }
      return out;
    default: return {};
  }
}

// Unset, empty, "0" and "false" mean off and anything else means on. The comparison is
// case-sensitive, so "False" and "off" both switch it on.
bool gen_switch(const char* name) {
  const char* v = orvikasr_env::get(name, nullptr);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

namespace {

constexpr const char* kTag = "kokoro";
constexpr size_t kMaxList = 64;
// Graph nodes a weight of the file may take part in (its use, the norms,
// activations and reshapes around it), the fewest a scheduler is made for,
// and the most: the schedulers and the graph tables are sized from the
// tensors the file holds, never for the largest model at once.
constexpr size_t kNodesPerTensor = 64;
constexpr size_t kMinNodes = 8192;
constexpr size_t kNodes = 262144;

// 100 tensors ask for 6400 nodes and are raised to 8192, 688 tensors get 44032, and 5000 tensors
// ask for 320000 and are cut to 262144.
size_t node_budget(size_t n_tensors) { return std::clamp(n_tensors * kNodesPerTensor, kMinNodes, kNodes); }

bool read_metadata(const gguf_context* g, kokoro_context& c) {
  Hparams& h = c.hp;
  using core_frame::range;
  using H = Hparams;
  // The table is built once, on the first call, and ties each key to the member it fills and the
  // range it must lie in. A new integer key needs only a row here and a member in Hparams.
  static const std::vector<core_frame::KeyRow<H>> kKeys = {
      {"kokoro.hidden_dim", &H::hidden_dim, range(1, 8192)},
      {"kokoro.style_dim", &H::style_dim, range(1, 4096)},
      {"kokoro.max_dur", &H::max_dur, range(1, 10000)},
      {"kokoro.n_token", &H::n_token, range(1, 1 << 20)},
      {"kokoro.n_mels", &H::n_mels, range(1, 1024)},
      {"kokoro.n_layer", &H::n_layer, range(1, 64)},
      {"kokoro.text_encoder_kernel_size", &H::text_encoder_kernel_size, range(1, 64)},
      {"kokoro.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"kokoro.vocab_size", &H::vocab_size, range(1, 1 << 20)},
      {"kokoro.plbert.embedding_size", &H::plbert_embedding_size, range(1, 8192)},
      {"kokoro.plbert.hidden_size", &H::plbert_hidden_size, range(1, 8192)},
      {"kokoro.plbert.num_hidden_layers", &H::plbert_num_hidden_layers, range(1, 128)},
      {"kokoro.plbert.num_attention_heads", &H::plbert_num_attention_heads, range(1, 256)},
      {"kokoro.plbert.intermediate_size", &H::plbert_intermediate_size, range(1, 65536)},
      {"kokoro.plbert.max_position_embeddings", &H::plbert_max_position_embeddings, range(1, 65536)},
      {"kokoro.plbert.vocab_size", &H::plbert_vocab_size, range(1, 1 << 20)},
      {"kokoro.istft.init_channel", &H::istft_init_channel, range(1, 4096)},
      {"kokoro.istft.n_fft", &H::istft_n_fft, range(1, 65536)},
      {"kokoro.istft.hop_size", &H::istft_hop_size, range(1, 65536)},
      {"kokoro.istft.resblock_n_dilations", &H::istft_resblock_n_dilations, range(1, 64)}};
  if (!core_frame::read_keys(g, kKeys, h, kTag)) return false;
  struct L {
    const char* key;
    std::vector<int32_t>* list;
    std::vector<int32_t> fallback;
  };
  // A fallback replaces the whole list, never single entries. The dilations are one flat list: 1,
  // 3, 5 repeated for each of the three fallback kernels.
  const L lists[] = {{"kokoro.istft.upsample_rates", &c.upsample_rates, {10, 6}},
                     {"kokoro.istft.upsample_kernel_sizes", &c.upsample_kernels, {20, 12}},
                     {"kokoro.istft.resblock_kernel_sizes", &c.resblock_kernels, {3, 7, 11}},
                     {"kokoro.istft.resblock_dilation_sizes", &c.resblock_dilations, {1, 3, 5, 1, 3, 5, 1, 3, 5}}};
  for (const L& l : lists) {
    *l.list = int_list(g, l.key);
    if (l.list->size() > kMaxList) {
      std::fprintf(stderr, "kokoro: %s holds %zu entries, more than %zu\n", l.key, l.list->size(), kMaxList);
      return false;
    }
    if (l.list->empty()) *l.list = l.fallback;
  }
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // reserve derives its bucket count from the load factor, so the factor is set first; the loop
  // below then inserts without a rehash.
  c.token_ids.max_load_factor(1.0f);
  c.token_ids.reserve(c.tokens.size());
  for (size_t i = 0; i < c.tokens.size(); ++i) {
    // Empty entries get no id but still hold their place, so later indices do not shift. For a
    // repeated string the last index wins: the same token at 3 and 7 maps to 7.
    if (!c.tokens[i].empty()) c.token_ids[c.tokens[i]] = static_cast<int32_t>(i);
  }
  return true;
}

// The generator's upsampling stages take at most istft.init_channel
// channels in and out, with the longest kernel of
// istft.upsample_kernel_sizes: a weight above that holds no stage of this
// model, and its bake (four bytes an element) would be sized by the file's
// claim alone.
bool ups_fit_generator(const kokoro_context& c, const std::vector<const ggml_tensor*>& ups) {
  int64_t longest = 1;
  for (int32_t k : c.upsample_kernels) {
    // This bound also keeps the product below within 64 bits: with istft.init_channel at most
    // 4096, the largest is 4096 * 4096 * 1024 = 2^34.
    if (k < 1 || k > 1024) {
      std::fprintf(stderr, "kokoro: kokoro.istft.upsample_kernel_sizes holds %d, outside [1, 1024]\n", k);
      return false;
    }
    longest = std::max<int64_t>(longest, k);
  }
  const int64_t channels = c.hp.istft_init_channel;
  // With 512 channels and kernels {20, 12} the limit is 512 * 512 * 20 = 5242880 values.
  const int64_t most = channels * channels * longest;
  for (const ggml_tensor* w : ups) {
    // A null entry has no size to compare and passes through to build_slots.
    if (w == nullptr || ggml_nelements(w) <= most) continue;
    std::fprintf(stderr,
                 "kokoro: tensor '%s' holds %lld values, more than the %lld of an upsampling stage of %lld channels "
                 "with kernels up to %lld\n",
                 w->name, static_cast<long long>(ggml_nelements(w)), static_cast<long long>(most),
                 static_cast<long long>(channels), static_cast<long long>(longest));
    return false;
  }
  return true;
}

// The order matters: the metadata gives the limits for the upsampling check, the backends must be
// open before the weights load, and the size of the weight map sets the size of the schedulers. A
// false return can leave the context partly filled.
bool load(kokoro_context& c, const char* path) {
  // This sets the rounding mode of the calling thread and is not undone on return.
  std::fesetround(FE_TONEAREST);
  // The copy ends at the first zero byte or after 32 bytes, so a field without a terminator is
  // read no further.
  if (c.params.language[0] != '\0') c.language.assign(c.params.language, strnlen(c.params.language, 32));
  {
    // The handle lives only in this block, so the metadata is released before the backends open
    // and the weights load.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "kokoro: failed to read GGUF '%s'\n", path);
      return false;
    }
    const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
    if (arch != "kokoro") {
      std::fprintf(stderr, "kokoro: unexpected general.architecture='%s' (want 'kokoro')\n", arch.c_str());
      return false;
    }
    if (!read_metadata(g.get(), c)) return false;
  }
  const Hparams& h = c.hp;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr,
                 "kokoro: arch=kokoro  hidden=%u style=%u max_dur=%u n_token=%u vocab=%zu plbert=%uL/%uH/ff=%u  iSTFT "
                 "n_fft=%u hop=%u sr=%u\n",
                 h.hidden_dim, h.style_dim, h.max_dur, h.n_token, c.tokens.size(), h.plbert_num_hidden_layers,
                 h.plbert_hidden_size, h.plbert_intermediate_size, h.istft_n_fft, h.istft_hop_size, h.sample_rate);
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // The tensor count is not known yet, so the setup carries the upper limit; the two schedulers
  // made below use the count of the loaded file.
  setup.node_budget = static_cast<int32_t>(kNodes);
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  // This pointer is borrowed from the frame. The main backend may itself be the CPU one, so
  // gen_gpu alone does not put the generator on a GPU.
  c.gen_backend = c.params.gen_gpu ? c.frame.main : c.frame.cpu.get();
  if (!c.frame.load(setup, path)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  // A reference, not a copy: the swap further down changes what later lookups by name return.
  auto& m = c.frame.weights.tensors;
  bool all = true;
  for (const char* n : kRequired) {
    if (m.count(n) == 0) {
      std::fprintf(stderr, "kokoro: required tensor missing: %s\n", n);
      all = false;
    }
  }
  if (!all) {
    std::fprintf(stderr, "kokoro: weight sanity check failed for '%s'\n", path);
    return false;
  }
  // These are taken before the swap below, so the bake reads the tensors of the file and not their
  // F32 copies.
  const std::vector<const ggml_tensor*> ups = {core_gguf::try_get(m, "dec.gen.ups.0.weight"),
                                               core_gguf::try_get(m, "dec.gen.ups.1.weight")};
  if (!ups_fit_generator(c, ups)) return false;
  // A bake that fails refuses the file: the generator has no other form of
  // its upsampling.
  if (!c.ups.build_slots(ups, c.frame.main, kTag)) return false;
  const char* fc = orvikasr_env::value("ORVIKASR_KOKORO_FASTCONV");
  // Only a leading '0' turns this off. Unlike in gen_switch, the value "false" leaves it on.
  const bool fast = fc == nullptr || fc[0] != '0';
  std::vector<ggml_tensor*> convs;
  for (const auto& [name, t] : m) {
    // ggml_n_dims ignores trailing dimensions of size 1, so a kernel of shape {3, 512, 1} counts
    // as two-dimensional and is not collected.
    if (t->type == GGML_TYPE_F16 && ggml_n_dims(t) == 3) convs.push_back(t);
  }
  c.fastconv_collected = static_cast<int32_t>(convs.size());
  c.shadow.build(c.frame.main, convs, fast);
  if (fast) {
    // Only the mapped pointers change, not the keys, so the loop may write while it iterates. A
    // tensor without a copy keeps its F16 form, and fastconv_swapped counts the names that really
    // changed.
    for (auto& [name, t] : m) {
      auto it = c.shadow.map.find(t);
      if (it != c.shadow.map.end()) {
        t = it->second;
        ++c.fastconv_swapped;
      }
    }
  }
  if (orvikasr_env::value("ORVIKASR_KOKORO_FASTCONV_DEBUG") != nullptr) {
    std::fprintf(stderr, "kokoro: FASTCONV %s: %zu F16 3D conv kernels, %d baked+swapped\n", fast ? "ON" : "OFF",
                 convs.size(), c.fastconv_swapped);
  }
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  // A ggml scheduler wants the CPU backend last in its list. When the main backend is the CPU one,
  // the count of 1 keeps it from being listed twice.
  const int n = c.frame.main == c.frame.cpu.get() ? 1 : 2;
  const size_t nodes = node_budget(m.size());
  c.frame.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, nodes, kTag));
  if (!c.frame.sched) {
    std::fprintf(stderr, "kokoro: failed to allocate main scheduler\n");
    return false;
  }
  // The generator gets a scheduler of its own, with the same backends and size, so its graph
  // allocations stay apart from those of the main one.
  c.gen_sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, nodes, kTag));
  if (!c.gen_sched) {
    std::fprintf(stderr, "kokoro: failed to allocate generator scheduler\n");
    return false;
  }
  // Room for the headers of that many tensors and one graph of as many nodes without gradients.
  // Tensor data is not counted, and a graph beyond the node budget would not fit.
  c.frame.compute_meta.assign(ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), 0);
  if (c.params.verbosity > 0) {
    const char* label = "CPU (Metal-hang workaround)";
    if (c.gen_backend != c.frame.cpu.get()) {
      // The switches are read again only to word the log line; the backend was chosen above from
      // gen_gpu. The last label covers a caller who set gen_gpu directly while both switches are
      // off.
      label = gen_switch("ORVIKASR_KOKORO_GEN_GPU")            ? "GPU (KOKORO_GEN_GPU)"
              : gen_switch("ORVIKASR_KOKORO_GEN_FORCE_METAL") ? "GPU (KOKORO_GEN_FORCE_METAL)"
                                                               : "GPU (KOKORO_GEN_FORCE_METAL or KOKORO_GEN_GPU)";
    }
    std::fprintf(stderr, "kokoro: loaded %zu tensors from '%s'  gen=%s\n", m.size(), path, label);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::kokoro

extern "C" {

kokoro_context_params kokoro_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<kokoro_context_params>(true);
  p.flash_attn = true;
  p.param_f32_0 = 1.0f;
  // The environment is consulted here and not in load, so a caller can still override gen_gpu in
  // the returned parameters before opening the file.
  p.gen_gpu = orvikasr::kokoro::gen_switch("ORVIKASR_KOKORO_GEN_FORCE_METAL") ||
              orvikasr::kokoro::gen_switch("ORVIKASR_KOKORO_GEN_GPU");
  // Six bytes: the five characters and the terminating zero.
  std::memcpy(p.language, "en-us", 6);
  return p;
}

// The caller owns the returned context and releases it with kokoro_free.
kokoro_context* kokoro_init_from_file(const char* path, kokoro_context_params params) {
  if (path == nullptr) {
    std::fprintf(stderr, "kokoro: null model path\n");
    return nullptr;
  }
  return orvikasr::core_frame::init_with_params(path, "kokoro", params, orvikasr::kokoro::load, kokoro_free);
}

void kokoro_set_n_threads(kokoro_context* ctx, int32_t n) {
  if (ctx == nullptr || n < 1) return;
  ctx->frame.set_threads(n);
}

// Null is accepted, so the result of a failed init can be passed without a check.
void kokoro_free(kokoro_context* ctx) {
  if (ctx == nullptr) return;
  // The swapped name map points at the copies: empty it before they go.
  ctx->frame.weights.tensors.clear();
  delete ctx;
}

}  // extern "C"
