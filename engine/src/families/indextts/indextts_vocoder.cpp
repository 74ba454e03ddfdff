// The IndexTTS BigVGAN vocoder loader.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/files/host_weights.h"
#include "core/runtime/env.h"
#include "families/indextts/indextts_tables.h"
#include "gguf.h"

namespace orvikasr::indextts {

using core_frame::table_words::KeyRow, core_frame::table_words::range;

// Loads the BigVGAN vocoder from its own GGUF file into an indextts_voc_context. The environment
// switches are read first and settle both the SnakeBeta mode and whether a GPU request is
// honoured. Then come the scalar keys, the four integer lists, the backends and the weights; the
// first upsampler kernels are rebuilt as separate copies and the scheduler is made last.
// indextts_voc_init wraps this for C callers and frees the context when a step fails.
const std::vector<KeyRow<VocHparams>>& voc_key_table() {
  static const std::vector<KeyRow<VocHparams>> rows = {
      {"indextts.bigvgan.gpt_dim", &VocHparams::gpt_dim, range(1, 1 << 20)},
      {"indextts.bigvgan.upsample_initial_channel", &VocHparams::upsample_initial_channel, range(1, 1 << 20)},
      {"indextts.bigvgan.num_upsamples", &VocHparams::num_upsamples, range(0, 64)},
      {"indextts.bigvgan.num_kernels", &VocHparams::num_kernels, range(0, 64)},
      {"indextts.bigvgan.speaker_embedding_dim", &VocHparams::speaker_embedding_dim, range(0, 1 << 20)},
      {"indextts.sampling_rate", &VocHparams::sampling_rate, range(1000, 384000)},
      {"indextts.bigvgan.hop_size", &VocHparams::hop_size, range(1, 1 << 16)},
  };
  return rows;
}

namespace {

constexpr const char* kVocTag = "indextts-voc";

// Looks at the first character only, so "10" counts as "1". The test for an empty string is needed
// because strchr also finds the terminating zero and would report a match.
bool starts_with_one_of(const char* v, const char* set) {
  return v != nullptr && v[0] != '\0' && std::strchr(set, v[0]);
}

// The first min(n, capacity) integers of a list key; the rest keep their
// defaults. A list of another element type is refused, and each value must
// be a size a vocoder can have.
bool read_list(const gguf_context* g, const char* key, int32_t* slots, size_t capacity) {
  const int64_t id = gguf_find_key(g, key);
  // An absent key is no error: all slots keep their defaults.
  if (id < 0) return true;
  const std::vector<int32_t> v = core_host_weights::kv_int_array(g, key);
  // An empty result can mean an unsuitable type or a list that really is empty. Only the first is
  // refused; an empty list keeps the defaults.
  if (v.empty() && (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_n(g, id) != 0)) {
    std::fprintf(stderr, "%s: %s is not an array of integers\n", kVocTag, key);
    return false;
  }
  // With a capacity of 6, a list of 8 has its last two values neither checked nor stored, and a
  // list of 4 leaves slots 4 and 5 at their defaults.
  for (size_t i = 0; i < std::min(v.size(), capacity); ++i) {
    if (v[i] < 1 || v[i] > 4096) {
      std::fprintf(stderr, "%s: %s[%zu] = %d is outside [1, 4096]\n", kVocTag, key, i, v[i]);
      return false;
    }
    slots[i] = v[i];
  }
  return true;
}

// The null default keeps an unset switch null, which starts_with_one_of takes as no match, just
// like an empty value.
VocSwitches read_switches() {
  VocSwitches s;
  s.raw = orvikasr_env::get("ORVIKASR_INDEXTTS_VOCODER_RAW", nullptr);
  s.aa = orvikasr_env::get("ORVIKASR_INDEXTTS_VOCODER_AA", nullptr);
  s.force_gpu = orvikasr_env::get("ORVIKASR_INDEXTTS_VOC_FORCE_GPU", nullptr);
  s.aa_backend = orvikasr_env::get("ORVIKASR_INDEXTTS_AA_BACKEND", nullptr);
  return s;
}

bool load_vocoder(indextts_voc_context& c, const char* path, int32_t n_threads, bool use_gpu) {
  // Read once, so that the SnakeBeta mode and the GPU decision below rest on the same values.
  const VocSwitches sw = read_switches();
  c.snake_aa = !snake_raw(sw);
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  VocHparams& h = c.hp;
  if (!core_frame::read_keys(meta.get(), voc_key_table(), h, kVocTag)) return false;
  if (!read_list(meta.get(), "indextts.bigvgan.upsample_rates", h.upsample_rates, 6) ||
      !read_list(meta.get(), "indextts.bigvgan.upsample_kernel_sizes", h.upsample_kernel_sizes, 6) ||
      !read_list(meta.get(), "indextts.bigvgan.resblock_kernel_sizes", h.resblock_kernel_sizes, 3) ||
      !read_list(meta.get(), "indextts.bigvgan.resblock_dilation_sizes", h.resblock_dilation_sizes, 3)) {
    return false;
  }
  meta.reset();
  std::fprintf(stderr, "indextts-voc: BigVGAN gpt_dim=%d init_ch=%d ups=%d kernels=%d spk=%d sr=%d hop=%d\n",
               static_cast<int>(h.gpt_dim), static_cast<int>(h.upsample_initial_channel),
               static_cast<int>(h.num_upsamples), static_cast<int>(h.num_kernels),
               static_cast<int>(h.speaker_embedding_dim), static_cast<int>(h.sampling_rate),
               static_cast<int>(h.hop_size));
  const int32_t* r = h.upsample_rates;
  const int32_t* k = h.upsample_kernel_sizes;
  std::fprintf(stderr, "indextts-voc: upsample_rates=[%d,%d,%d,%d,%d,%d] kernels=[%d,%d,%d,%d,%d,%d]\n", r[0], r[1],
               r[2], r[3], r[4], r[5], k[0], k[1], k[2], k[3], k[4], k[5]);
  std::fprintf(stderr, "indextts-voc: resblock_kernels=[%d,%d,%d] dilations=[%d,%d,%d]\n", h.resblock_kernel_sizes[0],
               h.resblock_kernel_sizes[1], h.resblock_kernel_sizes[2], h.resblock_dilation_sizes[0],
               h.resblock_dilation_sizes[1], h.resblock_dilation_sizes[2]);

  core_frame::FrameSetup setup;
  setup.tag = kVocTag;
  setup.node_budget = 32768;
  const bool allowed = voc_gpu_allowed(sw);
  // The GPU needs both the caller's request and the switches: use_gpu with no switch set still
  // runs on the CPU, and the message below tells the caller why.
  if (!c.frame.open_backends(setup, n_threads, use_gpu && allowed)) return false;
  if (use_gpu && !allowed) {
    std::fprintf(stderr,
                 "indextts-voc: GPU disabled for vocoder — AA SnakeBeta custom op is CPU-only;\n"
                 "             Metal↔CPU sync per AMP block makes GPU slower. Override knobs:\n"
                 "             INDEXTTS_VOC_FORCE_GPU=1 (keep mixed-backend custom op on GPU),\n"
                 "             or INDEXTTS_VOCODER_RAW=1 (aliased fully-GPU; audibly clicks).\n");
  }
  if (!core_gguf::load_weights(path, c.frame.main, kVocTag, c.frame.weights)) return false;
  const auto& map = c.frame.weights.tensors;

  // Upsamplers 0..3 through the frame's matrix, whatever float type they are
  // stored in (a block type is converted by its own routine, never read as F16).
  std::vector<const ggml_tensor*> sources;
  std::vector<int> slots;
  // Capped at 4, the size of ups_w: the default of 6 upsamplers gives 4 here, a file with 2 gives
  // 2.
  const uint32_t n_prep = std::min<uint32_t>(h.num_upsamples, 4);
  for (uint32_t u = 0; u < n_prep; ++u) {
    const std::string name = "ups." + std::to_string(u) + ".0.weight";
    if (const ggml_tensor* t = core_gguf::try_get(map, name.c_str())) {
      sources.push_back(t);
      // Absent weights are skipped, so sources can be shorter than n_prep; slots remembers the
      // upsampler each entry came from.
      slots.push_back(static_cast<int>(u));
    }
  }
  if (!sources.empty()) {
    if (!c.ups.build(sources, c.frame.main, kVocTag)) return false;
    // If ups.1 is missing, slots is {0, 2, 3}: copies[1] goes to ups_w[2], and ups_w[1] stays
    // null.
    for (size_t i = 0; i < slots.size(); ++i) c.ups_w[slots[i]] = c.ups.copies[i];
  }
  // These two tensors are required by name; an upsampler weight missing above does not stop the
  // load.
  if (core_gguf::try_get(map, "conv_pre.weight") == nullptr || core_gguf::try_get(map, "conv_post.weight") == nullptr) {
    std::fprintf(stderr, "indextts-voc: missing conv_pre or conv_post weights\n");
    return false;
  }
  if (!c.frame.make_scheduler(setup)) return false;
  std::fprintf(stderr, "indextts-voc: loaded %zu tensors from '%s'\n", map.size(), path);
  std::fprintf(stderr, "indextts-voc: SnakeBeta = %s\n",
               c.snake_aa ? "anti-aliased (CPU; default)" : "raw (aliased, faster; INDEXTTS_VOCODER_RAW=1)");
  return true;
}

}  // namespace

// Raw mode is chosen by RAW starting with 1 or AA starting with 0; with neither set the
// anti-aliased form is used.
bool snake_raw(const VocSwitches& s) { return starts_with_one_of(s.raw, "1") || starts_with_one_of(s.aa, "0"); }

// Raw mode alone is enough, as it does without the CPU-only operation. Otherwise FORCE_GPU must
// start with 1, or AA_BACKEND with n, m or o in either case.
bool voc_gpu_allowed(const VocSwitches& s) {
  return snake_raw(s) || starts_with_one_of(s.force_gpu, "1") || starts_with_one_of(s.aa_backend, "nNmMoO");
}

}  // namespace orvikasr::indextts

extern "C" {

indextts_voc_context* indextts_voc_init(const char* path, int32_t n_threads, bool use_gpu) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) indextts_voc_context();
  if (c == nullptr) return nullptr;
  // Stays false when an allocation throws, so that a thrown failure and a returned one share the
  // cleanup below and bad_alloc does not cross the C interface.
  bool ok = false;
  try {
    ok = orvikasr::indextts::load_vocoder(*c, path, n_threads, use_gpu);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "indextts-voc: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    indextts_voc_free(c);
    return nullptr;
  }
  return c;
}

void indextts_voc_free(indextts_voc_context* ctx) { delete ctx; }

}  // extern "C"
