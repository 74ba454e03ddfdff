// The FastConformer block shared by the conformer recognisers: the per-layer
// weight record (`fc_layer`) bound through a family's own tensor names, the
// weight preparation made once at load (batch-norm folding into the
// depthwise convolution, Q8_0 repack of F16 pointwise convolutions, fused
// query/key/value projection), the convolutional subsampler, the conformer
// layer with relative-position self-attention in its four forms (flash,
// manual, windowed band, query tiles), the sinusoidal position table and the
// two attention masks.
//
// Graph builders add nodes to a caller's ggml context (no data allocation)
// and never fail; they need the weights validated at load (shapes through
// `fc_check_layer`). The prepared weight sets live in `fc_prepared`, owned by
// the family's context and released with it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernels/gemm_q8.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_context;
struct ggml_tensor;

namespace orvikasr {

namespace core_gguf {
struct WeightLoad;
}  // namespace core_gguf

namespace core_mel {
struct Params;
}  // namespace core_mel

namespace core_transducer {
struct pred_weights;
struct joint_weights;
}  // namespace core_transducer

// A token the recognisers on this block decode: its id, the first and last
// encoder frames it was emitted on, and its probability.
struct fc_decoded_token {
  int32_t id = 0;
  int32_t f0 = 0;
  int32_t f1 = 0;
  float p = 0.0f;
};

// One conformer layer's tensors (null when absent).
struct fc_layer {
  ggml_tensor* norm_ff1_w = nullptr;
  ggml_tensor* norm_ff1_b = nullptr;
  ggml_tensor* ff1_l1_w = nullptr;
  ggml_tensor* ff1_l1_b = nullptr;
  ggml_tensor* ff1_l2_w = nullptr;
  ggml_tensor* ff1_l2_b = nullptr;
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  // Made at load: the query, key and value weights (or, in the rotary
  // form, the query and key weights alone) as one, and their biases.
  ggml_tensor* qkv_weight = nullptr;
  ggml_tensor* qkv_bias = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* pos_w = nullptr;
  ggml_tensor* pos_bias_u = nullptr;
  ggml_tensor* pos_bias_v = nullptr;
  ggml_tensor* norm_conv_w = nullptr;
  ggml_tensor* norm_conv_b = nullptr;
  ggml_tensor* pw1_w = nullptr;
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw_w = nullptr;
  ggml_tensor* dw_b = nullptr;
  ggml_tensor* dw_weight_f32 = nullptr;  // made at load from an F16 depthwise weight
  ggml_tensor* conv_norm_weight = nullptr;
  ggml_tensor* conv_norm_bias = nullptr;
  ggml_tensor* pw2_w = nullptr;
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  ggml_tensor* norm_ff2_w = nullptr;
  ggml_tensor* norm_ff2_b = nullptr;
  ggml_tensor* ff2_l1_w = nullptr;
  ggml_tensor* ff2_l1_b = nullptr;
  ggml_tensor* ff2_l2_w = nullptr;
  ggml_tensor* ff2_l2_b = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
};

// One tensor role of the record: the member, its name suffix and whether a
// load needs it.
struct fc_role {
  ggml_tensor* fc_layer::*member;
  const char* suffix;
  bool required;
};

// The roles a file binds, with the suffix names of the NeMo-style export
// ("norm_ff1.weight", "attn.q.weight", "conv.dw.weight", ...). A family with
// other names passes its own table.
const std::vector<fc_role>& fc_default_roles();

// Binds layer `layer` from names `pattern` (one %u for the layer, one %s for
// the suffix). Missing required tensors are appended to `missing` by full
// name; optional ones stay null.
void fc_bind_layer(const std::map<std::string, ggml_tensor*>& tensors, const char* pattern, uint32_t layer,
                   const std::vector<fc_role>& roles, fc_layer& out, std::vector<std::string>& missing);

struct fc_dims {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t conv_kernel = 0;
  int32_t ff_dim = 0;  // 0: taken from the tensors
};

// Shapes and element types of a bound layer against the dimensions; false
// after "<tag>: layer %u: ..." naming the first offending tensor.
bool fc_check_layer(const fc_layer& l, uint32_t index, const fc_dims& dims, const char* tag);

// The three prepared weight sets (each a context with its own buffer).
struct fc_prepared {
  ggml_context_ptr fold_ctx;
  ggml_backend_buffer_ptr fold_buf;
  ggml_context_ptr pw_ctx;
  ggml_backend_buffer_ptr pw_buf;
  ggml_context_ptr qkv_ctx;
  ggml_backend_buffer_ptr qkv_buf;
  int32_t n_folded = 0;  // layers whose batch norm was folded
  int32_t n_repacked = 0;
  int32_t n_fused = 0;
  // The subsampler's pointwise kernels on 8-bit products
  // (fc_prepare_subsampler), or null.
  std::unique_ptr<core_gemm_q8::Packs> stem_packs;
};

// W1: batch norm folded into the depthwise weights and bias (all layers or
// none after the message for a missing tensor), F32 copies of folded F16
// weights. W2: F16 pointwise weights as Q8_0 (ORVIKASR_FC_PW_Q8). W3: fused
// Q/K/V (ORVIKASR_FC_FUSED_QKV). Messages carry `tag`; nothing fails the load.
// Which preparations a family's layers take (a family without batch norm,
// or whose convolution module normalises with a layer norm in the graph,
// skips W1; the rotary form, whose values see another input than its queries
// and keys, fuses only those two in W3).
enum class fc_fused_projections { kNone = 0, kQueriesKeys = 2, kQueriesKeysValues = 3 };
struct fc_prepare_options {
  bool fold_batch_norm = true;
  fc_fused_projections fused = fc_fused_projections::kQueriesKeysValues;  // W3's
  // The fold's summary line; a family that prints it only when asked for
  // load messages turns it off at its quiet verbosities.
  bool announce_fold = true;
};
void fc_prepare_weights(std::vector<fc_layer>& layers, const fc_dims& dims, ggml_backend_t backend, const char* tag,
                        fc_prepared& out, const fc_prepare_options& opts = {});

// The fusion rule for the first `parts` of Q, K and V (2 or 3): their weights
// present, of one type, contiguous, 2-D, of equal shape; their biases all
// absent or all present and F32.
bool fc_layer_qkv_fusable(const fc_layer& l, int parts = 3);

// The subsampler's tensors (two stride-2 depthwise/pointwise stages after a
// stride-2 full convolution, then the projection).
struct fc_subsampler {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* dw1_w = nullptr;
  ggml_tensor* dw1_b = nullptr;
  ggml_tensor* pw1_w = nullptr;
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw2_w = nullptr;
  ggml_tensor* dw2_b = nullptr;
  ggml_tensor* pw2_w = nullptr;
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

// Length after one stride-2 stage of a kernel of k taps with padding 1.
inline int64_t fc_stride2_len(int64_t l, int64_t k) { return (l + 2 - k) / 2 + 1; }
// The same for a causal stage (two zeros before, one after).
inline int64_t fc_causal_stride2_len(int64_t l, int64_t k) { return (l + 3 - k) / 2 + 1; }

// Mel frames of the window the recognisers make their encoder's compute
// buffer for when they open: 30 s of audio unless a family's windows are
// longer (and the one frame more a front end that keeps the last frame
// counts). Longer inputs grow the buffer at their call; shorter ones reuse
// it.
constexpr int32_t kFcWarmSeconds = 30;
inline int32_t fc_warm_mel_frames(uint32_t sample_rate, uint32_t hop_length, int32_t seconds = kFcWarmSeconds) {
  return static_cast<int32_t>(int64_t{seconds} * sample_rate / (hop_length > 0 ? hop_length : 1) + 1);
}

// The subsampler's two pointwise convolutions on 8-bit products, as the
// layers' own products are where their weights are Q8_0: their kernels
// rounded to Q8_0 once and packed into out.stem_packs (nothing where the
// layers are of another type or the machine has no 8-bit form). A model
// stored in F32 or F16 keeps every convolution in F32.
void fc_prepare_subsampler(const fc_subsampler& pre, const std::vector<fc_layer>& layers, fc_prepared& out);

// Switch: ORVIKASR_FC_STEM_Q8 (on unless it begins with '0'; read at each
// graph build) runs a subsampler's convolutions on their 8-bit packs where
// the model made them (fc_prepare_subsampler, and the families' own stems).
bool fc_stem_q8_on();

// Shapes of the subsampler for n_mels input bins, `channels` channels and
// d_model; false after a message naming the tensor.
bool fc_check_subsampler(const fc_subsampler& s, int32_t n_mels, int32_t channels, int32_t d_model, const char* tag,
                         bool causal = false);

// The mel front end's filterbank and window ("preprocessor.fb",
// "preprocessor.window"; host copies when present, required when
// `front_required`) and the subsampler ("encoder.pre.conv.{0,2,3,5,6}" and
// "encoder.pre.out", weights and biases, all required). Missing names go to
// `missing`; false, after a message carrying `tag`, when the filterbank or
// window is of a type the host cannot read, or the filterbank is not
// [n_fft / 2 + 1, n_mels] (a transposed one holds as many values).
bool fc_bind_front_end(const std::map<std::string, ggml_tensor*>& tensors, const char* tag, bool front_required,
                       std::vector<float>& fb, std::vector<float>& window, fc_subsampler& pre,
                       std::vector<std::string>& missing, uint32_t n_mels, uint32_t n_fft);

// The binding the FastConformer recognisers share: tensors taken by name,
// each missing required one remembered (hand `missing` to fc_bind_front_end
// and fc_bind_layer too), then refused together.
struct fc_binder {
  const std::map<std::string, ggml_tensor*>& tensors;
  const char* tag;
  std::vector<std::string> missing;

  ggml_tensor* req(const char* name);
  ggml_tensor* req(const std::string& name) { return req(name.c_str()); }
  ggml_tensor* opt(const char* name) const;
  ggml_tensor* opt(const std::string& name) const { return opt(name.c_str()); }
  // The front end (fc_bind_front_end) and `n_layers` layers named
  // "encoder.layers.<i>.<suffix>" by `roles`; false as fc_bind_front_end
  // (which checks the filterbank against `n_mels` and `n_fft`).
  bool encoder(bool front_required, std::vector<float>& fb, std::vector<float>& window, fc_subsampler& pre,
               uint32_t n_layers, const std::vector<fc_role>& roles, std::vector<fc_layer>& layers, uint32_t n_mels,
               uint32_t n_fft);
  // The transducer's heads: the prediction network's embedding and LSTM
  // layers ("decoder.embed.weight", "decoder.lstm.<l>.{w_ih,w_hh,b_ih,b_hh}",
  // two layers when `pred_layers` >= 2, else one) and the joint
  // ("joint.{enc,pred,out}.{weight,bias}").
  void transducer(uint32_t pred_layers, core_transducer::pred_weights& pred, core_transducer::joint_weights& joint);
  // True when nothing is missing; otherwise one line a missing tensor
  // ("<tag>: required tensor '<name>' not found in GGUF") and
  // "<tag>: <n> required tensor(s) missing; refusing the model".
  bool complete() const;
};

// The filterbank (n_mels rows of n_fft/2 + 1 weights) and the window
// (win_length values) against the keys, each when present; false after
// "<tag>: tensor 'preprocessor.fb' holds ..." naming the table.
bool fc_check_front_tables(const std::vector<float>& fb, const std::vector<float>& window, uint32_t n_mels,
                           uint32_t n_fft, uint32_t win_length, const char* tag);

// The subsampler (fc_check_subsampler) and every layer (fc_check_layer, in
// order); false after the first refusal's message.
bool fc_check_encoder(const fc_subsampler& pre, int32_t n_mels, int32_t channels, const std::vector<fc_layer>& layers,
                      const fc_dims& dims, const char* tag, bool causal = false);

// The backends of a recogniser. `share_cpu` false: a CPU backend of its own,
// and as main backend the engine's choice when `use_gpu` (a CPU backend it
// gives stays a second object), else the CPU backend. `share_cpu` true: a
// CPU backend the engine's choice gives is the CPU backend too (one object,
// one thread pool). Every CPU backend gets `n_threads`. False when no CPU
// backend could be made.
bool fc_open_backends(bool use_gpu, int32_t n_threads, bool share_cpu, ggml_backend_ptr& main_own,
                      ggml_backend_ptr& cpu_own, ggml_backend_t& main, ggml_backend_t& cpu);

// Whether a conformer graph on `main` takes the manual attention form: never
// on a CPU backend; elsewhere as ORVIKASR_FC_GPU_MANUAL_ATTN says ("0": no,
// any other non-empty value: yes), and by default on CUDA.
bool fc_gpu_manual_attention(ggml_backend_t main);

// The file's weights on `backend` (core_gguf::load_weights), refused after
// "<tag>: tensor '<name>' holds no values" when one is empty.
bool fc_load_weights(const char* path, ggml_backend_t backend, const char* tag, core_gguf::WeightLoad& out);

// mel [n_mels, T_mel] -> [d_model, T_enc]. With `stage_mask0` and
// `stage_mask1` ([1, T] after the first and second stride-2 stage, 1 for
// valid frames and 0 for padding) the padded frames of a bucketed input are
// zeroed after those stages, as if the input had ended there. `causal` pads
// every stride-2 stage with two zeros before and one after instead of
// symmetrically.
ggml_tensor* fc_build_subsampler(ggml_context* ctx, const fc_subsampler& s, ggml_tensor* mel, int32_t channels,
                                 ggml_tensor* stage_mask0 = nullptr, ggml_tensor* stage_mask1 = nullptr,
                                 bool causal = false);

// The inputs of an encoder graph: the mel `mel_name` [n_mels, t_mel] through
// the subsampler (`x`, T frames; scaled by `x_scale` when it is not 0) and
// the position table "pos_enc" [d_model, 2T - 1], both marked as inputs.
struct fc_encoder_input {
  ggml_tensor* mel = nullptr;
  ggml_tensor* x = nullptr;
  ggml_tensor* pos = nullptr;
  int32_t T = 0;
};
fc_encoder_input fc_build_encoder_input(ggml_context* ctx, const fc_subsampler& s, const char* mel_name, int64_t n_mels,
                                        int64_t t_mel, int32_t channels, int64_t d_model, float x_scale = 0.0f);

struct fc_position_products;

// Attention settings of every layer of one graph.
struct fc_layer_params {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t conv_kernel = 0;
  float eps = 1e-5f;
  int32_t att_left = -1;   // frames; negative: unlimited
  int32_t att_right = -1;  // frames; negative: unlimited
  int32_t global_tokens = 0;
  bool manual_attention = false;
  // With manual_attention, the fused CPU node still takes the attention
  // where it applies (it keeps the scores in F32, as the explicit form
  // does); the explicit graph is then the form where it does not.
  bool fused_before_manual = false;
  // Above 0: the whole-input layer (fc_build_conformer_layer) attends by
  // chunks of this many frames; a frame sees its own chunk and the
  // att_chunks_left chunks before it. The local mask describes the same for
  // the other forms; the fused node forms it without the mask's tensor.
  int32_t att_chunk = 0;
  int32_t att_chunks_left = 0;
  bool windowed_switch = true;  // the windowed form is allowed
  bool tiled = false;           // the query-tile form is asked for
  int32_t tile = 512;
  int32_t window_block_override = 0;  // > 0: raises the band block size
  bool attn_cont = false;             // contiguous flash inputs
  bool causal_conv = false;           // the depthwise convolution sees K-1 past frames and none ahead
  bool dw_bias = true;                // adds the depthwise convolution's bias
  // Above 0: the rotary form. `pos_enc` is then the I32 positions [T]; the
  // normalised input, rotated (NEOX, this base), feeds the query and key
  // projections, the unrotated one the values; no relative-position term.
  float rope_base = 0.0f;
  // The rotary form's angles at the positions (core_norms::rope_table over a
  // head), made once for every layer of the graph; null: each layer's
  // rotation is ggml's.
  ggml_tensor* rope_table = nullptr;
  // fc_build_conformer_layers normalises each layer's output and the next
  // layer's feed-forward input in one pass (rounded for its 8-bit product),
  // and the first layer's input in the node that rounds it: the same
  // function in another F32 rounding order than the separate norms.
  bool joined_norms = false;
  // The convolution module's gate, depthwise convolution, layer norm (where
  // it has one) and SiLU run as one pass over the frames that rounds them
  // for its second product (fc_conv_module_rows); the SiLU is
  // core_simd_math's, not ggml's.
  bool fused_conv_module = false;
  // The session's stored position products (may be null): the whole-input
  // layer reads its rows of them where they cover the window, in place of
  // projecting `pos_enc` itself.
  const fc_position_products* positions = nullptr;
};

// How one graph of T encoder frames attends.
struct fc_attention_mode {
  bool limited = false;   // a local mask applies
  bool windowed = false;  // band form (no local mask)
  int32_t block = 1;      // band block size B
  int32_t n_blocks = 0;   // ceil(T / B) when windowed
};
fc_attention_mode fc_choose_attention(const fc_layer_params& p, int32_t T);

// The convolution module between its pointwise products as one CPU node
// over the first product's rows `up` [2d, T] (F32, contiguous): the gate
// (the first half times the sigmoid of the second), the depthwise
// convolution over time with zero frames outside, centred or causal (where
// p.causal_conv: K - 1 frames before, none after), and its bias (where
// p.dw_bias), the layer norm of each frame (where the layer has one; none
// where a batch norm was folded into the taps) and the SiLU, as rows [d, T]
// rounded for `pw2` (the second product's weight as that product reads it,
// may be null) as core_text_encoder::add_layer_norm rounds. The gate, the
// convolution and the norm keep op_siglu_swapped's, op_depthwise_time's and
// op_norm_affine's bits, the SiLU is core_simd_math::silu8; the same bits on
// any number of threads. Null where the node does not apply: an even kernel
// of a centred convolution or one of over 64 taps, a layer norm's weight
// without its bias, weights that are not F32 in host memory, no AVX2 and
// FMA.
ggml_tensor* fc_conv_module_rows(ggml_context* ctx, ggml_tensor* up, const fc_layer& l, const fc_layer_params& p,
                                 const ggml_tensor* pw2);

// One conformer layer: x [d_model, T] -> [d_model, T]. `pos_enc` is
// [d_model, 2T-1]; `local_mask` [T, T] or null; `band_mask` [3B, B, nb] or
// null (windowed form). `time_mask` ([1, T], 1 for valid frames, 0 for the
// padding of a bucketed input) zeroes the padded frames before the depthwise
// convolution and at the layer's output.
ggml_tensor* fc_build_conformer_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_enc, int32_t T,
                                      const fc_layer& l, const fc_layer_params& p, ggml_tensor* local_mask,
                                      ggml_tensor* band_mask, ggml_tensor* time_mask = nullptr);

// x through the first `count` of `layers` in order (all of them by
// default), each as fc_build_conformer_layer.
ggml_tensor* fc_build_conformer_layers(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_enc, int32_t T,
                                       const std::vector<fc_layer>& layers, const fc_layer_params& p,
                                       ggml_tensor* local_mask, ggml_tensor* band_mask, size_t count = SIZE_MAX);

// Makes an encoder ready at open: `build(count)` gives the encoder graph of
// the longest window with its first `count` layers. The whole graph's
// compute buffer is reserved and written (core_warm::reserve_and_touch),
// then one layer of that window runs once on the session's threads
// (core_warm::run_once): the threads start, the products and the attention
// size their per-thread rows, and the sgemm packing buffers and the CPU
// backend's work memory are made, which the first encoding would otherwise
// do. False when the buffer cannot be made; a failed run is left to the
// first encoding to report.
//
// With `layers` (and `keep`), the layers' position products of that window
// are made first (fc_position_products::make, on n_threads) and kept in
// keep->positions, and the graphs built from then on read them.
struct fc_call_buffers;
bool fc_warm_encoder(ggml_backend_sched* sched, const std::function<ggml_cgraph*(size_t count)>& build,
                     fc_call_buffers* keep = nullptr, const std::vector<fc_layer>* layers = nullptr, int n_threads = 1);

// The cache-aware form of the layer (causal convolution, relative
// positions): x [d_model, n_new] are the chunk's frames, `attn_cache`
// [d_model, n_ctx] the layer's cached residual frames (or null), `conv_cache`
// [d_model, K-1] the convolution's cached input frames (or null: K-1 zeros),
// `pos_enc` [d_model, 2(n_ctx+n_new)-1]. Every query sees every key. The
// outputs name "cache_ch_out" (the residual after the first feed-forward
// block, [d_model, n_new]) and "conv_cache_out" (the convolution input's last
// K-1 frames, or all n_new when fewer); both are marked as graph outputs.
struct fc_cache_outputs {
  ggml_tensor* attn = nullptr;
  ggml_tensor* conv = nullptr;
};
ggml_tensor* fc_build_cached_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn_cache, ggml_tensor* conv_cache,
                                   ggml_tensor* pos_enc, int32_t n_new, int32_t n_ctx, const fc_layer& l,
                                   const fc_layer_params& p, fc_cache_outputs* out);

// Sinusoidal relative positions: 2Z-1 rows of d_model floats, row i for
// position Z-1-i.
std::vector<float> fc_position_table(int32_t d_model, int32_t Z);

// The relative-position products of every layer of an encoder (its
// position weight times the position table, [d_model, 2z-1]) for windows of
// up to Z frames, made once when the session opens. They depend on the
// window's length alone, and the table of Z holds that of every shorter
// window as its middle rows (row i is position Z-1-i), so a call reads its
// rows of them instead of computing the same products again. Each is made
// by the product the layer's graph makes (core_gemm::mul_mat) over the same
// rows; an output row depends on its input row alone, so the values are
// those the call would have computed.
//
// Switch: ORVIKASR_FC_STORED_POSITIONS=0 (read when the products are made)
// leaves every call to compute its own.
struct fc_position_products {
  // Makes the products of `layers` for windows of up to Z frames on
  // `sched`'s backends with n_threads; false, keeping nothing, where a
  // layer's position weight is not in host memory or the graph cannot be
  // made or run. Once made they stay: a later call changes nothing, since
  // the graphs built since hold views of them.
  bool make(ggml_backend_sched* sched, const std::vector<fc_layer>& layers, int32_t d_model, int32_t Z, int n_threads);
  // The products of the layer whose position weight is pos_w for a window
  // of z frames, as a view in g ([d_model, 2z-1]); null where none were made
  // for it or z exceeds the window they were made for.
  ggml_tensor* view(ggml_context* g, const ggml_tensor* pos_w, int32_t z) const;
  int32_t frames() const { return z_; }

 private:
  ggml_context_ptr ctx_;
  ggml_backend_buffer_ptr buffer_;
  std::vector<std::pair<const ggml_tensor*, ggml_tensor*>> of_;  // (position weight, its products)
  int32_t z_ = 0;
};

// What an encoder session keeps from one call to the next, so that a call
// of a length it has already run allocates nothing: the output frames and
// the position inputs of the last length. fc_warm_encoder (given them) sizes
// them at open for the longest window; a longer call grows them and a
// shorter one reuses their storage, every value of the call rewritten.
struct fc_call_buffers {
  std::vector<float> frames;  // the last call's output, [width, frames]
  // The relative-position table of 2Z-1 rows, computed when d_model or Z
  // differs from the last call's.
  const std::vector<float>& position_table(int32_t d_model, int32_t Z);
  // The positions 0 .. T-1 of a rotary encoder.
  const std::vector<int32_t>& position_steps(int32_t T);
  // The attention mask of the call (as fc_local_mask, fc_chunk_mask or
  // fc_band_mask), made again when its kind, shape or settings differ from
  // the last call's.
  const std::vector<float>& local_mask(int32_t T, int32_t left, int32_t right, int32_t global_tokens);
  const std::vector<float>& chunk_mask(int32_t T, int32_t left, int32_t right);
  const std::vector<float>& band_mask(int32_t T, int32_t B, int32_t left, int32_t right, int32_t global_tokens);
  // Copies `out` (F32, contiguous) into frames; false when it is null.
  bool read_output(ggml_tensor* out);
  // The layers' position products, where the warm-up made them.
  fc_position_products positions;

 private:
  std::vector<float> table_;
  int32_t table_d_ = -1;
  int32_t table_z_ = -1;
  std::vector<int32_t> steps_;
  // True when the mask held is the one `key` names; otherwise names it.
  bool mask_is(const std::array<int32_t, 6>& key);
  std::vector<float> mask_;
  std::array<int32_t, 6> mask_key_ = {-1, -1, -1, -1, -1, -1};
};
// T x T additive mask (0 allowed, -1e9 masked), row i for query i.
std::vector<float> fc_local_mask(int32_t T, int32_t left, int32_t right, int32_t global_tokens);
// T x T additive mask of chunked attention: chunks of right+1 frames, each
// frame seeing its whole chunk and left/(right+1) chunks before it (all
// earlier chunks when left is negative).
std::vector<float> fc_chunk_mask(int32_t T, int32_t left, int32_t right);
// 3B x B x nb band mask of the windowed form.
std::vector<float> fc_band_mask(int32_t T, int32_t B, int32_t left, int32_t right, int32_t global_tokens);

// The FFT of the FastConformer front ends (radix 2; n a power of two).
void fc_fft_radix2(const float* in, int n, float* out);

// The settings of the FastConformer front ends on core_mel::compute:
// pre-emphasis 0.97, zero-padded centred frames, power spectrum through the
// bank laid [n_mels][n_freq] in one product, ln(v + 2^-24), frame-major, no
// stacking; the family's normalisation (core_mel::Params::norm_mode) and
// whether the last frame is dropped.
core_mel::Params fc_mel_params(uint32_t n_fft, uint32_t hop, uint32_t win, uint32_t n_mels, int32_t norm_mode,
                               bool drop_last_frame);

// core_mel::compute with `mp` (from fc_mel_params) over a model file's
// window and bank (mp.n_mels rows of mp.n_fft / 2 + 1 weights) and `fft`:
// t_mel frames, frame-major. Empty with t_mel 0 when no frame comes out or
// the file lacks either ("<tag>: missing preprocessor.fb or
// preprocessor.window in GGUF").
std::vector<float> fc_file_mel(const float* pcm, int32_t n_samples, const std::vector<float>& window,
                               const std::vector<float>& fb, const core_mel::Params& mp,
                               void (*fft)(const float*, int, float*), const char* tag, int32_t& t_mel);

// The FastConformer log-mel front end: pre-emphasis 0.97, centred frames
// with zero padding, the window centred in an n_fft frame, power spectrum,
// `fb` (n_mels rows of n_fft/2 + 1 weights), ln(v + 2^-24) and per-bin
// normalisation over the frames. floor(n / hop) frames, one more with
// `extra_frame`. Frame-major [frames][n_mels]; empty (frames 0) when too
// short.
std::vector<float> fc_compute_mel(const float* pcm, int32_t n_samples, const std::vector<float>& window,
                                  const std::vector<float>& fb, int32_t n_fft, int32_t hop, int32_t n_mels,
                                  bool extra_frame, int32_t& frames);

}  // namespace orvikasr
