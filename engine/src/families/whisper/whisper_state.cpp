// The recogniser's context and state: compute backends, the three KV caches,
// alignment-head masks, the four graph schedulers reserved from worst-case
// graphs, graph execution with the CPU thread-pool registry, and the
// creation and release entry points.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/diagnostics/imatrix.h"
#include "core/kernels/busy_pass.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/compute_warm.h"
#include "core/runtime/gpu_pref.h"
#include "families/whisper/whisper_impl.h"
#include "ggml-cpu.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

struct PoolEntry {
  ggml_threadpool_t pool = nullptr;
  int n_threads = 0;
  // The threads of the decoding passes that the rest of the machine leaves
  // less than their count (made by the open's warm-up).
  std::unique_ptr<core_busy::Pool> busy;
};

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<ggml_backend_t, PoolEntry>& pool_registry() {
  static std::unordered_map<ggml_backend_t, PoolEntry> r;
  return r;
}

// The busy pass of the scheduler's CPU backend, with at least n_threads
// threads; under pool_mutex.
core_busy::Pool& busy_pool(ggml_backend_sched_t sched, int n_threads) {
  PoolEntry& e = pool_registry()[ggml_backend_sched_get_backend(sched, 0)];
  if (e.busy == nullptr || e.busy->threads() < n_threads) e.busy = std::make_unique<core_busy::Pool>(n_threads);
  return *e.busy;
}

void ggml_log_sink(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_DEBUG || level == GGML_LOG_LEVEL_INFO || level == GGML_LOG_LEVEL_CONT) return;
  std::fputs(text, stderr);
}

int32_t pad256(int32_t n) { return (n + 255) / 256 * 256; }

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, ggml_type type, int64_t n_state, int64_t n_layer,
                   int32_t n_ctx) {
  cache.head = 0;
  cache.size = static_cast<uint32_t>(n_ctx);
  cache.cells.assign(static_cast<size_t>(n_ctx), KvCell{});
  ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
  cache.ctx.reset(ggml_init(p));
  if (cache.ctx == nullptr) {
    log(kError, "%s: failed to allocate memory for the kv cache context\n", "whisper_kv_cache_init");
    return false;
  }
  cache.k = ggml_new_tensor_1d(cache.ctx.get(), type, n_state * n_layer * n_ctx);
  cache.v = ggml_new_tensor_1d(cache.ctx.get(), type, n_state * n_layer * n_ctx);
  cache.buffer.reset(ggml_backend_alloc_ctx_tensors(cache.ctx.get(), backend));
  if (cache.buffer == nullptr) {
    log(kError, "%s: failed to allocate memory for the kv cache\n", "whisper_kv_cache_init");
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer.get(), 0);
  return true;
}

void kv_cache_free(KvCache& cache) {
  cache.buffer.reset();
  cache.ctx.reset();
  cache.k = cache.v = nullptr;
}

size_t kv_bytes(const KvCache& c) { return ggml_nbytes(c.k) + ggml_nbytes(c.v); }

template <typename Build>
bool sched_graph_init(Sched& s, const std::vector<ggml_backend_ptr>& backends, Build build) {
  // Borrowed handles: the state owns the backends.
  std::vector<ggml_backend_t> handles;
  handles.reserve(backends.size());
  for (const ggml_backend_ptr& b : backends) handles.push_back(b.get());
  s.sched.reset(orvikasr::core_sched::new_sched(handles.data(), nullptr, static_cast<int>(handles.size()), 4096,
                                                "whisper", false, true));
  if (s.sched == nullptr) return false;
  orvikasr_imatrix_install(s.sched.get());
  s.meta.resize(ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false));
  // Allocated and written now, with the weights the graph reads mapped in,
  // so that the first call runs as fast as the later ones.
  ggml_cgraph* gf = build();
  if (gf == nullptr || !core_warm::reserve_and_touch(s.sched.get(), gf)) {
    log(kError, "%s: failed to allocate the compute buffer\n", "whisper_sched_graph_init");
    return false;
  }
  return true;
}

size_t sched_size(const Sched& s, const std::vector<ggml_backend_ptr>& backends) {
  size_t total = s.meta.size();
  for (const ggml_backend_ptr& b : backends) total += ggml_backend_sched_get_buffer_size(s.sched.get(), b.get());
  return total;
}

bool aheads_masks_init(const whisper_context_params& params, const Dims& hp, whisper_state& state) {
  const char* tag = "aheads_masks_init";
  const int L = hp.n_text_layer, H = hp.n_text_head;
  const std::vector<whisper_alignment_head>* list = nullptr;
  std::vector<whisper_alignment_head> custom;
  switch (params.dtw_aheads_preset) {
    case ORVIKASR_AHEADS_NONE:
      log(kError, "%s: dtw_aheads_preset should be != DTW_AHEADS_NONE\n", tag);
      return false;
    case ORVIKASR_AHEADS_TOP_LAYERS:
      if (params.dtw_n_top < 1 || params.dtw_n_top > L) {
        log(kError, "%s: dtw_n_top must be between %d and %d for this model.", tag, 1, L);
        return false;
      }
      break;
    case ORVIKASR_AHEADS_LISTED:
      if (params.dtw_aheads.n_heads == 0) {
        log(kError, "%s: dtw_aheads.n_heads should be > 0", tag);
        return false;
      }
      if (params.dtw_aheads.heads == nullptr) {
        log(kError, "%s: dtw_aheads.heads unset", tag);
        return false;
      }
      custom.assign(params.dtw_aheads.heads, params.dtw_aheads.heads + params.dtw_aheads.n_heads);
      list = &custom;
      break;
    default:
      list = alignment_head_preset(params.dtw_aheads_preset);
      if (list == nullptr) {
        log(kError, "%s: unknown dtw_aheads_preset %d\n", tag, params.dtw_aheads_preset);
        return false;
      }
      break;
  }
  if (list != nullptr) {
    for (const whisper_alignment_head& h : *list) {
      if (h.text_layer >= L) {
        log(kError, "%s: tried to set alignment head on text layer %d, but model only has %d text layers", tag,
            h.text_layer + 1, L);
        return false;
      }
      if (h.text_layer < 0) {
        log(kError, "%s: tried to set alignment head on text layer < 0", tag);
        return false;
      }
      if (h.head >= H) {
        log(kError, "%s: tried to set alignment head on head %d, but model only has %d heads", tag, h.head + 1, H);
        return false;
      }
      if (h.head < 0) {
        log(kError, "%s: tried to set alignment head on head < 0", tag);
        return false;
      }
    }
  }
  ggml_init_params p = {static_cast<size_t>(L) * ggml_tensor_overhead(), nullptr, true};
  state.aheads_ctx.reset(ggml_init(p));
  if (state.aheads_ctx == nullptr) {
    log(kError, "%s: failed to allocate memory for the aheads_masks context\n", tag);
    return false;
  }
  std::vector<std::vector<int32_t>> heads(static_cast<size_t>(L));
  state.aheads_masks.assign(static_cast<size_t>(L), nullptr);
  for (int il = 0; il < L; ++il) {
    heads[static_cast<size_t>(il)] = alignment_heads_of_layer(params, il, L, H);
    if (heads[static_cast<size_t>(il)].empty()) continue;
    state.aheads_masks[static_cast<size_t>(il)] = ggml_new_tensor_2d(
        state.aheads_ctx.get(), GGML_TYPE_F32, H, static_cast<int64_t>(heads[static_cast<size_t>(il)].size()));
  }
  state.aheads_buffer.reset(ggml_backend_alloc_ctx_tensors(state.aheads_ctx.get(), state.backends.front().get()));
  if (state.aheads_buffer == nullptr) {
    log(kError, "%s: failed to allocate memory for aheads_masks\n", tag);
    return false;
  }
  for (int il = 0; il < L; ++il) {
    ggml_tensor* m = state.aheads_masks[static_cast<size_t>(il)];
    if (m == nullptr) continue;
    std::vector<float> data(static_cast<size_t>(ggml_nelements(m)), 0.0f);
    const auto& hs = heads[static_cast<size_t>(il)];
    for (size_t k = 0; k < hs.size(); ++k) data[k * static_cast<size_t>(H) + static_cast<size_t>(hs[k])] = 1.0f;
    ggml_backend_tensor_set(m, data.data(), 0, ggml_nbytes(m));
  }
  return true;
}

// A batch of `n` tokens at positions 0..n-1, each of sequence 0, with the
// logits of the last one: the shape of a prompt's pass.
Batch prompt_batch(int n) {
  Batch b;
  b.n_tokens = n;
  b.token.assign(static_cast<size_t>(n), 0);
  b.pos.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b.pos[static_cast<size_t>(i)] = i;
  b.n_seq_id.assign(static_cast<size_t>(n), 1);
  b.seq_id.assign(static_cast<size_t>(n), std::vector<int32_t>(8, 0));
  b.logits.assign(static_cast<size_t>(n), 0);
  if (n > 0) b.logits.back() = 1;
  return b;
}

// The tokens of the decoding pass the open runs once: more than a first
// window's prompt (its start tokens and a short initial prompt) or a beam
// search's step takes, so that the CPU backend's work memory, which grows
// with a pass's tokens, is sized before the first call.
constexpr int kWarmPassTokens = 16;

// One layer of the encoder (and of the cross keys and values) over a whole
// window, then one decoding pass, run once through the reserved buffers:
// the compute threads start, the kernels size their per-thread rows and
// the CPU backend its work memory now, so that the first encoding and the
// first decoding pass run as fast as the ones after them. The stores the
// encoder's passes write are rewritten by every encoding; the decoding
// pass writes zeros into the cache cells at its end, which a decoding
// writes before it reads them. A model whose warm-up fails is reported by
// its first encoding, as without it.
void warm_encoder(whisper_context& ctx, whisper_state& state) {
  const int threads = encoder_warm_threads();
  // Passes over zeros: nothing for the importance matrix or the dump.
  const core_imatrix::Pause pause;
  const auto run = [&](Sched& s, ggml_cgraph* gf) {
    if (gf == nullptr || !orvikasr::core_sched::alloc_graph(s.sched.get(), gf)) {
      ggml_backend_sched_reset(s.sched.get());
      return false;
    }
    core_warm::zero_inputs(gf);
    // On every thread a later call may take, however busy the machine is
    // now: each sizes its rows here.
    return compute_graph(s.sched.get(), gf, threads, threads);
  };
  // The rows the encoder copies its mel window into, at a window's size.
  const Dims& hp = ctx.model.hparams;
  state.inp_mel.assign(static_cast<size_t>(2 * n_audio_ctx_of(ctx, state)) * hp.n_mels, 0.0f);
  if (!run(state.sched_conv, build_conv_graph(ctx, state))) return;
  if (!run(state.sched_encode, build_encoder_graph(ctx, state, 1))) return;
  if (!run(state.sched_cross, build_cross_graph(ctx, state, 1))) return;
  const Batch pass = prompt_batch(std::min(kWarmPassTokens, hp.n_text_ctx));
  run(state.sched_decode, build_decoder_graph(ctx, state, pass, ctx.params.dtw_token_timestamps, true));
  ggml_backend_sched_reset(state.sched_decode.sched.get());
  // A pass of one token through the busy pass's threads, which a decoding
  // capped by a busy machine takes later: they start and size their rows
  // here.
  if (threads < 2) return;
  ggml_backend_sched_t decode = state.sched_decode.sched.get();
  ggml_cgraph* one = build_decoder_graph(ctx, state, prompt_batch(1), false, true);
  if (one != nullptr && orvikasr::core_sched::alloc_graph(decode, one) && core_busy::takes(decode)) {
    warm_busy(decode, one, threads);
  }
  ggml_backend_sched_reset(decode);
}

struct WhisperStateRelease {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

whisper_state* init_state(whisper_context& ctx) {
  const char* tag = "whisper_init_state";
  const Dims& hp = ctx.model.hparams;
  // Released on every early return and on a throw, handed out at the end.
  std::unique_ptr<whisper_state, WhisperStateRelease> owner(new whisper_state);
  whisper_state* state = owner.get();
  state->backends = backend_init(ctx.params);
  if (state->backends.empty()) {
    log(kError, "%s: whisper_backend_init() failed\n", tag);
    return nullptr;
  }
  state->kv_self_decoders = 1;
  const ggml_type cache = cache_type(ctx, *state);
  if (!kv_cache_init(state->kv_self, state->backends.front().get(), cache, hp.n_text_state, hp.n_text_layer,
                     pad256(hp.n_text_ctx))) {
    log(kError, "%s: whisper_kv_cache_init() failed for self-attention cache\n", tag);
    return nullptr;
  }
  log(kInfo, "%s: kv self size  = %7.2f MB\n", tag, kv_bytes(state->kv_self) / 1e6);
  if (!kv_cache_init(state->kv_cross, state->backends.front().get(), cache, hp.n_text_state, hp.n_text_layer,
                     pad256(hp.n_audio_ctx))) {
    log(kError, "%s: whisper_kv_cache_init() failed for cross-attention cache\n", tag);
    return nullptr;
  }
  log(kInfo, "%s: kv cross size = %7.2f MB\n", tag, kv_bytes(state->kv_cross) / 1e6);
  if (!kv_cache_init(state->kv_pad, state->backends.front().get(), cache, hp.n_audio_state, 1,
                     pad256(hp.n_audio_ctx))) {
    return nullptr;
  }
  log(kInfo, "%s: kv pad  size  = %7.2f MB\n", tag, kv_bytes(state->kv_pad) / 1e6);
  {
    ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
    state->io_ctx.reset(ggml_init(p));
    ggml_context* io = state->io_ctx.get();
    const int64_t n = static_cast<int64_t>(hp.n_audio_ctx) * hp.n_audio_state;
    state->conv_store = io != nullptr ? ggml_new_tensor_1d(io, GGML_TYPE_F32, n) : nullptr;
    state->enc_store = io != nullptr ? ggml_new_tensor_1d(io, GGML_TYPE_F32, n) : nullptr;
    state->io_buffer.reset(io != nullptr ? ggml_backend_alloc_ctx_tensors(io, state->backends.front().get()) : nullptr);
    if (state->io_buffer == nullptr) {
      log(kError, "%s: failed to allocate the encoder output buffers\n", tag);
      return nullptr;
    }
  }
  if (ctx.params.dtw_token_timestamps) {
    if (!aheads_masks_init(ctx.params, hp, *state)) {
      log(kError, "%s: aheads_masks_init() failed for alignment heads masks\n", tag);
      return nullptr;
    }
    log(kInfo, "%s: alignment heads masks size = %ld B\n", tag,
        static_cast<long>(ggml_backend_buffer_get_size(state->aheads_buffer.get())));
  }
  state->logits.reserve(static_cast<size_t>(hp.n_vocab) * hp.n_text_ctx);
  Batch& b = state->batch;
  b.n_tokens = 0;
  b.token.assign(static_cast<size_t>(hp.n_text_ctx), 0);
  b.pos.assign(static_cast<size_t>(hp.n_text_ctx), 0);
  b.n_seq_id.assign(static_cast<size_t>(hp.n_text_ctx), 0);
  b.seq_id.assign(static_cast<size_t>(hp.n_text_ctx), std::vector<int32_t>(8, 0));
  b.logits.assign(static_cast<size_t>(hp.n_text_ctx), 0);
  Decoder& d0 = state->decoders[0];
  d0.tokens.reserve(static_cast<size_t>(hp.n_text_ctx));
  d0.probs.reserve(static_cast<size_t>(hp.n_vocab));
  d0.logits.reserve(static_cast<size_t>(hp.n_vocab));
  d0.logprobs.reserve(static_cast<size_t>(hp.n_vocab));
  d0.logits_id.reserve(static_cast<size_t>(hp.n_vocab));
  d0.rng = std::mt19937(0);

  struct Step {
    Sched* s;
    const char *fail, *size;
    std::function<ggml_cgraph*()> build;
  };
  const Step steps[] = {
      {&state->sched_conv, "%s: failed to init conv allocator\n", "%s: compute buffer (conv)   = %7.2f MB\n",
       [&] { return build_conv_graph(ctx, *state); }},
      {&state->sched_encode, "%s: failed to init encoder allocator\n", "%s: compute buffer (encode) = %7.2f MB\n",
       [&] { return build_encoder_graph(ctx, *state); }},
      {&state->sched_cross, "%s: failed to init cross allocator\n", "%s: compute buffer (cross)  = %7.2f MB\n",
       [&] { return build_cross_graph(ctx, *state); }},
      {&state->sched_decode, "%s: failed to init decoder allocator\n", "%s: compute buffer (decode) = %7.2f MB\n",
       [&]() -> ggml_cgraph* {
         const Batch worst = prompt_batch(hp.n_text_ctx);
         return build_decoder_graph(ctx, *state, worst, ctx.params.dtw_token_timestamps, true);
       }},
  };
  for (const Step& st : steps) {
    if (!sched_graph_init(*st.s, state->backends, st.build)) {
      log(kError, st.fail, tag);
      return nullptr;
    }
    log(kInfo, st.size, tag, sched_size(*st.s, state->backends) / 1e6);
  }
  warm_encoder(ctx, *state);
  return owner.release();
}

}  // namespace

int encoder_warm_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw, 1u, 8u));
}

ggml_type cache_type(const whisper_context& ctx, const whisper_state& state) {
  const bool cpu = !state.backends.empty() && ggml_backend_is_cpu(state.backends.front().get());
  return ctx.params.flash_attn && cpu ? GGML_TYPE_F32 : ctx.itype;
}

bool kv_self_init(whisper_context& ctx, whisper_state& state, int32_t n_cells) {
  if (!state.backends.empty()) {
    // No thread of a past busy pass still reads the cache about to go.
    const std::lock_guard<std::mutex> lock(pool_mutex());
    const auto it = pool_registry().find(state.backends.front().get());
    if (it != pool_registry().end()) core_busy::settle(it->second.busy.get());
  }
  kv_cache_free(state.kv_self);
  const Dims& hp = ctx.model.hparams;
  return kv_cache_init(state.kv_self, state.backends.front().get(), cache_type(ctx, state), hp.n_text_state,
                       hp.n_text_layer, n_cells);
}

std::vector<ggml_backend_ptr> backend_init(const whisper_context_params& params) {
  ggml_log_set(ggml_log_sink, nullptr);
  const std::string pref = orvikasr_gpu_pref::get();
  std::vector<ggml_backend_ptr> out;
  ggml_backend_dev_t chosen = nullptr;
  if (params.use_gpu) {
    int cnt = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      const auto type = ggml_backend_dev_type(dev);
      log(kInfo, "%s: device %zu: %s (type: %d)\n", "whisper_backend_init_gpu", i, ggml_backend_dev_name(dev),
          static_cast<int>(type));
      if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
      if (!gpu_backend_name_matches(ggml_backend_dev_name(dev), pref)) {
        log(kInfo, "%s: skipping %s (--gpu-backend %s)\n", "whisper_backend_init_gpu", ggml_backend_dev_name(dev),
            pref.c_str());
        continue;
      }
      log(kInfo, "%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", "whisper_backend_init_gpu", i,
          ggml_backend_dev_name(dev), static_cast<int>(type), cnt);
      if (cnt++ == params.gpu_device) {
        chosen = dev;
        break;
      }
    }
  }
  if (chosen != nullptr) {
    log(kInfo, "%s: using %s backend\n", "whisper_backend_init_gpu", ggml_backend_dev_name(chosen));
    ggml_backend_ptr b(ggml_backend_dev_init(chosen, nullptr));
    if (b == nullptr) {
      log(kError, "%s: failed to initialize %s backend\n", "whisper_backend_init_gpu", ggml_backend_dev_name(chosen));
    } else {
      out.push_back(std::move(b));
    }
  } else {
    log(kInfo, "%s: no GPU found\n", "whisper_backend_init_gpu");
  }
  // No accelerator backend (ggml's BLAS one) before the CPU: it would hand
  // the large products to OpenBLAS cut over the compute threads, whose sums
  // change with their number. The weight products run through the engine's
  // tiled node and the rest on ggml's CPU kernels.
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  if (cpu == nullptr) throw std::runtime_error("failed to initialize CPU backend");
  out.push_back(std::move(cpu));
  return out;
}

void release_cpu_threadpool(ggml_backend_t backend) {
  std::lock_guard<std::mutex> lock(pool_mutex());
  auto& reg = pool_registry();
  const auto it = reg.find(backend);
  if (it == reg.end()) return;
  if (it->second.pool != nullptr) {
    ggml_backend_cpu_set_threadpool(backend, nullptr);
    ggml_threadpool_free(it->second.pool);
  }
  reg.erase(it);  // joins the busy pass's threads
}

bool compute_busy(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads) {
  core_busy::Pool* busy = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool_mutex());
    busy = &busy_pool(sched, n_threads);
  }
  const bool ok = busy->compute(graph, n_threads);
  ggml_backend_sched_reset(sched);
  return ok;
}

void warm_busy(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads) {
  std::lock_guard<std::mutex> lock(pool_mutex());
  busy_pool(sched, n_threads).ready(graph);
}

bool compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads, int floor) {
  n_threads = std::max(n_threads, 1);
  {
    std::lock_guard<std::mutex> lock(pool_mutex());
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
      ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
      if (!ggml_backend_is_cpu(b)) continue;
      PoolEntry& e = pool_registry()[b];
      if (e.pool == nullptr || e.n_threads < n_threads) {
        if (e.pool != nullptr) {
          ggml_backend_cpu_set_threadpool(b, nullptr);
          ggml_threadpool_free(e.pool);
          e = PoolEntry{};
        }
        ggml_threadpool_params tp = ggml_threadpool_params_default(n_threads);
        e.pool = ggml_threadpool_new(&tp);
        e.n_threads = e.pool != nullptr ? n_threads : 0;
        if (e.pool != nullptr) ggml_backend_cpu_set_threadpool(b, e.pool);
      }
    }
  }
  // The pools hold the threads asked for; a pass runs on those the rest of
  // the machine leaves it.
  const int given = core_threads::for_compute(n_threads, floor);
  // A decoding pass capped below its threads goes through the busy pass on
  // all of them: none of its nodes waits for a thread the scheduler put
  // aside.
  if (floor == core_threads::kDecodeFloor && core_busy::takes_capped(sched, n_threads, given)) {
    return compute_busy(sched, graph, n_threads);
  }
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(b));
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr);
    if (set_threads != nullptr) set_threads(b, given);
  }
  const bool ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
  ggml_backend_sched_reset(sched);
  return ok;
}

std::vector<int32_t> alignment_heads_of_layer(const whisper_context_params& params, int il, int n_text_layer,
                                              int n_text_head) {
  std::vector<int32_t> out;
  switch (params.dtw_aheads_preset) {
    case ORVIKASR_AHEADS_NONE:
      return out;
    case ORVIKASR_AHEADS_TOP_LAYERS:
      if (il >= n_text_layer - params.dtw_n_top) {
        for (int h = 0; h < n_text_head; ++h) out.push_back(h);
      }
      return out;
    case ORVIKASR_AHEADS_LISTED:
      for (size_t i = 0; i < params.dtw_aheads.n_heads; ++i) {
        if (params.dtw_aheads.heads[i].text_layer == il) out.push_back(params.dtw_aheads.heads[i].head);
      }
      return out;
    default: {
      const auto* list = alignment_head_preset(params.dtw_aheads_preset);
      if (list == nullptr) return out;
      for (const auto& h : *list) {
        if (h.text_layer == il) out.push_back(h.head);
      }
      return out;
    }
  }
}

int32_t n_audio_ctx_of(const whisper_context& ctx, const whisper_state& state) {
  return state.audio_ctx_override > 0 ? state.audio_ctx_override : ctx.model.hparams.n_audio_ctx;
}

}  // namespace whisper_detail

extern "C" {

whisper_state* whisper_init_state(whisper_context* ctx) {
  if (ctx == nullptr) return nullptr;
  try {
    return whisper_detail::init_state(*ctx);
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", "whisper_init_state", e.what());
    return nullptr;
  }
}

void whisper_free_state(whisper_state* state) {
  if (state == nullptr) return;
  // The thread pools are keyed by backend: drop them while the backends live.
  // The members then go in reverse order, the backends last.
  for (const ggml_backend_ptr& b : state->backends) whisper_detail::release_cpu_threadpool(b.get());
  whisper_vad_free(state->vad_context);
  delete state;
}

void whisper_free(whisper_context* ctx) {
  if (ctx == nullptr) return;
  // A busy pass's threads read the weights until they are joined.
  if (ctx->state != nullptr) {
    for (const ggml_backend_ptr& b : ctx->state->backends) whisper_detail::release_cpu_threadpool(b.get());
  }
  model_release(ctx->model);
  whisper_free_state(ctx->state);
  delete ctx;
}

whisper_context* whisper_init_from_file_with_params(const char* path, whisper_context_params params) {
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path, params);
  if (ctx == nullptr) return nullptr;
  ctx->state = whisper_init_state(ctx);
  if (ctx->state == nullptr) {
    whisper_free(ctx);
    return nullptr;
  }
  return ctx;
}

whisper_state* whisper_context_state(whisper_context* ctx) { return ctx != nullptr ? ctx->state : nullptr; }

}  // extern "C"

}  // namespace orvikasr
