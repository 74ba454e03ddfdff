// The recogniser's model file: header, mel filterbank, vocabulary with its
// special tokens, weight placement on the candidate buffer types and the
// tensor records. Every length read from the file is bounded by the bytes
// left; a short read or a failed buffer allocation fails the load.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/files/gguf_loader.h"
#include "core/files/joined_weights.h"
#include "core/kernels/gemm.h"
#include "core/runtime/gpu_pref.h"
#include "families/whisper/whisper_impl.h"
#include "ggml-cpu.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

// The file is read front to back in one pass: magic, header, mel filterbank, vocabulary, then
// tensor records up to the end. create_tensors must run between the vocabulary and the records,
// because read_tensor_records writes into storage it finds by name in model.tensors. Placement
// goes through one ordered list of buffer types, from which select_weight_buft takes the first
// that suits a weight. Joined projections are built last, since they copy loaded weights. A
// failure returns false or throws, and whisper_init_with_params_no_state turns both into a null
// context.
constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kMaxTokenBytes = 1 << 16;
constexpr int32_t kMaxNameBytes = 1024;
constexpr int32_t kMaxDim = 1 << 22;
const char* const kTag = "whisper_model_load";

// ggml's own conversion aborts on values it does not know; a file's value is
// outside input, so it is mapped here and an unknown value refused.
ggml_type weight_type_of(int32_t ftype) {
  switch (ftype) {
    case GGML_FTYPE_ALL_F32:
      return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16:
      return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16:
      return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0:
      return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1:
      return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0:
      return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1:
      return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0:
      return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K:
      return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K:
      return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K:
      return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K:
      return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K:
      return GGML_TYPE_Q6_K;
    default:
      // GGML_TYPE_COUNT is no real type, so it serves as the refusal that model_load tests for.
      return GGML_TYPE_COUNT;
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_gpu(ggml_backend_dev_t dev) {
  const auto t = ggml_backend_dev_type(dev);
  return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

// Asks a device whether it can run op on weight w from a buffer of type buft, by building the
// operation without data. The second operand is F32 with probe_ne1 columns for a product, or eight
// I32 row ids for a row lookup.
bool op_supported(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft, ggml_tensor* w, ggml_op op,
                  int64_t probe_ne1) {
  ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
  const ggml_context_ptr owner(ggml_init(p));
  ggml_context* c = owner.get();
  if (c == nullptr) throw std::runtime_error("failed to create ggml context");
  ggml_tensor* probe = nullptr;
  if (op == GGML_OP_MUL_MAT) {
    ggml_tensor* b = ggml_new_tensor_4d(c, GGML_TYPE_F32, w->ne[0], probe_ne1, w->ne[2], w->ne[3]);
    probe = ggml_mul_mat(c, w, b);
  } else {
    ggml_tensor* b = ggml_new_tensor_1d(c, GGML_TYPE_I32, 8);
    probe = ggml_get_rows(c, w, b);
  }
  GGML_ASSERT(w->buffer == nullptr);
  // An empty buffer of the candidate type, lent to the tensor for the query.
  const ggml_backend_buffer_ptr probe_buffer(ggml_backend_buft_alloc_buffer(buft, 0));
  w->buffer = probe_buffer.get();
  const bool ok = ggml_backend_dev_supports_op(dev, probe);
  // w outlives this call and probe_buffer does not, so the borrowed pointer is taken back before
  // the buffer is freed. This also lets the next candidate pass the assertion above.
  w->buffer = nullptr;
  return ok;
}

}  // namespace

// Both sides are lowercased and the preference needs only to be a prefix of the device name, so
// "vulk" matches Vulkan0. An empty preference accepts every device.
bool gpu_backend_name_matches(const std::string& device_name, const std::string& preferred) {
  if (preferred.empty()) return true;
  std::string pref = lower(preferred);
  // Here the roles are swapped: a preference that is itself a prefix of "cpu", such as "c" or
  // "cp", turns down every GPU. "cu" is no such prefix and can still match CUDA0.
  if (std::string("cpu").rfind(pref, 0) == 0) return false;
  if (std::string("metal").rfind(pref, 0) == 0) pref = "mtl";
  return lower(device_name).rfind(pref, 0) == 0;
}

// The order of the list is the order of preference: the chosen GPU, the CPU's repacking type, then
// the plain CPU type. With no matching GPU it holds CPU entries only, and with no CPU device
// either it is empty.
BuftList weight_buffer_types(const whisper_context_params& params) {
  BuftList list;
  if (params.use_gpu) {
    const std::string pref = orvikasr_gpu_pref::get();
    int cnt = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      if (!is_gpu(dev) || !gpu_backend_name_matches(ggml_backend_dev_name(dev), pref)) continue;
      // gpu_device counts only the GPUs whose name matches the preference. With devices CUDA0,
      // Vulkan0 and Vulkan1, preference "vulkan" and gpu_device 1, the result is Vulkan1. An index
      // past the last match, or a negative one, adds no GPU.
      if (cnt++ == params.gpu_device) {
        ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
        if (buft != nullptr) list.emplace_back(dev, buft);
        break;
      }
    }
  }
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu != nullptr) {
    // The repacking type alone of the CPU's extra types: a matrix-tile
    // buffer's weights are no host memory, and the engine's decoding nodes
    // and busy pass read plain host weights.
    if (ggml_backend_buffer_type_t repack = core_gguf::repack_buft()) list.emplace_back(cpu, repack);
    list.emplace_back(cpu, ggml_backend_cpu_buffer_type());
  }
  return list;
}

ggml_backend_buffer_type_t select_weight_buft(const BuftList& list, ggml_tensor* w, ggml_op op, int64_t probe_ne1) {
  GGML_ASSERT(!list.empty());
  // The products over the encoder's positions (the encoder's own and the
  // cross-attention keys and values) read float weights through core_gemm's
  // tiles, faster than the kernels of the CPU's extra buffers, and the
  // tiles need the plain CPU buffer.
  const std::string name = ggml_get_name(w);
  const bool float_type = w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16;
  const bool over_positions = name.rfind("encoder.", 0) == 0 || name.find("cross_attn.key.") != std::string::npos ||
                              name.find("cross_attn.value.") != std::string::npos;
  for (const auto& [dev, buft] : list) {
    // A GPU or the plain CPU type is taken without a support query. As the GPU stands first in the
    // list, it receives every weight when there is one; the query is left for the repacking type.
    if (is_gpu(dev) || buft == ggml_backend_cpu_buffer_type()) return buft;
    // Passing over the repacking type lets such a weight fall through to the plain CPU entry
    // behind it. A quantized encoder weight fails float_type and is still offered to the repacking
    // type.
    if (float_type && over_positions && op == GGML_OP_MUL_MAT) continue;
    // Weights read by other operations, such as the biases and norms marked ADD or MUL, pass over
    // the repacking type as well and end in plain CPU memory.
    if ((op == GGML_OP_MUL_MAT || op == GGML_OP_GET_ROWS) && op_supported(dev, buft, w, op, probe_ne1)) return buft;
  }
  throw std::runtime_error(std::string("failed to find a compatible buffer type for tensor ") + ggml_get_name(w));
}

namespace {

constexpr int32_t kWidestJoined = 768;  // the widest model whose projections are joined (small's)

void forget_joined(Model& model) {
  // The layers and the model only point into joined_ctx, so the pointers are cleared before the
  // tensors they name are freed. Null stands for "not joined".
  for (EncoderLayer& l : model.layers_encoder) l.qkv_w = l.qkv_b = nullptr;
  model.cross_k_all = model.cross_v_all = model.cross_v_all_b = nullptr;
  model.joined_buf.reset();
  model.joined_ctx.reset();
}

}  // namespace

// Pointers go before what they point to: the name map first, then the joined copies, then the
// weight buffers, and at the end the contexts with the tensor descriptors.
void model_release(Model& model) {
  model.tensors.clear();
  forget_joined(model);
  model.buffers.clear();
  model.ctxs.clear();
}

// Joins the query, key and value weights of each encoder layer, and the cross-attention keys and
// values across the decoder layers. It is all or nothing: the pointers are set only at the end, so
// each early return leaves them null and the separate weights in place.
void join_encoder_projections(Model& model) {
  forget_joined(model);
  // The joined weights are a second copy of the parts: they pay where the
  // parts are narrow (a product of 512 or 768 columns leaves the kernels'
  // tiles short), while a wide model's products fill the tiles already and
  // its copy would take hundreds of MB.
  if (model.layers_encoder.empty() || model.layers_decoder.empty() || model.hparams.n_audio_state > kWidestJoined ||
      model.hparams.n_text_state > kWidestJoined) {
    return;
  }
  std::vector<core_joined::Group> groups;
  auto host = [](const ggml_tensor* w) { return core_gemm::plain_host_weight(w); };
  for (const EncoderLayer& l : model.layers_encoder) {
    if (!host(l.q_w) || !host(l.k_w) || !host(l.v_w)) return;
    // Biases stand in the same order as the weights. The key projection has none, so nullptr holds
    // its place and keeps the value bias third.
    groups.push_back({{l.q_w, l.k_w, l.v_w}, {l.q_b, nullptr, l.v_b}});
  }
  core_joined::Group keys, values;
  for (const DecoderLayer& l : model.layers_decoder) {
    if (!host(l.cross_k_w) || !host(l.cross_v_w)) return;
    keys.parts.push_back(l.cross_k_w);
    values.parts.push_back(l.cross_v_w);
    values.biases.push_back(l.cross_v_b);
  }
  groups.push_back(keys);
  groups.push_back(values);
  std::vector<core_joined::Joined> joined;
  const ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(model.layers_encoder[0].q_w->buffer);
  if (!core_joined::join(groups, buft, model.joined_ctx, model.joined_buf, joined)) return;
  // The results are read in the order the groups were pushed: one per encoder layer, then the
  // keys, then the values. With 6 encoder layers, joined[0] to joined[5] belong to the layers,
  // joined[6] is the keys and joined[7] the values.
  const size_t n = model.layers_encoder.size();
  for (size_t i = 0; i < n; ++i) {
    model.layers_encoder[i].qkv_w = joined[i].weight;
    model.layers_encoder[i].qkv_b = joined[i].bias;
  }
  model.cross_k_all = joined[n].weight;
  model.cross_v_all = joined[n + 1].weight;
  model.cross_v_all_b = joined[n + 1].bias;
}

namespace {

// Creates the tensors of the model in one context per chosen buffer type.
class TensorMaker {
 public:
  // scratch_ holds one descriptor per tensor, so that select_weight_buft has a ggml_tensor to test
  // before the tensor's final context is known. n_tensors is a hard capacity: a tensor beyond it
  // has no room in the context.
  TensorMaker(whisper_context& wctx, size_t n_tensors)
      : model_(wctx.model), list_(weight_buffer_types(wctx.params)), n_tensors_(n_tensors) {
    ggml_init_params p = {n_tensors * ggml_tensor_overhead(), nullptr, true};
    scratch_.reset(ggml_init(p));
    if (scratch_ == nullptr) throw std::runtime_error("failed to create ggml context");
  }

  const BuftList& list() const { return list_; }
  const std::map<ggml_backend_buffer_type_t, ggml_context*>& contexts() const { return by_buft_; }

  // Declares one tensor and registers it by name. No storage is set aside yet, as create_tensors
  // allocates a whole context at a time. op names an operation that reads the weight and affects
  // only where it is placed. ne holds one to three extents, innermost first.
  ggml_tensor* make(const std::string& name, ggml_type type, std::initializer_list<int64_t> ne, ggml_op op) {
    ggml_tensor* desc = nullptr;
    const int64_t* d = ne.begin();
    switch (ne.size()) {
      case 1:
        desc = ggml_new_tensor_1d(scratch_.get(), type, d[0]);
        break;
      case 2:
        desc = ggml_new_tensor_2d(scratch_.get(), type, d[0], d[1]);
        break;
      default:
        desc = ggml_new_tensor_3d(scratch_.get(), type, d[0], d[1], d[2]);
        break;
    }
    ggml_set_name(desc, name.c_str());
    ggml_backend_buffer_type_t buft = select_weight_buft(list_, desc, op, model_.hparams.n_audio_ctx);
    // This is a reference into the map: for the first tensor of a buffer type it is null, and the
    // assignment below stores the new context for the later ones.
    ggml_context*& c = by_buft_[buft];
    if (c == nullptr) {
      // The split over buffer types is not known in advance, so each context has room for all the
      // tensors. It holds descriptors only, so the spare room costs little.
      ggml_init_params p = {n_tensors_ * ggml_tensor_overhead(), nullptr, true};
      ggml_context_ptr owned(ggml_init(p));
      if (owned == nullptr) throw std::runtime_error("failed to create ggml context");
      c = owned.get();
      model_.ctxs.push_back(std::move(owned));
    }
    // ggml_dup_tensor copies type and shape but not the name, so the name is set again.
    ggml_tensor* t = ggml_dup_tensor(c, desc);
    ggml_set_name(t, name.c_str());
    model_.tensors[name] = t;
    return t;
  }

 private:
  Model& model_;
  BuftList list_;
  size_t n_tensors_;
  ggml_context_ptr scratch_;  // descriptors for the placement queries
  // The weight context of each buffer type; the model owns them.
  std::map<ggml_backend_buffer_type_t, ggml_context*> by_buft_;
};

std::string layer_name(const char* pattern, int il) {
  std::string s = pattern;
  const size_t at = s.find("%d");
  if (at != std::string::npos) s.replace(at, 2, std::to_string(il));
  return s;
}

// The tensors an encoder and a decoder block share: the feed-forward and the
// self-attention of "<side>.blocks.<il>.", `w` wide.
template <typename Layer>
void make_block(TensorMaker& mk, Layer& l, const char* side, int il, int64_t w, ggml_type W) {
  const std::string p = std::string(side) + ".blocks." + std::to_string(il) + ".";
  auto n = [&p](const char* s) { return p + s; };
  const ggml_type F = GGML_TYPE_F32;
  l.mlp_ln_w = mk.make(n("mlp_ln.weight"), F, {w}, GGML_OP_MUL);
  l.mlp_ln_b = mk.make(n("mlp_ln.bias"), F, {w}, GGML_OP_ADD);
  l.mlp0_w = mk.make(n("mlp.0.weight"), W, {w, 4 * w}, GGML_OP_MUL_MAT);
  l.mlp0_b = mk.make(n("mlp.0.bias"), F, {4 * w}, GGML_OP_ADD);
  l.mlp2_w = mk.make(n("mlp.2.weight"), W, {4 * w, w}, GGML_OP_MUL_MAT);
  l.mlp2_b = mk.make(n("mlp.2.bias"), F, {w}, GGML_OP_ADD);
  l.attn_ln_w = mk.make(n("attn_ln.weight"), F, {w}, GGML_OP_MUL);
  l.attn_ln_b = mk.make(n("attn_ln.bias"), F, {w}, GGML_OP_ADD);
  l.q_w = mk.make(n("attn.query.weight"), W, {w, w}, GGML_OP_MUL_MAT);
  l.q_b = mk.make(n("attn.query.bias"), F, {w}, GGML_OP_ADD);
  // The key projection has no bias, which makes 15 tensors per block, the figure create_tensors
  // counts with.
  l.k_w = mk.make(n("attn.key.weight"), W, {w, w}, GGML_OP_MUL_MAT);
  l.v_w = mk.make(n("attn.value.weight"), W, {w, w}, GGML_OP_MUL_MAT);
  l.v_b = mk.make(n("attn.value.bias"), F, {w}, GGML_OP_ADD);
  l.attn_out_w = mk.make(n("attn.out.weight"), W, {w, w}, GGML_OP_MUL_MAT);
  l.attn_out_b = mk.make(n("attn.out.bias"), F, {w}, GGML_OP_ADD);
}

bool create_tensors(whisper_context& wctx) {
  Model& model = wctx.model;
  const Dims& hp = model.hparams;
  const ggml_type W = wctx.wtype;
  // The convolution kernels are F16 for every weight type except F32, so a quantized model still
  // has F16 kernels.
  const ggml_type C = W == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type F = GGML_TYPE_F32;
  // A decoder layer has 24 tensors, the 15 of make_block and 9 for cross-attention; an encoder
  // layer has 15. The 25 covers the 11 tensors outside the layers and leaves spare room: with 6
  // layers on each side the capacity is 259 for 245 tensors. A tensor added to a layer must be
  // added to this count.
  const size_t n_tensors = 24 * static_cast<size_t>(hp.n_text_layer) + 15 * static_cast<size_t>(hp.n_audio_layer) + 25;
  TensorMaker mk(wctx, n_tensors);
  // This stands before the first make call, because select_weight_buft aborts on an empty list. A
  // GPU alone is not accepted either.
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
    log(kError,
        "%s: no CPU ggml backend is registered — cannot place model weights. If this is a packaged "
        "(dynamic-backend) build, the shipped libggml-cpu modules may all require CPU features this host lacks; "
        "use the orvikasr-*-cpu-legacy artifact or build from source on this machine.\n",
        kTag);
    return false;
  }
  const int64_t as = hp.n_audio_state, ts = hp.n_text_state;
  model.e_pe = mk.make("encoder.positional_embedding", F, {as, hp.n_audio_ctx}, GGML_OP_ADD);
  model.e_conv1_w = mk.make("encoder.conv1.weight", C, {3, hp.n_mels, as}, GGML_OP_IM2COL);
  model.e_conv1_b = mk.make("encoder.conv1.bias", F, {1, as}, GGML_OP_ADD);
  model.e_conv2_w = mk.make("encoder.conv2.weight", C, {3, as, as}, GGML_OP_IM2COL);
  model.e_conv2_b = mk.make("encoder.conv2.bias", F, {1, as}, GGML_OP_ADD);
  model.e_ln_w = mk.make("encoder.ln_post.weight", F, {as}, GGML_OP_MUL);
  model.e_ln_b = mk.make("encoder.ln_post.bias", F, {as}, GGML_OP_ADD);
  model.layers_encoder.resize(static_cast<size_t>(hp.n_audio_layer));
  for (int il = 0; il < hp.n_audio_layer; ++il) {
    make_block(mk, model.layers_encoder[static_cast<size_t>(il)], "encoder", il, as, W);
  }
  model.d_pe = mk.make("decoder.positional_embedding", F, {ts, hp.n_text_ctx}, GGML_OP_GET_ROWS);
  model.d_te = mk.make("decoder.token_embedding.weight", W, {ts, hp.n_vocab}, GGML_OP_GET_ROWS);
  model.d_ln_w = mk.make("decoder.ln.weight", F, {ts}, GGML_OP_MUL);
  model.d_ln_b = mk.make("decoder.ln.bias", F, {ts}, GGML_OP_ADD);
  model.layers_decoder.resize(static_cast<size_t>(hp.n_text_layer));
  for (int il = 0; il < hp.n_text_layer; ++il) {
    DecoderLayer& l = model.layers_decoder[static_cast<size_t>(il)];
    auto n = [il](const char* p) { return layer_name(p, il); };
    make_block(mk, l, "decoder", il, ts, W);
    l.cross_ln_w = mk.make(n("decoder.blocks.%d.cross_attn_ln.weight"), F, {ts}, GGML_OP_MUL);
    l.cross_ln_b = mk.make(n("decoder.blocks.%d.cross_attn_ln.bias"), F, {ts}, GGML_OP_ADD);
    l.cross_q_w = mk.make(n("decoder.blocks.%d.cross_attn.query.weight"), W, {ts, ts}, GGML_OP_MUL_MAT);
    l.cross_q_b = mk.make(n("decoder.blocks.%d.cross_attn.query.bias"), F, {ts}, GGML_OP_ADD);
    l.cross_k_w = mk.make(n("decoder.blocks.%d.cross_attn.key.weight"), W, {ts, ts}, GGML_OP_MUL_MAT);
    l.cross_v_w = mk.make(n("decoder.blocks.%d.cross_attn.value.weight"), W, {ts, ts}, GGML_OP_MUL_MAT);
    l.cross_v_b = mk.make(n("decoder.blocks.%d.cross_attn.value.bias"), F, {ts}, GGML_OP_ADD);
    l.cross_out_w = mk.make(n("decoder.blocks.%d.cross_attn.out.weight"), W, {ts, ts}, GGML_OP_MUL_MAT);
    l.cross_out_b = mk.make(n("decoder.blocks.%d.cross_attn.out.bias"), F, {ts}, GGML_OP_ADD);
  }
  // One buffer per buffer type; a buffer that cannot be allocated fails the
  // load (its tensors would have no storage).
  for (const auto& [buft, c] : mk.contexts()) {
    // This call gives the tensors of one context their storage, which read_tensor_records then
    // fills. If a later buffer fails, the earlier ones already belong to the model and are freed
    // with it.
    ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors_from_buft(c, buft));
    if (buf == nullptr) {
      log(kError, "%s: failed to allocate the %s weight buffer\n", kTag, ggml_backend_buft_name(buft));
      return false;
    }
    log(kInfo, "%s: %12s total size = %8.2f MB\n", kTag, ggml_backend_buffer_name(buf.get()),
        ggml_backend_buffer_get_size(buf.get()) / 1e6);
    model.buffers.push_back(std::move(buf));
  }
  return true;
}

// The vocabulary's special tokens, speaker-turn tokens and synthetic texts.
void set_special_tokens(Vocab& vocab, int32_t n_file_tokens) {
  auto find = [&vocab](const std::string& s) -> int32_t {
    const auto it = vocab.token_to_id.find(s);
    return it == vocab.token_to_id.end() ? -1 : it->second;
  };
  const int32_t eot = find("<|endoftext|>"), sot = find("<|startoftranscript|>"), beg = find("<|0.00|>");
  if (eot < 0 || sot < 0 || beg < 0) {
    // Size alone decides here. 51864 is not multilingual; 51865 is, with 51865 - 1 - 51765 = 99
    // languages, and 51866 has 100.
    vocab.multilingual = vocab.n_vocab > 51864;
    vocab.n_languages = std::max(0, vocab.n_vocab - (vocab.multilingual ? 1 : 0) - 51765);
    if (vocab.multilingual) {
      // The ids already in vocab move up: the first two by one, the others by one plus the number
      // of languages beyond 99. 51865 gives d = 1 and 51866 gives d = 2.
      const int32_t d = vocab.n_languages - 98;
      vocab.token_eot++;
      vocab.token_sot++;
      vocab.token_translate += d;
      vocab.token_transcribe += d;
      vocab.token_solm += d;
      vocab.token_prev += d;
      vocab.token_nosp += d;
      vocab.token_not += d;
      vocab.token_beg += d;
    }
  } else {
    vocab.token_eot = eot;
    vocab.token_sot = sot;
    vocab.token_beg = beg;
    auto take = [&find](const char* s, int32_t& slot) {
      const int32_t id = find(s);
      if (id >= 0) slot = id;
    };
    take("<|translate|>", vocab.token_translate);
    take("<|transcribe|>", vocab.token_transcribe);
    take("<|startoflm|>", vocab.token_solm);
    take("<|startofprev|>", vocab.token_prev);
    take("<|notimestamps|>", vocab.token_not);
    const int32_t nosp = find("<|nospeech|>");
    if (nosp >= 0) {
      vocab.token_nosp = nosp;
    } else {
      take("<|nocaptions|>", vocab.token_nosp);
    }
    const int32_t first = find("<|speaker1|>");
    if (first >= 0) {
      // Counts the speaker tokens that follow with consecutive ids, stopping at the first gap. If
      // speaker1 has id 51866 and speaker2 has 51867 with no third, n is 2. The run is used only
      // if it lies above token_beg, the token of time 0.00.
      int32_t n = 1;
      while (find("<|speaker" + std::to_string(n + 1) + "|>") == first + n) ++n;
      if (first > vocab.token_beg) {
        vocab.tiron_first_speaker_token = first;
        vocab.tiron_speaker_count = n;
        vocab.tiron_available = true;
        log(kInfo, "%s: Tiron speaker tokens = %d (first id %d)\n", kTag, n, first);
      }
    }
    // The language tokens lie between the start token and the translate token, so ids 50258 and
    // 50358 give 99. In any other order the count is left as it was.
    if (vocab.token_sot < vocab.token_translate) {
      vocab.n_languages = vocab.token_translate - vocab.token_sot - 1;
    }
    // A gap between the two ids is no proof of languages, so multilingual also asks for at least
    // one known language code and a transcribe token.
    bool any_code = false;
    for (const auto& kv : language_table()) {
      if (find("<|" + kv.first + "|>") >= 0) {
        any_code = true;
        break;
      }
    }
    vocab.multilingual = vocab.n_languages >= 1 && any_code && find("<|transcribe|>") >= 0;
  }
  if (n_file_tokens < vocab.n_vocab) {
    log(kInfo, "%s: adding %d extra tokens\n", kTag, vocab.n_vocab - n_file_tokens);
    // Ids from n_file_tokens up to n_vocab have no text in the file. The test for timestamps comes
    // first: token_beg + 50 becomes [_TT_50], while token_beg itself becomes [_BEG_] further down.
    for (int32_t i = n_file_tokens; i < vocab.n_vocab; ++i) {
      std::string word;
      if (i > vocab.token_beg) {
        word = "[_TT_" + std::to_string(i - vocab.token_beg) + "]";
      } else if (i == vocab.token_eot) {
        word = "[_EOT_]";
      } else if (i == vocab.token_sot) {
        word = "[_SOT_]";
      } else if (i == vocab.token_translate) {
        word = "[_TRANSLATE_]";
      } else if (i == vocab.token_transcribe) {
        word = "[_TRANSCRIBE_]";
      } else if (i == vocab.token_solm) {
        word = "[_SOLM_]";
      } else if (i == vocab.token_prev) {
        word = "[_PREV_]";
      } else if (i == vocab.token_nosp) {
        word = "[_NOSP_]";
      } else if (i == vocab.token_not) {
        word = "[_NOT_]";
      } else if (i == vocab.token_beg) {
        word = "[_BEG_]";
      } else if (i > vocab.token_sot && i <= vocab.token_sot + vocab.n_languages) {
        const char* code = nullptr;
        // Ids in the language table count from 0 and the first language slot follows token_sot
        // directly, so token_sot + 1 looks up id 0.
        for (const auto& kv : language_table()) {
          if (kv.second.id == i - vocab.token_sot - 1) code = kv.first.c_str();
        }
        // A language slot past the table gets the generic text.
        word = code != nullptr ? "[_LANG_" + std::string(code) + "]" : "[_extra_token_" + std::to_string(i) + "]";
      } else {
        word = "[_extra_token_" + std::to_string(i) + "]";
      }
      vocab.token_to_id[word] = i;
      vocab.id_to_token[i] = word;
    }
  }
}

}  // namespace

// Each record is the dimension count, name length, type, extents, name and then the raw data, with
// no padding skipped. Records may come in any order, as the name finds the tensor. n_loaded is
// added to and not reset, so the caller must pass it in as zero.
bool read_tensor_records(whisper_model_reader* loader, const std::map<std::string, ggml_tensor*>& tensors,
                         const char* tag, int& n_loaded) {
  std::vector<uint8_t> staging;
  size_t total = 0;
  for (;;) {
    int32_t n_dims = 0;
    const size_t got = loader->read(loader->context, &n_dims, sizeof n_dims);
    // The end of the file is accepted only here, between records. A read that stops inside the
    // four bytes of n_dims is a truncated record.
    if (got == 0 && loader->eof(loader->context)) break;
    int32_t name_len = 0, ttype = 0;
    if (got != sizeof n_dims || !read_value(loader, name_len) || !read_value(loader, ttype)) {
      log(kError, "%s: truncated tensor record\n", tag);
      return false;
    }
    if (n_dims < 0 || n_dims > 4) {
      log(kError, "%s: tensor has invalid n_dims = %d\n", tag, n_dims);
      return false;
    }
    // Extents the record does not give count as 1, which matches how ggml fills the unused
    // dimensions of its tensors.
    int32_t ne[4] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
      if (!read_value(loader, ne[i])) {
        log(kError, "%s: truncated tensor record\n", tag);
        return false;
      }
      if (ne[i] < 0) {
        log(kError, "%s: tensor has a negative extent %d\n", tag, ne[i]);
        return false;
      }
    }
    if (!length_ok(loader, name_len, kMaxNameBytes)) {
      log(kError, "%s: tensor name length %d is out of range\n", tag, name_len);
      return false;
    }
    std::string name(static_cast<size_t>(name_len), '\0');
    if (!read_exact(loader, name.data(), name.size())) {
      log(kError, "%s: truncated tensor record\n", tag);
      return false;
    }
    const auto it = tensors.find(name);
    if (it == tensors.end()) {
      log(kError, "%s: unknown tensor '%s' in model file\n", tag, name.c_str());
      return false;
    }
    ggml_tensor* t = it->second;
    const int64_t nelements = static_cast<int64_t>(ne[0]) * ne[1] * ne[2] * ne[3];
    if (ggml_nelements(t) != nelements) {
      log(kError, "%s: tensor '%s' has wrong size in model file\n", tag, name.c_str());
      log(kError, "%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", tag, ne[0], ne[1], ne[2],
          static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]));
      return false;
    }
    // Equal element counts can hide swapped extents: 384 x 1536 and 1536 x 384 both hold 589824
    // values. So the first three extents are compared one by one.
    if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2]) {
      log(kError, "%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n", tag,
          name.c_str(), static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]), ne[0],
          ne[1], ne[2]);
      return false;
    }
    // ggml keeps the numbers of retired types with a size of 0, so the range test alone is not
    // enough.
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_type_size(static_cast<ggml_type>(ttype)) == 0) {
      log(kError, "%s: tensor '%s' has an unknown type %d\n", tag, name.c_str(), ttype);
      return false;
    }
    const size_t bpe = ggml_type_size(static_cast<ggml_type>(ttype));
    // ggml counts size per block: Q8_0 takes 34 bytes for 32 values, so 384 values need 384 * 34 /
    // 32 = 408 bytes. An F32 record for an F16 tensor comes out at twice the tensor's size and is
    // refused.
    const size_t expected = static_cast<size_t>(nelements) * bpe / static_cast<size_t>(ggml_blck_size(t->type));
    if (expected != ggml_nbytes(t)) {
      log(kError, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", tag, name.c_str(),
          ggml_nbytes(t), expected);
      return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    bool ok = false;
    // Host memory takes the bytes straight from the reader. Other buffers, such as a GPU's, are
    // filled through ggml from staging, which lives across records so that its memory can be
    // reused.
    if (ggml_backend_buffer_is_host(t->buffer)) {
      ok = read_exact(loader, t->data, nbytes);
    } else {
      staging.resize(nbytes);
      ok = read_exact(loader, staging.data(), nbytes);
      if (ok) ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    if (!ok) {
      log(kError, "%s: tensor '%s' is truncated in model file\n", tag, name.c_str());
      return false;
    }
    total += nbytes;
    n_loaded++;
  }
  log(kInfo, "%s: model size    = %7.2f MB\n", tag, total / 1e6);
  // A file with no records at all passes with a warning; once one tensor is loaded, the count must
  // equal the number of tensors created.
  if (n_loaded == 0) {
    log(kWarn, "%s: WARN no tensors loaded from model file - assuming empty model for testing\n", tag);
  } else if (n_loaded != static_cast<int>(tensors.size())) {
    log(kError, "%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", tag, tensors.size(),
        n_loaded);
    return false;
  }
  return true;
}

bool model_load(whisper_model_reader* loader, whisper_context& wctx) {
  log(kInfo, "%s: loading model\n", kTag);
  const int64_t t_start = ggml_time_us();
  Model& model = wctx.model;
  Vocab& vocab = wctx.vocab;
  uint32_t magic = 0;
  if (!read_value(loader, magic) || magic != kMagic) {
    log(kError, "%s: invalid model data (bad magic)\n", kTag);
    return false;
  }
  Dims& hp = model.hparams;
  // The order is that of the fields in the file, and kFieldNames follows it. ftype is last, so the
  // range check over the first ten leaves it out; weight_type_of judges it later.
  int32_t* fields[] = {&hp.n_vocab,       &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                       &hp.n_audio_layer, &hp.n_text_ctx,  &hp.n_text_state,  &hp.n_text_head,
                       &hp.n_text_layer,  &hp.n_mels,      &hp.ftype};
  for (int32_t* f : fields) {
    if (!read_value(loader, *f)) {
      log(kError, "%s: truncated header\n", kTag);
      return false;
    }
  }
  static const char* const kFieldNames[] = {"n_vocab",       "n_audio_ctx", "n_audio_state", "n_audio_head",
                                            "n_audio_layer", "n_text_ctx",  "n_text_state",  "n_text_head",
                                            "n_text_layer",  "n_mels"};
  for (int i = 0; i < 10; ++i) {
    if (*fields[i] <= 0 || *fields[i] > kMaxDim) {
      log(kError, "%s: invalid model (%s = %d is outside 1 .. %d)\n", kTag, kFieldNames[i], *fields[i], kMaxDim);
      return false;
    }
  }
  if (hp.n_audio_state % hp.n_audio_head != 0) {
    log(kError, "%s: invalid model (n_audio_state = %d is not a multiple of n_audio_head = %d)\n", kTag,
        hp.n_audio_state, hp.n_audio_head);
    return false;
  }
  if (hp.n_text_state % hp.n_text_head != 0) {
    log(kError, "%s: invalid model (n_text_state = %d is not a multiple of n_text_head = %d)\n", kTag, hp.n_text_state,
        hp.n_text_head);
    return false;
  }
  // The type comes from the encoder's layer count alone. Another count is no error and leaves the
  // type as it was.
  switch (hp.n_audio_layer) {
    case 4:
      model.type = ModelType::kTiny;
      break;
    case 6:
      model.type = ModelType::kBase;
      break;
    case 12:
      model.type = ModelType::kSmall;
      break;
    case 24:
      model.type = ModelType::kMedium;
      break;
    case 32:
      model.type = ModelType::kLarge;
      break;
    default:
      break;
  }
  const char* suffix = model.type == ModelType::kLarge && hp.n_vocab == 51866 ? " v3" : "";
  // ftype carries two numbers: 2007 splits into qntvr 2 and file type 7, and only the second goes
  // to weight_type_of.
  const int32_t qntvr = hp.ftype / 1000;
  hp.ftype %= 1000;
  wctx.wtype = weight_type_of(hp.ftype);
  if (wctx.wtype == GGML_TYPE_COUNT) {
    log(kError, "%s: invalid model (bad ftype value %d)\n", kTag, hp.ftype);
    return false;
  }
  // Indexed by the numeric value of ModelType, so the order must follow that enum.
  static const char* const kTypeNames[] = {"unknown", "tiny", "base", "small", "medium", "large"};
  log(kInfo, "%s: n_vocab       = %d\n", kTag, hp.n_vocab);
  log(kInfo, "%s: n_audio_ctx   = %d\n", kTag, hp.n_audio_ctx);
  log(kInfo, "%s: n_audio_state = %d\n", kTag, hp.n_audio_state);
  log(kInfo, "%s: n_audio_head  = %d\n", kTag, hp.n_audio_head);
  log(kInfo, "%s: n_audio_layer = %d\n", kTag, hp.n_audio_layer);
  log(kInfo, "%s: n_text_ctx    = %d\n", kTag, hp.n_text_ctx);
  log(kInfo, "%s: n_text_state  = %d\n", kTag, hp.n_text_state);
  log(kInfo, "%s: n_text_head   = %d\n", kTag, hp.n_text_head);
  log(kInfo, "%s: n_text_layer  = %d\n", kTag, hp.n_text_layer);
  log(kInfo, "%s: n_mels        = %d\n", kTag, hp.n_mels);
  log(kInfo, "%s: ftype         = %d\n", kTag, hp.ftype);
  log(kInfo, "%s: qntvr         = %d\n", kTag, qntvr);
  log(kInfo, "%s: type          = %d (%s%s)\n", kTag, static_cast<int>(model.type),
      kTypeNames[static_cast<int>(model.type)], suffix);

  Filterbank& filters = model.filters;
  if (!read_value(loader, filters.n_mel) || !read_value(loader, filters.n_fft)) {
    log(kError, "%s: truncated mel filterbank\n", kTag);
    return false;
  }
  // The product is taken in 64 bits because both factors come straight from the file and are not
  // range-checked until below. 80 x 201 makes 16080 values or 64320 bytes.
  const int64_t fb_values = static_cast<int64_t>(filters.n_mel) * filters.n_fft;
  // -1 stands for a reader that cannot tell how much is left; the size test is then skipped and a
  // short file shows up in read_exact.
  const int64_t left = loader->remaining != nullptr ? loader->remaining(loader->context) : -1;
  if (filters.n_mel <= 0 || filters.n_fft <= 0 || filters.n_mel > 1024 || filters.n_fft > 8192 ||
      (left >= 0 && fb_values * 4 > left)) {
    log(kError, "%s: invalid mel filterbank size %d x %d\n", kTag, filters.n_mel, filters.n_fft);
    return false;
  }
  // The log-mel reads n_fft bins of one frame's spectrum and writes n_mel
  // bands that the encoder reads as its n_mels input rows.
  if (filters.n_fft > kFftBins) {
    log(kError, "%s: invalid model (mel filterbank n_fft = %d exceeds the %d bins of the %d-point FFT)\n", kTag,
        filters.n_fft, kFftBins, kFftSize);
    return false;
  }
  if (filters.n_mel != hp.n_mels) {
    log(kError, "%s: invalid model (mel filterbank n_mel = %d differs from n_mels = %d)\n", kTag, filters.n_mel,
        hp.n_mels);
    return false;
  }
  filters.data.resize(static_cast<size_t>(fb_values));
  if (!read_exact(loader, filters.data.data(), filters.data.size() * sizeof(float))) {
    log(kError, "%s: truncated mel filterbank\n", kTag);
    return false;
  }

  int32_t n_file_tokens = 0;
  const int64_t vocab_left = loader->remaining != nullptr ? loader->remaining(loader->context) : -1;
  // Each entry begins with a four-byte length, so a count that needs more than the bytes left
  // cannot be true.
  if (!read_value(loader, n_file_tokens) || n_file_tokens < 0 ||
      (vocab_left >= 0 && static_cast<int64_t>(n_file_tokens) * 4 > vocab_left)) {
    log(kError, "%s: invalid vocabulary count %d\n", kTag, n_file_tokens);
    return false;
  }
  // Token ids index rows of n_vocab logits and embeddings.
  if (n_file_tokens > hp.n_vocab) {
    log(kError, "%s: invalid model (vocabulary count %d exceeds n_vocab = %d)\n", kTag, n_file_tokens, hp.n_vocab);
    return false;
  }
  std::string word;
  for (int32_t i = 0; i < n_file_tokens; ++i) {
    int32_t len = 0;
    if (!read_value(loader, len)) {
      log(kError, "%s: truncated vocabulary\n", kTag);
      return false;
    }
    if (!length_ok(loader, len, kMaxTokenBytes)) {
      log(kError, "%s: vocabulary entry %d has an invalid length %d\n", kTag, i, len);
      return false;
    }
    word.assign(static_cast<size_t>(len), '\0');
    if (!read_exact(loader, word.data(), word.size())) {
      log(kError, "%s: truncated vocabulary\n", kTag);
      return false;
    }
    // The position in the file is the token id. If a text appears twice, its last id wins here,
    // while id_to_token keeps the text for both ids.
    vocab.token_to_id[word] = i;
    vocab.id_to_token[i] = word;
  }
  // Set before set_special_tokens, which derives the fallback ids from it and fills in texts up to
  // it.
  vocab.n_vocab = hp.n_vocab;
  set_special_tokens(vocab, n_file_tokens);
  log(kInfo, "%s: n_langs       = %d\n", kTag, vocab.n_languages);

  if (!create_tensors(wctx)) return false;
  if (!read_tensor_records(loader, model.tensors, kTag, model.n_loaded)) return false;
  // The usage tells ggml's scheduler that these buffers hold weights, and it prefers to run an
  // operation where its weights lie.
  for (const ggml_backend_buffer_ptr& b : model.buffers) {
    ggml_backend_buffer_set_usage(b.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  // The parts must hold their final data by now, because the joined weights are copies. A model
  // that does not qualify for joining still loads.
  join_encoder_projections(model);
  wctx.t_load_us = ggml_time_us() - t_start;
  return true;
}

}  // namespace whisper_detail

extern "C" {

// flash_attn is on by default, so a caller who wants dtw_token_timestamps must also switch
// flash_attn off; otherwise whisper_init_with_params_no_state clears the request.
whisper_context_params whisper_context_default_params(void) {
  whisper_context_params p{};
  p.use_gpu = true;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = ORVIKASR_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_work_mem = 0x8000000;
  return p;
}

// Takes over the reader and closes it on success, on failure and after an exception, so the caller
// must not close it again. params is a copy, and the caller does not see the change made to it
// below.
whisper_context* whisper_init_with_params_no_state(whisper_model_reader* loader, whisper_context_params params) {
  const char* tag = "whisper_init_with_params_no_state";
  whisper_context* ctx = nullptr;
  try {
    ggml_time_init();
    if (params.flash_attn && params.dtw_token_timestamps) {
      log(whisper_detail::kWarn, "%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", tag);
      params.dtw_token_timestamps = false;
    }
    log(whisper_detail::kInfo, "%s: use gpu    = %d\n", tag, params.use_gpu ? 1 : 0);
    log(whisper_detail::kInfo, "%s: flash attn = %d\n", tag, params.flash_attn ? 1 : 0);
    log(whisper_detail::kInfo, "%s: gpu_device = %d\n", tag, params.gpu_device);
    log(whisper_detail::kInfo, "%s: dtw        = %d\n", tag, params.dtw_token_timestamps ? 1 : 0);
    log(whisper_detail::kInfo, "%s: devices    = %zu\n", tag, ggml_backend_dev_count());
    log(whisper_detail::kInfo, "%s: backends   = %zu\n", tag, ggml_backend_reg_count());
    ctx = new whisper_context;
    // The settings are stored before model_load, which reads them when it builds the list of
    // buffer types.
    ctx->params = params;
    ctx->t_start_us = ggml_time_us();
    const bool ok = whisper_detail::model_load(loader, *ctx);
    loader->close(loader->context);
    // Cleared so that the cleanup after the catch does not close the reader a second time.
    loader = nullptr;
    if (!ok) {
      log(whisper_detail::kError, "%s: failed to load model\n", tag);
      whisper_free(ctx);
      return nullptr;
    }
    return ctx;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", tag, e.what());
  }
  if (loader != nullptr) loader->close(loader->context);
  log(whisper_detail::kError, "%s: failed to load model\n", tag);
  whisper_free(ctx);
  return nullptr;
}

whisper_context* whisper_init_from_file_with_params_no_state(const char* path, whisper_context_params params) {
  return whisper_detail::load_from_path<whisper_context>(path, "whisper_init_from_file_with_params_no_state", "model",
                                                         "failed to open", [&](whisper_model_reader& reader) {
                                                           // The loader closes the reader.
                                                           whisper_context* ctx =
                                                               whisper_init_with_params_no_state(&reader, params);
                                                           if (ctx != nullptr) ctx->path_model = path;
                                                           return ctx;
                                                         });
}

}  // extern "C"

}  // namespace orvikasr
