// RVC/SVC loader: architecture, hyper-parameters and schedule, the
// feature-rate rule, one backend, and the two tensors that fix the widths.
#include "families/rvc_svc/rvc_svc.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "core/files/gguf_arrays.h"
#include "core/runtime/gpu_backend.h"
#include "families/rvc_svc/rvc_svc_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::rvc_svc {

namespace {

bool load(rvc_svc_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "rvc: cannot open %s\n", path);
      return false;
    }
    const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
    if (arch != "rvc") {
      std::fprintf(stderr, "rvc: '%s' is not an rvc model (arch='%s')\n", path, arch.c_str());
      return false;
    }
    Hparams& h = c.hp;
    using core_gguf::kv_f32;
    using core_gguf::kv_u32;
    h.content_dim = kv_u32(g.get(), "rvc.content_dim", h.content_dim);
    h.hidden_channels = kv_u32(g.get(), "rvc.hidden_channels", h.hidden_channels);
    h.inter_channels = kv_u32(g.get(), "rvc.inter_channels", h.inter_channels);
    h.n_layers = kv_u32(g.get(), "rvc.n_layers", h.n_layers);
    h.n_heads = kv_u32(g.get(), "rvc.n_heads", h.n_heads);
    h.rel_attn_window = kv_u32(g.get(), "rvc.rel_attn_window", h.rel_attn_window);
    h.n_speakers = kv_u32(g.get(), "rvc.n_speakers", h.n_speakers);
    h.gin_channels = kv_u32(g.get(), "rvc.gin_channels", h.gin_channels);
    h.sample_rate = kv_u32(g.get(), "rvc.sample_rate", h.sample_rate);
    h.upsample_initial_channel = kv_u32(g.get(), "rvc.upsample_initial_channel", h.upsample_initial_channel);
    h.harmonic_num = kv_u32(g.get(), "rvc.harmonic_num", h.harmonic_num);
    h.sine_amp = kv_f32(g.get(), "rvc.sine_amp", h.sine_amp);
    h.add_noise_std = kv_f32(g.get(), "rvc.add_noise_std", h.add_noise_std);
    h.noise_scale = kv_f32(g.get(), "rvc.noise_scale", h.noise_scale);
    using core_gguf_arrays::read_i32_array;
    if (!read_i32_array(g.get(), "rvc.upsample_rates", "rvc", h.upsample_rates) ||
        !read_i32_array(g.get(), "rvc.upsample_kernel_sizes", "rvc", h.upsample_kernel_sizes) ||
        !read_i32_array(g.get(), "rvc.resblock_kernel_sizes", "rvc", h.resblock_kernel_sizes) ||
        !read_i32_array(g.get(), "rvc.resblock_dilations", "rvc", h.resblock_dilations)) {
      return false;
    }
    h.resblock_n_dilations = kv_u32(g.get(), "rvc.resblock_n_dilations", h.resblock_n_dilations);
  }
  const Hparams& h = c.hp;
  if (h.upsample_rates.empty() || h.upsample_rates.size() != h.upsample_kernel_sizes.size()) {
    std::fprintf(stderr, "rvc: bad/missing upsample schedule in %s\n", path);
    return false;
  }
  c.upp = samples_per_frame(h.upsample_rates);
  if (!feature_rate_ok(h.sample_rate, c.upp)) {
    std::fprintf(stderr,
                 "rvc: sr/prod(upsample_rates) = %d/%d is not 100 Hz — this checkpoint does not honour the "
                 "feature-rate contract (docs/music-transcription/SVC_RECORD_SHAPES.md)\n",
                 static_cast<int>(h.sample_rate), static_cast<int>(c.upp));
    return false;
  }
  if (c.params.use_gpu) c.backend.reset(orvikasr_init_gpu_backend());
  if (!c.backend) c.backend.reset(ggml_backend_cpu_init());
  if (!c.backend) {
    std::fprintf(stderr, "rvc: failed to init CPU backend\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.backend.get(), "rvc", c.weights)) {
    std::fprintf(stderr, "rvc: failed to load weights from %s\n", path);
    return false;
  }
  c.emb_phone = core_gguf::try_get(c.weights.tensors, "enc_p.emb_phone.weight");
  c.emb_g = core_gguf::try_get(c.weights.tensors, "emb_g.weight");
  if (c.emb_phone == nullptr || c.emb_g == nullptr) {
    std::fprintf(stderr, "rvc: missing enc_p.emb_phone.weight / emb_g.weight\n");
    return false;
  }
  if (c.emb_phone->ne[0] != static_cast<int64_t>(h.content_dim)) {
    std::fprintf(stderr, "rvc: content_dim KV says %d but emb_phone is %d — refusing a v1/v2 mismatch\n",
                 static_cast<int>(h.content_dim), static_cast<int>(c.emb_phone->ne[0]));
    return false;
  }
  std::fprintf(stderr, "rvc: content_dim=%d hidden=%d layers=%d heads=%d speakers=%d sr=%d upp=%d (%d fps)\n",
               static_cast<int>(c.emb_phone->ne[0]), static_cast<int>(h.hidden_channels),
               static_cast<int>(h.n_layers), static_cast<int>(h.n_heads), static_cast<int>(h.n_speakers),
               static_cast<int>(h.sample_rate), static_cast<int>(c.upp),
               static_cast<int>(h.sample_rate / static_cast<uint32_t>(c.upp)));
  return true;
}

}  // namespace

int64_t samples_per_frame(const std::vector<int32_t>& rates) {
  int64_t upp = 1;
  for (int32_t r : rates) {
    if (r < 1) return 0;
    upp *= r;
    if (upp > std::numeric_limits<int32_t>::max()) return 0;
  }
  return upp;
}

bool feature_rate_ok(uint32_t sample_rate, int64_t upp) {
  return upp >= 1 && sample_rate % upp == 0 && sample_rate / upp == 100;
}

}  // namespace orvikasr::rvc_svc

extern "C" {

rvc_svc_params rvc_svc_default_params(void) { return rvc_svc_params{0, true}; }

rvc_svc_context* rvc_svc_init_from_file(const char* path, rvc_svc_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) rvc_svc_context();
  if (c == nullptr) return nullptr;
  c->params = params;
  bool ok = false;
  try {
    ok = orvikasr::rvc_svc::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rvc: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    rvc_svc_free(c);
    return nullptr;
  }
  return c;
}

void rvc_svc_free(rvc_svc_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

void rvc_svc_result_free(rvc_svc_result* result) {
  if (result == nullptr) return;
  std::free(result->samples);
  delete result;
}

}  // extern "C"
