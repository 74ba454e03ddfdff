// The loader frame that the synthesis, codec and vocoder families share:
// a family describes its keys, its tensors and its policies in tables, and
// the frame reads, checks, binds and releases by those tables.
//
// - Key table: one row per hyper-parameter (member, tolerant or exact GGUF
//   type, optional range). Every row is read and checked before the family
//   allocates anything sized by it; a value outside its range refuses the
//   file with a message naming the key.
// - Tensor table: one row per global or per-layer tensor, with its kind
//   (fatal: missing fails the load; reported: missing is named but the load
//   goes on, the member stays null; silent: optional; deciding: optional,
//   and its presence is recorded for the family to decide a mode) and its
//   group (a group of optional tensors is bound whole or not at all).
// - Backend policies: pure functions of the backend's name and the switch
//   values, so that every rule can be tested without a device.
// - Weight-load modes: one backend, the fit onto a GPU, or the layer split
//   that ORVIKASR_N_GPU_LAYERS asks for.
// - `FrameCore`: the members every context has, declared so that their
//   destruction runs in the free order (compute meta, scheduler, weights,
//   main backend, CPU backend); a family declares its side models after it,
//   so they go first.
//
// Weight preparations: the upsampling matrix of transposed convolutions,
// the weight-norm rebuild, Snake, and F16 copies of any float-convertible
// type, each read through the type's own to-float routine (a quantised
// tensor is never read as if it were F16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/files/gguf_loader.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

struct gguf_context;

namespace orvikasr {

namespace core_frame {

// ---------------------------------------------------------------- key table

// Range of a numeric key: lo <= value <= hi, checked when `checked`.
struct KeyRange {
  bool checked = false;
  double lo = 0.0;
  double hi = 0.0;
};
inline constexpr KeyRange range(double lo, double hi) { return KeyRange{true, lo, hi}; }

enum class KeyTyping : int32_t {
  kTolerant,  // any integer width for integers, F32 or F64 for floats
  kExact,     // exactly the member's GGUF type; another stored type refuses the file
};

template <typename HP>
struct KeyRow {
  using Member = std::variant<uint32_t HP::*, int32_t HP::*, float HP::*, bool HP::*, std::string HP::*,
                              std::vector<std::string> HP::*, std::vector<float> HP::*>;
  const char* key;
  Member member;
  KeyRange bounds = {};
  KeyTyping typing = KeyTyping::kTolerant;
};

// Raw access for the row reader (one per member type).
bool read_u32(const gguf_context* g, const char* key, KeyTyping typing, uint32_t& v, const char* tag);
bool read_i32(const gguf_context* g, const char* key, KeyTyping typing, int32_t& v, const char* tag);
bool read_f32(const gguf_context* g, const char* key, KeyTyping typing, float& v, const char* tag);
bool read_bool(const gguf_context* g, const char* key, KeyTyping typing, bool& v, const char* tag);
bool read_str(const gguf_context* g, const char* key, KeyTyping typing, std::string& v, const char* tag);
bool read_str_list(const gguf_context* g, const char* key, KeyTyping typing, std::vector<std::string>& v,
                   const char* tag);
bool read_f32_list(const gguf_context* g, const char* key, KeyTyping typing, std::vector<float>& v, const char* tag);
// A numeric value against its row's range, with "<tag>: <key> = <v> is outside [lo, hi]".
bool in_range(const char* tag, const char* key, double v, const KeyRange& r);

// Reads every row into `hp` (a missing key keeps the member's value) and
// checks its range. False at the first refused row, after a message.
template <typename HP>
bool read_keys(const gguf_context* g, const std::vector<KeyRow<HP>>& rows, HP& hp, const char* tag) {
  for (const KeyRow<HP>& r : rows) {
    bool ok = std::visit(
        [&](auto member) -> bool {
          auto& field = hp.*member;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, uint32_t>) {
            return read_u32(g, r.key, r.typing, field, tag) && in_range(tag, r.key, field, r.bounds);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            return read_i32(g, r.key, r.typing, field, tag) && in_range(tag, r.key, field, r.bounds);
          } else if constexpr (std::is_same_v<T, float>) {
            return read_f32(g, r.key, r.typing, field, tag) && in_range(tag, r.key, field, r.bounds);
          } else if constexpr (std::is_same_v<T, bool>) {
            return read_bool(g, r.key, r.typing, field, tag);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return read_str(g, r.key, r.typing, field, tag);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return read_str_list(g, r.key, r.typing, field, tag) &&
                   in_range(tag, r.key, static_cast<double>(field.size()), r.bounds);
          } else {
            return read_f32_list(g, r.key, r.typing, field, tag) &&
                   in_range(tag, r.key, static_cast<double>(field.size()), r.bounds);
          }
        },
        r.member);
    if (!ok) return false;
  }
  return true;
}

// ------------------------------------------------------------ data budget

// The bytes of tensor data a file's tensor table claims (each tensor's
// size, summed); 0 for a null context.
uint64_t tensor_data_bytes(const gguf_context* g);
// The same for the tensors a load bound, by name.
uint64_t tensor_data_bytes(const std::map<std::string, ggml_tensor*>& tensors);

// What the host tables a family sizes from its keys (mel banks, windows,
// transform plans, kernel banks) may take: the file's own tensor data, and
// a fixed allowance beside it for the small models whose front end
// outweighs their weights. A key never makes a small file ask for
// gigabytes.
inline constexpr uint64_t kTableAllowance = uint64_t{32} << 20;
uint64_t table_budget(uint64_t data_bytes);
// What one compute graph sized from the keys (a window, a batch of them)
// may take: the file's tensor data and a fixed allowance for the
// activations of a small model's longest input.
inline constexpr uint64_t kGraphAllowance = uint64_t{128} << 20;
inline constexpr uint64_t graph_budget(uint64_t data_bytes) { return data_bytes + kGraphAllowance; }

// False after "<tag>: <what> would need <n> MB of host tables, more than
// the <m> MB a file with <d> MB of tensor data justifies", where `what`
// names the keys ("mt3.spectrogram.num_mel_bins = 4096"); true when
// `bytes` fits the budget.
bool justified(const char* tag, const std::string& what, uint64_t bytes, uint64_t data_bytes);

// What the key/value caches sized from the keys may take: a multiple of
// the file's tensor data (a real model's cache over its whole context can
// outweigh its quantised weights several times) and a fixed allowance for
// the small models. A context key never makes a small file ask for
// gigabytes of cache.
inline constexpr uint64_t kKvAllowance = uint64_t{64} << 20;
inline constexpr uint64_t kKvPerDataByte = 8;
inline constexpr uint64_t kv_budget(uint64_t data_bytes) { return kKvPerDataByte * data_bytes + kKvAllowance; }

// False after "<tag>: <key> = <id> is not below <vocab_key> = <vocab>": a
// token id a key names must index the vocabulary it belongs to.
bool token_below(const char* tag, const char* key, uint64_t id, const char* vocab_key, uint64_t vocab);

// ------------------------------------------------------------- tensor table

enum class TensorKind : int32_t {
  kFatal,     // missing: the load fails
  kReported,  // missing: named on standard error, the load goes on, the member stays null
  kSilent,    // optional, nothing printed
  kDeciding,  // optional; its presence is recorded (BindResult::present) for the family's choice
};

// A group (non-zero id) of optional tensors is all or nothing: when some of
// its members are present and others are not, the load fails naming the
// first missing one.
template <typename B>
struct TensorRow {
  const char* name;  // a global name, or a per-layer pattern with one %u / %d
  ggml_tensor* B::*member;
  TensorKind kind = TensorKind::kFatal;
  int32_t group = 0;
  // The element types a bound tensor must have (a wrong one fails the load
  // whatever the kind).
  core_gguf::TensorUse use = core_gguf::TensorUse::kMatrix;
};

struct BindResult {
  bool ok = true;
  std::vector<std::string> reported;  // reported tensors that were missing
  std::vector<std::string> present;   // deciding tensors that were present
};

// One row against the map; what it found is stored in `slot`.
// `missing_fatal` is set when a fatal row is missing.
// `missing_line`: the family's line for a missing tensor (see Binder).
void bind_row(const std::map<std::string, ggml_tensor*>& map, const std::string& name, TensorKind kind,
              core_gguf::TensorUse use, ggml_tensor*& slot, const char* tag, bool& missing_fatal, BindResult& res,
              void (*missing_line)(const char* tag, const std::string& name) = nullptr);
// One required tensor of a type `use` takes: null after the line naming it
// when it is missing or stored in another type.
ggml_tensor* require_typed(const std::map<std::string, ggml_tensor*>& map, const std::string& name,
                           core_gguf::TensorUse use, const char* tag);
// For the families whose every tensor is a weight: each tensor of the map
// in a type `use` takes; false after the line naming the first that is not.
bool all_typed(const std::map<std::string, ggml_tensor*>& map, core_gguf::TensorUse use, const char* tag);
// Whether the file is a model of the family at all. Where each of a
// family's tensors may be absent, a file that holds none of them is still
// no model of it: true when some tensor's name begins with one of
// `prefixes` (the prefixes of the family's parts); otherwise false after
// "<tag>: the file holds no tensor of the model ('<first>' not found)",
// where `first` is the first tensor the family requires, or the first it
// reads when it requires none.
bool holds_model(const std::map<std::string, ggml_tensor*>& map, std::initializer_list<const char*> prefixes,
                 const char* first, const char* tag);
// Group check: false (after a message) when a group is partly bound.
bool groups_whole(const std::vector<std::pair<int32_t, std::pair<std::string, const ggml_tensor*>>>& members,
                  const char* tag);

// The family's lines for a failed binding (each after "<tag>: ").
struct BindWords {
  const char* failed = "tensor binding failed";
  // Followed by the layer index; null: no line of its own.
  const char* layer = "missing tensor in layer";
  // The family's line naming a missing tensor; null: core_gguf::require's.
  void (*missing_line)(const char* tag, const std::string& name) = nullptr;
};

// Binds the global rows into `b`. On a missing fatal tensor: the tensor's
// line, then "<tag>: tensor binding failed".
template <typename B>
BindResult bind_globals(const std::map<std::string, ggml_tensor*>& map, const std::vector<TensorRow<B>>& rows, B& b,
                        const char* tag, const BindWords& words = {}) {
  BindResult res;
  bool fatal = false;
  std::vector<std::pair<int32_t, std::pair<std::string, const ggml_tensor*>>> grouped;
  for (const TensorRow<B>& r : rows) {
    bind_row(map, r.name, r.kind, r.use, b.*(r.member), tag, fatal, res, words.missing_line);
    if (r.group != 0) grouped.push_back({r.group, {r.name, b.*(r.member)}});
  }
  if (!fatal && !groups_whole(grouped, tag)) fatal = true;
  if (fatal) std::fprintf(stderr, "%s: %s\n", tag, words.failed);
  res.ok = !fatal;
  return res;
}

// Resizes `layers` to `n_layers` zeroed records and binds every layer's rows
// in table order. At the first incomplete layer: "<tag>: missing tensor in
// layer %u", then "<tag>: tensor binding failed".
template <typename L>
BindResult bind_layers(const std::map<std::string, ggml_tensor*>& map, const std::vector<TensorRow<L>>& rows,
                       uint32_t n_layers, std::vector<L>& layers, const char* tag, const BindWords& words = {}) {
  BindResult res;
  layers.assign(n_layers, L{});
  for (uint32_t il = 0; il < n_layers; ++il) {
    bool fatal = false;
    std::vector<std::pair<int32_t, std::pair<std::string, const ggml_tensor*>>> grouped;
    for (const TensorRow<L>& r : rows) {
      const std::string name = core_gguf::format_layer_name(r.name, static_cast<int32_t>(il));
      bind_row(map, name, r.kind, r.use, layers[il].*(r.member), tag, fatal, res, words.missing_line);
      if (r.group != 0) grouped.push_back({r.group, {name, layers[il].*(r.member)}});
    }
    if (!fatal && !groups_whole(grouped, tag)) fatal = true;
    if (fatal) {
      if (words.layer != nullptr) std::fprintf(stderr, "%s: %s %u\n", tag, words.layer, il);
      std::fprintf(stderr, "%s: %s\n", tag, words.failed);
      res.ok = false;
      return res;
    }
  }
  return res;
}

// A row name built at run time (a prefix put before a table's names), kept
// for the life of the process so that a row can point at it; the same text
// is kept once however often it is asked for. Safe from any thread.
const char* kept_name(const std::string& name);

// A row as the test sweep reads it.
struct RowInfo {
  std::string name;
  TensorKind kind;
  core_gguf::TensorUse use;
};
template <typename B>
std::vector<RowInfo> describe(const std::vector<TensorRow<B>>& rows) {
  std::vector<RowInfo> out;
  for (const TensorRow<B>& r : rows) out.push_back({r.name, r.kind, r.use});
  return out;
}

// The words a family's key and tensor tables are written in: a family's
// source says `using namespace core_frame::table_words;` and its rows read
// {"name", &B::member, kOpt, 0, kVec}.
namespace table_words {
using core_frame::kept_name;
using core_frame::KeyRow;
using core_frame::KeyTyping;
using core_frame::range;
using core_frame::TensorKind;
using core_frame::TensorRow;
using core_gguf::TensorUse;
inline constexpr TensorKind kFatal = TensorKind::kFatal;
inline constexpr TensorKind kReported = TensorKind::kReported;
inline constexpr TensorKind kOpt = TensorKind::kSilent;
inline constexpr TensorKind kDeciding = TensorKind::kDeciding;
inline constexpr TensorUse kVec = TensorUse::kElementwise;
inline constexpr TensorUse kMat = TensorUse::kMatrix;
inline constexpr TensorUse kConv = TensorUse::kConvKernel;
inline constexpr TensorUse kHost = TensorUse::kHostFloats;
inline constexpr KeyTyping kExact = KeyTyping::kExact;
}  // namespace table_words

// --------------------------------------------------------- backend policies

// Whether a backend name is the CPU's.
bool is_cpu_name(const char* backend_name);
// The Vulkan rule of the families that keep Vulkan off: a main backend whose
// name contains "Vulkan" is replaced by the CPU backend unless the native
// switch's value begins with "1".
bool vulkan_to_cpu(const char* backend_name, const char* native_switch);
// A GPU backend is asked for only when use_gpu is true and no CPU-forcing
// switch (value non-empty and not "0") is on.
bool wants_gpu(bool use_gpu, const char* force_cpu_switch);

// ORVIKASR_N_GPU_LAYERS as read: unset gives -1; otherwise the leading
// decimal integer, a value without one counting as 0.
int32_t parse_gpu_layers(const char* value);
// Whether the layer split applies: a main backend distinct from the CPU
// backend, and 0 <= limit < n_layers.
bool split_applies(int32_t limit, bool distinct_main, uint32_t n_layers);

// ------------------------------------------------------------- weight loads

enum class LoadMode : int32_t {
  kOneBackend,  // every tensor on the main backend (core_gguf::load_weights)
  kFit,         // main backend, what it cannot hold on the CPU backend (load_weights_fit)
  kLayerSplit,  // ORVIKASR_N_GPU_LAYERS split over a layer prefix, else kOneBackend
};

// What a family's frame steps need beyond its tables.
struct FrameSetup {
  const char* tag = "";
  LoadMode load = LoadMode::kOneBackend;
  const char* layer_prefix = nullptr;  // kLayerSplit: "talker.blk."
  uint32_t n_layers = 0;               // kLayerSplit: the number of layers
  int32_t node_budget = 16384;
  // Applied to the main backend after the GPU choice: true replaces it by
  // the CPU backend (null: keep it).
  bool (*main_policy)(const char* backend_name) = nullptr;
  // The weight-load failure line names the path in quotes (false: bare).
  bool quote_path = true;
  // The line after "<tag>: " when the scheduler cannot be made.
  const char* sched_failed = "failed to create backend scheduler";
};

// The setup of a family that keeps its CPU backend with the engine's GPU
// choice beside it, a CPU backend from that choice refused (is_cpu_name),
// its weights on one backend and graphs of up to `nodes` nodes.
FrameSetup gpu_beside_cpu(const char* tag, int32_t nodes);

// The members every context has. Reverse declaration order is the free
// order: compute meta, scheduler, weights, main backend, CPU backend.
struct FrameCore {
  ggml_backend_ptr cpu;
  ggml_backend_ptr gpu;           // the main backend when it is not the CPU backend
  ggml_backend_t main = nullptr;  // gpu or cpu (borrowed from one of them)
  core_gguf::WeightLoad weights;
  ggml_backend_sched_ptr sched;
  std::vector<uint8_t> compute_meta;
  int32_t n_threads = 4;
  int32_t gpu_layers = -1;  // the split limit used, -1 when none

  // Steps 4 and 5: backends (the CPU backend with `n_threads`, a GPU one when
  // asked and available) and the weight load. False after the frame's line.
  // `gpu_source` gives the GPU backend (null: the engine's choice,
  // orvikasr_init_gpu_backend); a CPU backend it gives stays a second,
  // distinct backend.
  bool open_backends(const FrameSetup& setup, int32_t n_threads, bool use_gpu,
                     ggml_backend_t (*gpu_source)() = nullptr);
  bool load(const FrameSetup& setup, const char* path);
  // Steps 9 and 10: the scheduler over the main backend (then the CPU one
  // when distinct) and the compute-meta buffer. False after a message.
  bool make_scheduler(const FrameSetup& setup);
  // Hands the CPU backend the thread count.
  void set_threads(int32_t n);
};

// GPU sources for FrameCore::open_backends of the families whose main
// backend is always a backend object of its own beside the CPU backend: a
// new CPU backend, or the engine's GPU choice and a new CPU backend when
// it gives none.
ggml_backend_t new_cpu_backend();
ggml_backend_t gpu_or_new_cpu_backend();

// The backend of the families that load on one backend alone (no CPU
// backend beside it, no scheduler): the engine's GPU choice when `use_gpu`
// and it gives one, else a new CPU backend. A CPU backend takes
// `cpu_threads` when that is above 0 (0: the count is applied later). Null
// when no backend can be made.
ggml_backend_t one_backend(bool use_gpu, int32_t cpu_threads);

// The backends of the families that keep a CPU backend of their own with
// the engine's GPU choice beside it: `cpu` a new CPU backend with
// `n_threads`; `gpu` the engine's choice when `use_gpu` and it is not a CPU
// backend, else null. False after "<tag>: failed to init CPU backend".
bool cpu_and_gpu_backends(ggml_backend_ptr& cpu, ggml_backend_ptr& gpu, int32_t n_threads, bool use_gpu,
                          const char* tag);

// ------------------------------------------------------------ entry points

// The parameter record a family hands out before the caller changes any:
// `n_threads` threads, the summary lines on and the family's GPU choice
// (where the record has the switch); every other field, padding included,
// is zero until the family sets its own defaults.
template <typename P>
P frame_params(bool use_gpu, int32_t n_threads = 4) {
  static_assert(std::is_trivially_copyable_v<P>, "a parameter record is a plain C record");
  P p;
  std::memset(&p, 0, sizeof(p));
  p.n_threads = n_threads;
  p.verbosity = 1;
  if constexpr (requires { p.use_gpu; }) p.use_gpu = use_gpu;
  return p;
}

// The frame's thread count: the record's `n_threads`, or 4 when below 1.
inline int32_t frame_threads(int32_t n_threads) { return n_threads < 1 ? 4 : n_threads; }

// The body of a family's init_from_file: null for a null path; a new
// context, `setup(ctx)` (parameters, seed), then `load(ctx, path)`. An
// allocation failure while loading prints "<tag>: out of memory while loading
// '<path>'". When the load fails the context goes to `release` (the family's
// free) and the result is null.
template <typename Ctx, typename Setup, typename Load, typename Release>
Ctx* init_from_file(const char* path, const char* tag, Setup setup, Load load, Release release) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) Ctx();
  if (c == nullptr) return nullptr;
  setup(*c);
  bool ok = false;
  try {
    ok = load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory while loading '%s'\n", tag, path);
  }
  if (!ok) {
    release(c);
    return nullptr;
  }
  return c;
}

// init_from_file for the families whose whole setup is the copy of their
// parameter record into the context's `params`.
template <typename Ctx, typename P>
Ctx* init_with_params(const char* path, const char* tag, const P& params, bool (*load)(Ctx&, const char*),
                      void (*release)(Ctx*)) {
  return init_from_file<Ctx>(
      path, tag, [&](Ctx& c) { c.params = params; }, load, release);
}

// The free of a context with one backend and its weights (`backend`,
// `weights`): null is ignored; the weights go first, then the backend, then
// the context with everything else it holds.
template <typename Ctx>
void free_one_backend(Ctx* ctx) {
  if (ctx == nullptr) return;
  core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

// -------------------------------------------------------- tokenizer builders

// A token list to a map from entry to index: the first index of a repeated
// entry stays, or the last one does.
std::unordered_map<std::string, int32_t> first_wins(const std::vector<std::string>& list);
std::unordered_map<std::string, int32_t> last_wins(const std::vector<std::string>& list);

// ------------------------------------------------------ weight preparations

// The upsampling matrix of a transposed-convolution weight with ggml extents
// [K, C_out, C_in]: a [C_in, K * C_out] F32 array whose element
// (o * K + t) * C_in + c is the source at tap t, output channel o and input
// channel c. Any float-convertible type; false after a message otherwise or
// when the tensor is not 3-D.
bool upsample_matrix(const ggml_tensor* w, std::vector<float>& out, const char* tag);
// The same on a host array of the source layout.
std::vector<float> upsample_matrix(const float* src, int64_t k, int64_t c_out, int64_t c_in);

// Upsampling copies of one model: one ggml context, one buffer on the main backend.
struct UpsampleSet {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buf;
  std::vector<ggml_tensor*> copies;  // in the order of the sources
  // False after a message; nothing is kept then. Besides the copies the
  // bake holds one block of converted rows, or, when the buffer is not
  // host memory, one staging array of a copy's size: its memory is
  // proportional to the weights it bakes.
  bool build(const std::vector<const ggml_tensor*>& sources, ggml_backend_t backend, const char* tag);
  // The same over stage slots, some of them null (an absent weight): the
  // copies stay aligned with the slots, null where the slot is. False after
  // a message (a weight that is not a [K, C_out, C_in] kernel of a
  // float-convertible type, or no memory); every copy is null then.
  bool build_slots(const std::vector<const ggml_tensor*>& slots, ggml_backend_t backend, const char* tag);
};

// Weight-norm rebuild: w = g * v / |v| per output channel (the outermost
// dimension of v: n_out rows of `row` values). A row of zeros gives zeros.
// False when g does not hold n_out values.
bool weight_norm(const std::vector<float>& g, const std::vector<float>& v, int64_t n_out, std::vector<float>& w);
// From tensors: v [.., n_out] and g with n_out values; a bias, when given,
// must hold at least n_out values. False after a message naming the tensor.
bool weight_norm(const ggml_tensor* g, const ggml_tensor* v, const ggml_tensor* bias, std::vector<float>& w,
                 const char* tag);

// Snake on [channels][n] (channel-major): x + sin(a x)^2 / (a + 1e-9), with
// a = exp(alpha) when `log_alpha`.
void snake(float* x, int64_t n, int64_t channels, const float* alpha, bool log_alpha);

// An F16 copy of any float-convertible tensor through its type's to-float
// routine; false after a message for a type without one.
bool to_f16(const ggml_tensor* t, std::vector<ggml_fp16_t>& out, const char* tag);
// Host floats of a tensor through its type's to-float routine; false after a
// message for a type without one (never reads a block type as F16).
bool read_floats(const ggml_tensor* t, std::vector<float>& out, const char* tag);

}  // namespace core_frame

}  // namespace orvikasr
