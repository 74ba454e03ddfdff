// The table-driven loader frame (see core_loader_frame.h).
#include "core/files/loader_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "core/files/host_weights.h"
#include "core/files/tensor_binder.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr {

namespace core_frame {

namespace {

// Bool and the float types are left out, so a bool stored for an integer member counts as another
// type: refused under kExact, and the default kept under kTolerant.
bool is_int_type(gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
      return true;
    default:
      return false;
  }
}

// The result is false in all cases, so that a reader can print the line and refuse the key in one
// return statement.
bool wrong_type(const char* tag, const char* key, gguf_type stored, const char* wanted) {
  std::fprintf(stderr, "%s: key '%s' is stored as %s, expected %s\n", tag, key, gguf_type_name(stored), wanted);
  return false;
}

// An integer key into [lo, hi] of the member type: a value that does not fit
// refuses the file instead of wrapping (a count of -1 never becomes 4 billion).
template <typename T>
bool read_int(const gguf_context* g, const char* key, KeyTyping typing, gguf_type exact, T& v, const char* tag) {
  // True means "go on", not "found": without a context or without the key, `v` keeps the default
  // the caller put there.
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  // kExact compares the stored type itself, not the value: a 5 stored as u64 is refused for a
  // uint32 member even though it would fit.
  if (typing == KeyTyping::kExact && t != exact) return wrong_type(tag, key, t, gguf_type_name(exact));
  if (!is_int_type(t)) {
    if (typing == KeyTyping::kExact) return wrong_type(tag, key, t, gguf_type_name(exact));
    return true;  // tolerant: another type keeps the default
  }
  long double x = 0;
  core_gguf::kv_integer(g, key, x);
  // Both limits of a 32-bit member fit int64, and the test comes before the cast. 4294967296 for a
  // uint32 member is refused here, where a plain cast would have stored 0.
  constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  if (x < static_cast<long double>(lo) || x > static_cast<long double>(hi)) {
    // The narrowed result is dropped: `v` stays as it was, and the false below is what refuses the
    // file.
    core_gguf::narrow_integer(x, lo, hi, 0, key, std::is_signed_v<T> ? "its int32 member" : "its uint32 member", tag);
    return false;
  }
  v = static_cast<T>(x);
  return true;
}

}  // namespace

bool read_u32(const gguf_context* g, const char* key, KeyTyping typing, uint32_t& v, const char* tag) {
  return read_int<uint32_t>(g, key, typing, GGUF_TYPE_UINT32, v, tag);
}

bool read_i32(const gguf_context* g, const char* key, KeyTyping typing, int32_t& v, const char* tag) {
  return read_int<int32_t>(g, key, typing, GGUF_TYPE_INT32, v, tag);
}

// Integers are not converted: under kTolerant a key stored as i32 keeps the float member's
// default, and under kExact it is refused like any other type but f32.
bool read_f32(const gguf_context* g, const char* key, KeyTyping typing, float& v, const char* tag) {
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  float x = 0.0f;
  if (t == GGUF_TYPE_FLOAT32) {
    x = gguf_get_val_f32(g, id);
  } else if (t == GGUF_TYPE_FLOAT64 && typing == KeyTyping::kTolerant) {
    // The finite test below sees the value after this narrowing, so an f64 such as 1e39, too large
    // for a float, is refused along with a stored infinity.
    x = static_cast<float>(gguf_get_val_f64(g, id));
  } else if (typing == KeyTyping::kExact) {
    return wrong_type(tag, key, t, "f32");
  } else {
    return true;
  }
  // No graph computes with an infinite setting. A NaN is left to the row's
  // range and to the family's own rules, which name it in their words.
  if (std::isinf(x)) {
    std::fprintf(stderr, "%s: %s = %g is not finite\n", tag, key, static_cast<double>(x));
    return false;
  }
  v = x;
  return true;
}

// An integer 1 is not read as true: another type keeps the default under kTolerant and refuses the
// key under kExact.
bool read_bool(const gguf_context* g, const char* key, KeyTyping typing, bool& v, const char* tag) {
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  if (t == GGUF_TYPE_BOOL) {
    v = gguf_get_val_bool(g, id);
  } else if (typing == KeyTyping::kExact) {
    return wrong_type(tag, key, t, "bool");
  }
  return true;
}

bool read_str(const gguf_context* g, const char* key, KeyTyping typing, std::string& v, const char* tag) {
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  if (t == GGUF_TYPE_STRING) {
    v = gguf_get_val_str(g, id);
  } else if (typing == KeyTyping::kExact) {
    return wrong_type(tag, key, t, "str");
  }
  return true;
}

// A missing key and a key of another type differ here under kTolerant: the first keeps the list
// the caller passed in, the second empties it.
bool read_str_list(const gguf_context* g, const char* key, KeyTyping typing, std::vector<std::string>& v,
                   const char* tag) {
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  // The order of the two tests matters, since an element type can be asked of an array key alone.
  if (t != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING) {
    if (typing == KeyTyping::kExact) return wrong_type(tag, key, t, "array of str");
    v.clear();  // the tolerant getter's rule: another type is an empty list
    return true;
  }
  v = core_gguf::kv_str_array(g, key);
  return true;
}

// The elements must be f32 in both typings. An array of f64 is not narrowed as read_f32 does with
// a single value; under kTolerant it leaves the list empty.
bool read_f32_list(const gguf_context* g, const char* key, KeyTyping typing, std::vector<float>& v, const char* tag) {
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  if (t != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_FLOAT32) {
    if (typing == KeyTyping::kExact) return wrong_type(tag, key, t, "array of f32");
    v.clear();
    return true;
  }
  v = core_gguf::kv_f32_array(g, key);
  return true;
}

// Both ends belong to the range. NaN and the infinities are refused on a checked row, while an
// unchecked row lets them through. A double holds 32-bit integers exactly, so such members can be
// compared here without rounding.
bool in_range(const char* tag, const char* key, double v, const KeyRange& r) {
  if (!r.checked) return true;
  if (std::isfinite(v) && v >= r.lo && v <= r.hi) return true;
  std::fprintf(stderr, "%s: %s = %g is outside [%g, %g]\n", tag, key, v, r.lo, r.hi);
  return false;
}

// Sums the sizes the file's own tensor table gives, so it needs no loaded weights; the overload
// below sums tensors that exist already, counting a null entry as nothing.
uint64_t tensor_data_bytes(const gguf_context* g) {
  if (g == nullptr) return 0;
  uint64_t sum = 0;
  const int64_t n = gguf_get_n_tensors(g);
  for (int64_t i = 0; i < n; ++i) sum += gguf_get_tensor_size(g, i);
  return sum;
}

uint64_t tensor_data_bytes(const std::map<std::string, ggml_tensor*>& tensors) {
  uint64_t sum = 0;
  for (const auto& [name, t] : tensors) sum += t != nullptr ? ggml_nbytes(t) : 0;
  return sum;
}

// The allowance is added rather than taken as a minimum, so a file with little or no tensor data
// may still build small tables, and the budget grows byte for byte with the data.
uint64_t table_budget(uint64_t data_bytes) { return data_bytes + kTableAllowance; }

// To be asked before the tables are allocated, as it compares sizes and reserves nothing. A need
// equal to the budget passes.
bool justified(const char* tag, const std::string& what, uint64_t bytes, uint64_t data_bytes) {
  const uint64_t budget = table_budget(data_bytes);
  if (bytes <= budget) return true;
  constexpr double kMb = 1024.0 * 1024.0;
  std::fprintf(stderr,
               "%s: %s would need %.1f MB of host tables, more than the %.1f MB a file with %.1f MB of tensor data "
               "justifies\n",
               tag, what.c_str(), static_cast<double>(bytes) / kMb, static_cast<double>(budget) / kMb,
               static_cast<double>(data_bytes) / kMb);
  return false;
}

// A vocabulary of 0 refuses all ids. As `id` is unsigned, a negative id converted by the caller
// arrives as a huge number and is refused as well.
bool token_below(const char* tag, const char* key, uint64_t id, const char* vocab_key, uint64_t vocab) {
  if (id < vocab) return true;
  std::fprintf(stderr, "%s: %s = %llu is not below %s = %llu\n", tag, key, static_cast<unsigned long long>(id),
               vocab_key, static_cast<unsigned long long>(vocab));
  return false;
}

// Binds one row of a tensor table to its slot; the kind decides what absence means.
// `missing_fatal` is raised here but never cleared, so a caller can pass one flag through a whole
// table, have the faults of all rows printed, and test it once at the end.
void bind_row(const std::map<std::string, ggml_tensor*>& map, const std::string& name, TensorKind kind,
              core_gguf::TensorUse use, ggml_tensor*& slot, const char* tag, bool& missing_fatal, BindResult& res,
              void (*missing_line)(const char* tag, const std::string& name)) {
  Binder b{map, tag, missing_line};
  switch (kind) {
    case TensorKind::kFatal:
      slot = b.req(name);
      break;
    case TensorKind::kReported:
      slot = b.reported(name);
      // Absence is passed on by name for the caller to judge. The name is recorded before the type
      // check below, so this list speaks of tensors not found, not of ones with an unfit type.
      if (slot == nullptr) res.reported.push_back(name);
      break;
    case TensorKind::kSilent:
      slot = b.opt(name);
      break;
    case TensorKind::kDeciding:
      slot = b.opt(name);
      if (slot != nullptr) res.present.push_back(name);
      break;
  }
  // The type check runs for all four kinds, so an optional tensor that is present is held to `use`
  // as a required one is. It can raise b.missing too, which is why the flag is read after it.
  slot = b.typed(slot, use);
  if (b.missing) missing_fatal = true;
}

// The Binder lives for this call alone and its missing flag goes with it, so the returned pointer
// is what the caller has to test.
ggml_tensor* require_typed(const std::map<std::string, ggml_tensor*>& map, const std::string& name,
                           core_gguf::TensorUse use, const char* tag) {
  Binder b{map, tag};
  return b.req(name, use);
}

// Stops at the first refused tensor, in name order since the map is sorted. An empty map passes;
// holds_model is the check that notices a file without tensors of the model.
bool all_typed(const std::map<std::string, ggml_tensor*>& map, core_gguf::TensorUse use, const char* tag) {
  for (const auto& [name, t] : map) {
    if (!core_gguf::check_tensor_type(t, use, tag)) return false;
  }
  return true;
}

// One matching prefix is enough, so a file with part of a model passes here and its gaps are left
// to the binding. `first` is not looked up; it just gives the refusal a tensor name to show.
bool holds_model(const std::map<std::string, ggml_tensor*>& map, std::initializer_list<const char*> prefixes,
                 const char* first, const char* tag) {
  for (const char* p : prefixes) {
    // The names are ordered: the first one not below the prefix begins with
    // it when any does.
    const auto it = map.lower_bound(p);
    // With the names "dec.w" and "enc.0.w", the prefix "enc." lands on "enc.0.w" and matches.
    // Where all names sort below the prefix the iterator is end(), which must be tested before it
    // is read.
    if (it != map.end() && it->first.starts_with(p)) return true;
  }
  std::fprintf(stderr, "%s: the file holds no tensor of the model ('%s' not found)\n", tag, first);
  return false;
}

// The integer is the group's number, and members of a group need not stand together in the list. A
// group wholly absent passes, as does a wholly present one; a null member beside a present one of
// the same number is refused, and the first such pair ends the check.
bool groups_whole(const std::vector<std::pair<int32_t, std::pair<std::string, const ggml_tensor*>>>& members,
                  const char* tag) {
  for (const auto& a : members) {
    if (a.second.second != nullptr) continue;
    for (const auto& b : members) {
      if (b.first == a.first && b.second.second != nullptr) {
        std::fprintf(stderr, "%s: tensor '%s' is missing, but '%s' of its group is present\n", tag,
                     a.second.first.c_str(), b.second.first.c_str());
        return false;
      }
    }
  }
  return true;
}

// Compares the first three letters, so longer names that begin with "CPU" match too; the case of
// the letters counts.
bool is_cpu_name(const char* name) { return name != nullptr && std::strncmp(name, "CPU", 3) == 0; }

// True means "keep to the CPU". Just the switch's first character is read: "1" lets a Vulkan
// backend be used, while null, an empty text or "0" do not. Other backends are not affected.
bool vulkan_to_cpu(const char* name, const char* native_switch) {
  if (name == nullptr || std::strstr(name, "Vulkan") == nullptr) return false;
  return native_switch == nullptr || native_switch[0] != '1';
}

bool wants_gpu(bool use_gpu, const char* force_cpu_switch) {
  return use_gpu && !orvikasr_env::truth(force_cpu_switch, orvikasr_env::Rule::kStandard);
}

// -1 stands for "no limit", which split_applies then turns down. A number beyond int32 is clamped,
// so 5000000000 becomes 2147483647 and not its low bits, 705032704.
int32_t parse_gpu_layers(const char* value) {
  if (value == nullptr) return -1;
  const int64_t v = orvikasr_env::leading_int(value);
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// A split needs two different backends and a limit that leaves at least one layer for the CPU.
// With 12 layers, 0 to 11 split, while 12 or more and negative limits do not. The sign is tested
// before the cast to unsigned.
bool split_applies(int32_t limit, bool distinct_main, uint32_t n_layers) {
  return distinct_main && limit >= 0 && static_cast<uint32_t>(limit) < n_layers;
}

// To be called before load and make_scheduler, which both read `main` and `cpu`. The CPU backend
// is opened in all cases, as it is the fallback and the second entry of the scheduler; failing to
// open it is the one error, while having no GPU is not.
bool FrameCore::open_backends(const FrameSetup& setup, int32_t threads, bool use_gpu, ggml_backend_t (*gpu_source)()) {
  n_threads = threads < 1 ? 4 : threads;
  cpu.reset(ggml_backend_cpu_init());
  if (!cpu) {
    std::fprintf(stderr, "%s: failed to init CPU backend\n", setup.tag);
    return false;
  }
  ggml_backend_cpu_set_n_threads(cpu.get(), n_threads);
  // `main` is a borrowed pointer to what `cpu` or `gpu` owns. It is set to the CPU first, so the
  // early returns below leave it valid.
  main = cpu.get();
  if (!use_gpu) return true;
  ggml_backend_ptr g(gpu_source != nullptr ? gpu_source() : orvikasr_init_gpu_backend());
  if (!g) return true;  // silent fallback
  // A true answer from the policy turns the backend down: `g` is still the owner here, so
  // returning frees it and `main` stays on the CPU.
  if (setup.main_policy != nullptr && setup.main_policy(ggml_backend_name(g.get()))) return true;
  gpu = std::move(g);
  main = gpu.get();
  return true;
}

// This function and the next have the signature of open_backends' `gpu_source`. The caller owns
// the backend they return, which is null if the CPU one cannot be opened.
ggml_backend_t new_cpu_backend() { return ggml_backend_cpu_init(); }

ggml_backend_t gpu_or_new_cpu_backend() {
  ggml_backend_t b = orvikasr_init_gpu_backend();
  return b != nullptr ? b : ggml_backend_cpu_init();
}

// The caller owns the result. A thread count of 0 or less leaves ggml's default, and the count is
// set after asking whether the backend is a CPU one, because the setter accepts no other kind.
ggml_backend_t one_backend(bool use_gpu, int32_t cpu_threads) {
  ggml_backend_t b = use_gpu ? orvikasr_init_gpu_backend() : nullptr;
  if (b == nullptr) b = ggml_backend_cpu_init();
  if (b != nullptr && cpu_threads > 0 && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, cpu_threads);
  return b;
}

// Having no GPU still returns true, so callers test `gpu` itself. A source that hands back a CPU
// backend has it freed here, so the pair never holds two CPU backends from this call. Unlike
// open_backends, the thread count is passed on as given.
bool cpu_and_gpu_backends(ggml_backend_ptr& cpu, ggml_backend_ptr& gpu, int32_t n_threads, bool use_gpu,
                          const char* tag) {
  cpu.reset(ggml_backend_cpu_init());
  if (cpu == nullptr) {
    std::fprintf(stderr, "%s: failed to init CPU backend\n", tag);
    return false;
  }
  ggml_backend_cpu_set_n_threads(cpu.get(), n_threads);
  if (use_gpu) {
    ggml_backend_ptr b(orvikasr_init_gpu_backend());
    if (b != nullptr && !ggml_backend_is_cpu(b.get())) gpu = std::move(b);
  }
  return true;
}

bool FrameCore::load(const FrameSetup& setup, const char* path) {
  // Reset first, so that a second load without a split does not keep the limit of an earlier one.
  gpu_layers = -1;
  if (setup.load == LoadMode::kLayerSplit) {
    const int32_t limit = parse_gpu_layers(orvikasr_env::value("ORVIKASR_N_GPU_LAYERS"));
    // With 12 layers and a limit of 5, layers 0 to 4 go to `main` and 5 to 11 to the CPU. Where
    // the split does not apply, control falls through to the plain load below; a split that fails
    // is not tried again that way.
    if (split_applies(limit, main != cpu.get(), setup.n_layers)) {
      core_gguf::PrefixLimit sel{setup.layer_prefix, limit};
      if (!core_gguf::load_weights_split(path, main, cpu.get(), core_gguf::is_gpu_tensor_with_prefix, &sel, setup.tag,
                                         weights)) {
        std::fprintf(stderr, "%s: split load failed from '%s'\n", setup.tag, path);
        return false;
      }
      gpu_layers = limit;
      std::fprintf(stderr, "%s: layer offload: gpu=[0,%d), cpu=[%d,%d) (ORVIKASR_N_GPU_LAYERS=%d)\n", setup.tag, limit,
                   limit, static_cast<int32_t>(setup.n_layers), limit);
      return true;
    }
  }
  bool ok = false;
  // Fitting shares the weights between two backends, so with the CPU as `main` there is nothing to
  // share and the plain load is used.
  if (setup.load == LoadMode::kFit && main != cpu.get()) {
    ok = core_gguf::load_weights_fit(path, main, cpu.get(), setup.tag, weights, nullptr);
  } else {
    ok = core_gguf::load_weights(path, main, setup.tag, weights);
  }
  if (!ok) {
    std::fprintf(stderr,
                 setup.quote_path ? "%s: failed to load weights from '%s'\n" : "%s: failed to load weights from %s\n",
                 setup.tag, path);
  }
  return ok;
}

// With is_cpu_name as the policy, a GPU source that falls back to a CPU backend is turned down in
// open_backends, and the scheduler does not get two CPU backends.
FrameSetup gpu_beside_cpu(const char* tag, int32_t nodes) {
  FrameSetup setup;
  setup.tag = tag;
  setup.node_budget = nodes;
  setup.main_policy = is_cpu_name;
  return setup;
}

// Needs open_backends first. ggml's scheduler prefers earlier entries and wants the CPU last,
// hence `main` before `cpu`; where both are the same backend it is listed once.
bool FrameCore::make_scheduler(const FrameSetup& setup) {
  ggml_backend_t list[2] = {main, cpu.get()};
  const int n = main == cpu.get() ? 1 : 2;
  const int32_t budget = setup.node_budget > 0 ? setup.node_budget : 16384;
  sched.reset(core_sched::new_sched(list, nullptr, n, static_cast<size_t>(budget), setup.tag));
  if (!sched) {
    std::fprintf(stderr, "%s: %s\n", setup.tag, setup.sched_failed);
    return false;
  }
  // Room for the tensor headers and the graph of `budget` nodes, not for tensor data. It uses the
  // same budget as the scheduler, so a change to one must go with the other.
  compute_meta.assign(ggml_tensor_overhead() * static_cast<size_t>(budget) +
                          ggml_graph_overhead_custom(static_cast<size_t>(budget), false),
                      0);
  return true;
}

// The count is taken as it comes, without the fallback to 4 in open_backends. It reaches the CPU
// backend alone and is merely stored while none is open.
void FrameCore::set_threads(int32_t n) {
  n_threads = n;
  if (cpu) ggml_backend_cpu_set_n_threads(cpu.get(), n);
}

// For names that must outlive the string they came from: the pointer stays valid for the rest of
// the run, and equal texts share one. Entries are never removed, so the set grows with the number
// of different names. The lock lets several threads ask at once.
const char* kept_name(const std::string& name) {
  static std::mutex lock;
  static std::unordered_set<std::string> names;  // node-based: an entry's text never moves
  std::lock_guard<std::mutex> hold(lock);
  return names.insert(name).first->c_str();
}

// emplace leaves an existing entry alone, so a repeated text keeps its lowest index: {"a", "b",
// "a"} maps "a" to 0. last_wins overwrites instead and gives 2.
std::unordered_map<std::string, int32_t> first_wins(const std::vector<std::string>& list) {
  std::unordered_map<std::string, int32_t> m;
  m.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) m.emplace(list[i], static_cast<int32_t>(i));
  return m;
}

std::unordered_map<std::string, int32_t> last_wins(const std::vector<std::string>& list) {
  std::unordered_map<std::string, int32_t> m;
  m.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) m[list[i]] = static_cast<int32_t>(i);
  return m;
}

// A null tensor is refused without a line, so a caller that needs one must report it itself. `out`
// is untouched on both refusals.
bool read_floats(const ggml_tensor* t, std::vector<float>& out, const char* tag) {
  if (t == nullptr) return false;
  if (!core_host_weights::converts_to_float(t->type)) {
    std::fprintf(stderr, "%s: tensor '%s' is stored as %s, which has no float conversion\n", tag, t->name,
                 ggml_type_name(t->type));
    return false;
  }
  out = core_host_weights::tensor_floats(t);
  return true;
}

namespace {

void upsample_into(const float* src, int64_t k, int64_t c_out, int64_t c_in, float* out) {
  // src[(c * c_out + o) * k + t] is row c, column o * k + t of a c_in by
  // c_out * k matrix, and out is its transpose. A blocked transpose touches a
  // bounded set of pages and cache lines at a time (a plain strided copy
  // missed the TLB on nearly every element).
  constexpr int64_t kBlock = 32;
  const int64_t cols = c_out * k;
  // 32 by 32 floats are moved at a time, and std::min cuts the last block: 40 rows go as 0 to 31
  // and 32 to 39. With k 2, c_out 1 and c_in 2, {1, 2, 3, 4} becomes {1, 3, 2, 4}.
  for (int64_t r0 = 0; r0 < c_in; r0 += kBlock) {
    const int64_t r1 = std::min(c_in, r0 + kBlock);
    for (int64_t j0 = 0; j0 < cols; j0 += kBlock) {
      const int64_t j1 = std::min(cols, j0 + kBlock);
      for (int64_t j = j0; j < j1; ++j) {
        float* dst = out + j * c_in;
        for (int64_t r = r0; r < r1; ++r) dst[r] = src[r * cols + j];
      }
    }
  }
}

}  // namespace

// `src` must hold k * c_out * c_in floats; nothing here can check it.
std::vector<float> upsample_matrix(const float* src, int64_t k, int64_t c_out, int64_t c_in) {
  std::vector<float> out(static_cast<size_t>(k * c_out * c_in));
  upsample_into(src, k, c_out, c_in, out.data());
  return out;
}

// The result has k * c_out rows of c_in floats, the same layout UpsampleSet::build gives its
// copies. `out` is resized after the reading has succeeded, so a refusal leaves it as it was.
bool upsample_matrix(const ggml_tensor* w, std::vector<float>& out, const char* tag) {
  if (w == nullptr) return false;
  if (w->ne[3] != 1 || w->ne[0] < 1 || w->ne[1] < 1 || w->ne[2] < 1) {
    std::fprintf(stderr, "%s: tensor '%s' is not a [K, C_out, C_in] kernel\n", tag, w->name);
    return false;
  }
  std::vector<float> src;
  if (!read_floats(w, src, tag)) return false;
  out.resize(src.size());
  upsample_into(src.data(), w->ne[0], w->ne[1], w->ne[2], out.data());
  return true;
}

namespace {

// The upsampling matrix of `w` into `dst` (c_in floats per output row), a
// block of input channels at a time: the memory beside the two tensors is
// one block of converted rows.
void bake_blocks(const ggml_tensor* w, float* dst) {
  const int64_t k = w->ne[0], c_out = w->ne[1], c_in = w->ne[2];
  const int64_t cols = k * c_out;
  constexpr int64_t kBlock = 32;
  std::vector<float> block(static_cast<size_t>(std::min(kBlock, c_in) * cols));
  for (int64_t r0 = 0; r0 < c_in; r0 += kBlock) {
    const int64_t r1 = std::min(c_in, r0 + kBlock);
    for (int64_t r = r0; r < r1; ++r) {
      for (int64_t o = 0; o < c_out; ++o) {
        // Row r * c_out + o of the kernel holds the k taps of one input and output channel. With
        // c_out 4, r 2 and o 1 it is row 9, and it lands k floats into that input channel's line
        // of the block.
        core_host_weights::row_floats(w, r * c_out + o, block.data() + (r - r0) * cols + o * k);
      }
    }
    // Each pass fills columns r0 to r1 - 1 of all output rows, so `dst` is complete after the last
    // pass. The block is indexed from r0, the output by the full r.
    for (int64_t j = 0; j < cols; ++j) {
      float* row = dst + j * c_in;
      for (int64_t r = r0; r < r1; ++r) row[r] = block[static_cast<size_t>((r - r0) * cols + j)];
    }
  }
}

}  // namespace

// Sources are borrowed and merely read during the call, while the copies belong to this object. On
// failure the set is left empty, with no copies of an earlier build.
bool UpsampleSet::build(const std::vector<const ggml_tensor*>& sources, ggml_backend_t backend, const char* tag) {
  copies.clear();
  buf.reset();
  // The last field is no_alloc: the context holds just the tensor headers, and their data comes
  // with the backend buffer below.
  ggml_init_params ip{ggml_tensor_overhead() * sources.size() + 4096, nullptr, true};
  ctx.reset(ggml_init(ip));
  if (!ctx) {
    std::fprintf(stderr, "%s: cannot make the upsampling context\n", tag);
    return false;
  }
  // All sources are checked before the buffer is allocated, so an unfit one costs no device
  // memory.
  for (const ggml_tensor* w : sources) {
    if (w == nullptr || w->ne[3] != 1 || w->ne[0] < 1 || w->ne[1] < 1 || w->ne[2] < 1) {
      std::fprintf(stderr, "%s: tensor '%s' is not a [K, C_out, C_in] kernel\n", tag, w != nullptr ? w->name : "");
      copies.clear();
      ctx.reset();
      return false;
    }
    if (!core_host_weights::converts_to_float(w->type)) {
      std::fprintf(stderr, "%s: tensor '%s' is stored as %s, which has no float conversion\n", tag, w->name,
                   ggml_type_name(w->type));
      copies.clear();
      ctx.reset();
      return false;
    }
    copies.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, w->ne[2], w->ne[0] * w->ne[1]));
  }
  buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  // ggml returns no buffer for a context without tensors, so null is a failure only when there
  // were sources. An empty list succeeds with no copies.
  if (!buf && !sources.empty()) {
    std::fprintf(stderr, "%s: cannot allocate the upsampling copies\n", tag);
    copies.clear();
    ctx.reset();
    return false;
  }
  // Each copy is written where it lives when the buffer is host memory, and
  // otherwise through one staging array of its size: the bake takes the
  // copies and at most one more of the largest, never a float copy of every
  // source beside them.
  const bool host = buf && ggml_backend_buffer_is_host(buf.get());
  std::vector<float> staging;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (host) {
      bake_blocks(sources[i], static_cast<float*>(copies[i]->data));
      continue;
    }
    staging.assign(static_cast<size_t>(ggml_nelements(copies[i])), 0.0f);
    bake_blocks(sources[i], staging.data());
    // The set call has finished with the array when it returns, so the next copy can reuse it.
    ggml_backend_tensor_set(copies[i], staging.data(), 0, staging.size() * sizeof(float));
  }
  return true;
}

// Keeps the copies in step with the slots: {A, null, B} is built as two copies and stored as {copy
// of A, null, copy of B}. On failure `copies` still has one entry per slot, all null, so it can be
// indexed but must not be used.
bool UpsampleSet::build_slots(const std::vector<const ggml_tensor*>& slots, ggml_backend_t backend, const char* tag) {
  std::vector<const ggml_tensor*> present;
  for (const ggml_tensor* w : slots) {
    if (w != nullptr) present.push_back(w);
  }
  const bool ok = build(present, backend, tag);
  std::vector<ggml_tensor*> aligned(slots.size(), nullptr);
  size_t next = 0;
  for (size_t i = 0; ok && i < slots.size(); ++i) {
    if (slots[i] != nullptr) aligned[i] = copies[next++];
  }
  copies = std::move(aligned);
  return ok;
}

// Scales each of the n_out rows of `v` to the length its `g` gives: with g 10 and the row (3, 4),
// the sum of squares is 25, the scale 10 / 5 = 2 and the result (6, 8). The n_out test comes
// first, as it keeps the remainder from dividing by zero.
bool weight_norm(const std::vector<float>& g, const std::vector<float>& v, int64_t n_out, std::vector<float>& w) {
  if (n_out < 1 || static_cast<int64_t>(g.size()) != n_out || v.size() % static_cast<size_t>(n_out) != 0) {
    return false;
  }
  const size_t row = v.size() / static_cast<size_t>(n_out);
  w.assign(v.size(), 0.0f);
  for (int64_t o = 0; o < n_out; ++o) {
    const float* vr = v.data() + static_cast<size_t>(o) * row;
    double ss = 0.0;
    for (size_t i = 0; i < row; ++i) ss += static_cast<double>(vr[i]) * vr[i];
    if (ss <= 0.0) continue;  // a zero row stays zero, never NaN
    const double scale = g[static_cast<size_t>(o)] / std::sqrt(ss);
    float* wr = w.data() + static_cast<size_t>(o) * row;
    for (size_t i = 0; i < row; ++i) wr[i] = static_cast<float>(vr[i] * scale);
  }
  return true;
}

bool weight_norm(const ggml_tensor* g, const ggml_tensor* v, const ggml_tensor* bias, std::vector<float>& w,
                 const char* tag) {
  if (g == nullptr || v == nullptr) return false;
  int64_t n_out = v->ne[0];
  // The output channels are the outermost dimension larger than 1: a [3, 4, 8] tensor has ne[3] =
  // 1, which is passed over, and gives 8. Dimension 0 ends the search whatever its size.
  for (int d = GGML_MAX_DIMS - 1; d >= 0; --d) {
    if (v->ne[d] > 1 || d == 0) {
      n_out = v->ne[d];
      break;
    }
  }
  if (ggml_nelements(g) != n_out) {
    std::fprintf(stderr, "%s: tensor '%s' holds %lld values, expected %lld (one per output channel of '%s')\n", tag,
                 g->name, static_cast<long long>(ggml_nelements(g)), static_cast<long long>(n_out), v->name);
    return false;
  }
  // The bias is neither read nor changed here; its length is checked so that a later read of n_out
  // values stays inside it. `g` and `bias` are compared by element count, so their shapes do not
  // matter.
  if (bias != nullptr && ggml_nelements(bias) < n_out) {
    std::fprintf(stderr, "%s: bias '%s' holds %lld values, fewer than the %lld output channels of '%s'\n", tag,
                 bias->name, static_cast<long long>(ggml_nelements(bias)), static_cast<long long>(n_out), v->name);
    return false;
  }
  std::vector<float> gf;
  std::vector<float> vf;
  if (!read_floats(g, gf, tag) || !read_floats(v, vf, tag)) return false;
  return weight_norm(gf, vf, n_out, w);
}

// Works in place on channels stored one after another, n samples each, with one alpha per channel:
// x becomes x + sin(a * x)^2 / a. With `log_alpha`, a stored 0 means a = 1.
void snake(float* x, int64_t n, int64_t channels, const float* alpha, bool log_alpha) {
  for (int64_t c = 0; c < channels; ++c) {
    const float a = log_alpha ? std::exp(alpha[c]) : alpha[c];
    // The small term keeps the division finite for a = 0, where the sine is 0 as well and the
    // samples stay unchanged.
    const float inv = 1.0f / (a + 1e-9f);
    float* row = x + c * n;
    for (int64_t i = 0; i < n; ++i) {
      const float s = std::sin(a * row[i]);
      row[i] += inv * s * s;
    }
  }
}

// Contiguous F16 data is copied bit for bit through the backend, so it need not be in host memory.
// Other tensors, F16 with gaps among them, go through floats, and a null one is refused by
// read_floats without a line.
bool to_f16(const ggml_tensor* t, std::vector<ggml_fp16_t>& out, const char* tag) {
  if (t != nullptr && t->type == GGML_TYPE_F16 && ggml_is_contiguous(t)) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(ggml_fp16_t));
    return true;
  }
  std::vector<float> f;
  if (!read_floats(t, f, tag)) return false;
  out.resize(f.size());
  ggml_cpu_fp32_to_fp16(f.data(), out.data(), static_cast<int64_t>(f.size()));
  return true;
}

}  // namespace core_frame

}  // namespace orvikasr
