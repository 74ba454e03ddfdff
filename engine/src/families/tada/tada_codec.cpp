// The TADA codec loader: optional bindings (two required), the Vulkan rule,
// reciprocal Snake parameters and F32 matrices of the transposed
// convolutions, each source read through its type's to-float routine.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/tada/tada_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::tada {

namespace {
constexpr const char* kCodecTag = "tada-codec";

// These three helpers build the names used by both codec_names and load_codec. For example,
// attn_name(0, "ffn_up.bias") is "codec.attn.blk.0.ffn_up.bias" and unit(1, 2) is
// "codec.dac.1.block.2.block".
std::string attn_name(int b, const char* part) { return "codec.attn.blk." + std::to_string(b) + "." + part; }
std::string dac(int d) { return "codec.dac." + std::to_string(d); }
std::string unit(int d, int r) { return dac(d) + ".block." + std::to_string(r) + ".block"; }

// The order is a contract with the slots array in load_codec, which pairs entry i with slot i.
// Swapping two entries here alone would bind tensors to the wrong members without any error.
constexpr const char* kAttnParts[13] = {
    "attn_qkv.weight", "attn_qkv.bias", "attn_output.weight",  "attn_output.bias", "attn_norm.weight",
    "attn_norm.bias",  "ffn_up.weight", "ffn_up.bias",         "ffn_down.weight",  "ffn_down.bias",
    "ffn_norm.weight", "ffn_norm.bias", "self_attn.rope_freqs"};
}  // namespace

// Lists the names in the order load_codec looks them up within each part, 171 in all: 4 for the
// projection and final norm, 78 for attention, 84 for the four decoder blocks and 5 for the outer
// convolutions and the last alpha. The alternative weight name tried by bind_conv is not listed.
std::vector<std::string> codec_names() {
  std::vector<std::string> n = {"codec.proj.weight", "codec.attn.final_norm.weight", "codec.proj.bias",
                                "codec.attn.final_norm.bias"};
  for (int b = 0; b < 6; ++b) {
    for (const char* p : kAttnParts) n.push_back(attn_name(b, p));
  }
  auto conv = [&](const std::string& base) {
    n.push_back(base + ".weight");
    n.push_back(base + ".bias");
  };
  conv(dac(0));
  for (int d = 1; d <= 4; ++d) {
    n.push_back(dac(d) + ".block.0.alpha");
    conv(dac(d) + ".block.1");
    for (int r = 2; r <= 4; ++r) {
      n.push_back(unit(d, r) + ".0.alpha");
      n.push_back(unit(d, r) + ".2.alpha");
      conv(unit(d, r) + ".1");
      conv(unit(d, r) + ".3");
    }
  }
  n.push_back("codec.dac.5.alpha");
  conv(dac(6));
  return n;
}

namespace {

// Looks for the plain weight name first and falls back to the parametrised one only when that is
// absent. Either pointer may end up null, so users of a Conv must check.
Conv bind_conv(const std::map<std::string, ggml_tensor*>& m, const std::string& base) {
  Conv c;
  c.w = core_gguf::try_get(m, (base + ".weight").c_str());
  if (c.w == nullptr) c.w = core_gguf::try_get(m, (base + ".parametrizations.weight.original1").c_str());
  c.b = core_gguf::try_get(m, (base + ".bias").c_str());
  return c;
}

// Computes the reciprocal of each bound alpha once at load and stores it on the main backend, with
// recip mapping source to result. It is an optional extra: with no alphas, or when the context or
// buffer cannot be made, it still returns true and recip stays empty.
bool reciprocals(tada_codec_context& c) {
  std::vector<const ggml_tensor*> alphas;
  for (const DecBlock& b : c.blocks) {
    alphas.push_back(b.alpha);
    for (const ResUnit& u : b.units) {
      alphas.push_back(u.alpha0);
      alphas.push_back(u.alpha2);
    }
  }
  alphas.push_back(c.dac5_alpha);
  std::vector<const ggml_tensor*> bound;
  for (const ggml_tensor* a : alphas) {
    // Alphas are optional in the file. Out of at most 29 (seven per block and the final one), only
    // those found get a reciprocal.
    if (a != nullptr) bound.push_back(a);
  }
  if (bound.empty()) return true;
  // Descriptors only, as no_alloc is true; the storage comes from the single backend buffer
  // allocated after all tensors are declared.
  ggml_init_params ip{ggml_tensor_overhead() * (bound.size() + 4) + 4096, nullptr, true};
  c.recip_ctx.reset(ggml_init(ip));
  if (!c.recip_ctx) return true;
  std::vector<ggml_tensor*> made;
  for (const ggml_tensor* a : bound) {
    made.push_back(ggml_new_tensor(c.recip_ctx.get(), GGML_TYPE_F32, ggml_n_dims(a), a->ne));
  }
  c.recip_buf.reset(ggml_backend_alloc_ctx_tensors(c.recip_ctx.get(), c.main));
  if (!c.recip_buf) {
    // Without a buffer the declared tensors have no data, so their context is dropped too and
    // nothing half-built remains.
    c.recip_ctx.reset();
    return true;
  }
  for (size_t i = 0; i < bound.size(); ++i) {
    // Every type through its own to-float routine; one without gives zeros.
    std::vector<float> v = core_host_weights::tensor_floats(bound[i]);
    // The upload below takes its byte count from v, so v must have exactly as many floats as the
    // destination tensor.
    v.resize(static_cast<size_t>(ggml_nelements(bound[i])), 0.0f);
    // The small term keeps a zero alpha finite: 0 gives about 1e12 and not infinity, while 0.5
    // gives 2.
    for (float& x : v) x = 1.0f / (x + 1e-12f);
    ggml_backend_tensor_set(made[i], v.data(), 0, v.size() * sizeof(float));
    c.recip[bound[i]] = made[i];
  }
  return true;
}

// Builds the codec in stages and returns null on failure, with the partial object deleted on each
// such path. The backend choice must be settled before the weights, reciprocals and kernels, since
// all three are placed on c->main.
tada_codec_context* load_codec(const char* path, tada_codec_settings s, ggml_backend_t main, ggml_backend_t cpu) {
  if (path == nullptr) return nullptr;
  // Held outside the try block so the bad_alloc handler can still delete it.
  auto* c = new (std::nothrow) tada_codec_context();
  if (c == nullptr) return nullptr;
  c->settings = s;
  try {
    c->compute.assign(33554432, 0);
    {
      gguf_context_ptr meta = core_gguf::open_metadata(path);
      if (!meta) {
        delete c;
        return nullptr;
      }
      // Two lower bounds protect the arithmetic that follows: at least one head keeps the division
      // for head_dim defined, and at least 16 channels keeps the last width, a shift by four, at 1
      // or more.
      const std::vector<core_frame::KeyRow<CodecHparams>> rows = {
          {"tada_codec.embed_dim", &CodecHparams::embed_dim, core_frame::range(1, 1 << 16)},
          {"tada_codec.hidden_dim", &CodecHparams::hidden_dim, core_frame::range(1, 1 << 16)},
          {"tada_codec.num_attn_layers", &CodecHparams::num_attn_layers, core_frame::range(0, 1024)},
          {"tada_codec.num_attn_heads", &CodecHparams::num_attn_heads, core_frame::range(1, 1024)},
          {"tada_codec.wav_channels", &CodecHparams::wav_channels, core_frame::range(16, 1 << 16)},
      };
      if (!core_frame::read_keys(meta.get(), rows, c->hp, kCodecTag)) {
        delete c;
        return nullptr;
      }
    }
    c->head_dim = c->hp.hidden_dim / c->hp.num_attn_heads;
    // Each width is half the one before, so 1536 channels give 1536, 768, 384, 192 and 96.
    for (int i = 0; i < 5; ++i) c->widths[i] = c->hp.wav_channels >> i;
    std::fprintf(stderr, "tada-codec: %dd, %d attn layers, %d heads, strides [4,4,5,6]\n",
                 static_cast<int32_t>(c->hp.hidden_dim), static_cast<int32_t>(c->hp.num_attn_layers),
                 static_cast<int32_t>(c->hp.num_attn_heads));
    // Both backends must be given to be used; with only one, the codec opens its own CPU backend.
    // Borrowed backends leave own_cpu empty, so the destructor does not release them.
    if (main != nullptr && cpu != nullptr) {
      c->main = main;
      c->cpu = cpu;
    } else {
      c->own_cpu.reset(ggml_backend_cpu_init());
      c->cpu = c->own_cpu.get();
      if (c->cpu == nullptr) {
        std::fprintf(stderr, "tada-codec: failed to init CPU backend\n");
        delete c;
        return nullptr;
      }
      ggml_backend_cpu_set_n_threads(c->cpu, core_frame::frame_threads(s.n_threads));
      c->main = c->cpu;
      c->owns_backends = true;
    }
    if (c->main != c->cpu && std::strstr(ggml_backend_name(c->main), "Vulkan") != nullptr) {
      const char* native = orvikasr_env::value("ORVIKASR_TADA_CODEC_VULKAN_NATIVE");
      if (native == nullptr || native[0] != '1') {
        std::fprintf(stderr,
                     "tada-codec: Vulkan backend detected \xe2\x80\x94 running codec on CPU (#192 Vulkan conv "
                     "miscompute at length; set ORVIKASR_TADA_CODEC_VULKAN_NATIVE=1 to override)\n");
        // Only this codec's pointer changes. The shared GPU backend belongs to the caller and
        // keeps serving the talker.
        c->main = c->cpu;
      }
    }
    std::fprintf(stderr, "tada-codec: backend=%s%s\n", ggml_backend_name(c->main),
                 c->main == c->cpu ? " (CPU)" : " + CPU fallback");
    if (!core_gguf::load_weights(path, c->main, kCodecTag, c->weights)) {
      std::fprintf(stderr, "tada-codec: failed to load weights\n");
      delete c;
      return nullptr;
    }
    const auto& m = c->weights.tensors;
    c->proj_w = core_gguf::require(m, "codec.proj.weight", kCodecTag);
    c->proj_b = core_gguf::try_get(m, "codec.proj.bias");
    c->final_norm_w = core_gguf::require(m, "codec.attn.final_norm.weight", kCodecTag);
    c->final_norm_b = core_gguf::try_get(m, "codec.attn.final_norm.bias");
    for (int b = 0; b < 6; ++b) {
      // Addresses of the members in the order of kAttnParts, so one loop can fill all 13. A tensor
      // that is absent leaves its member null.
      ggml_tensor** slots[13] = {&c->attn[b].qkv_w,     &c->attn[b].qkv_b,       &c->attn[b].out_w,
                                 &c->attn[b].out_b,     &c->attn[b].attn_norm_w, &c->attn[b].attn_norm_b,
                                 &c->attn[b].up_w,      &c->attn[b].up_b,        &c->attn[b].down_w,
                                 &c->attn[b].down_b,    &c->attn[b].ffn_norm_w,  &c->attn[b].ffn_norm_b,
                                 &c->attn[b].rope_freqs};
      for (int i = 0; i < 13; ++i) *slots[i] = core_gguf::try_get(m, attn_name(b, kAttnParts[i]).c_str());
    }
    c->dac0 = bind_conv(m, dac(0));
    for (int d = 1; d <= 4; ++d) {
      DecBlock& blk = c->blocks[d - 1];
      blk.alpha = core_gguf::try_get(m, (dac(d) + ".block.0.alpha").c_str());
      blk.up = bind_conv(m, dac(d) + ".block.1");
      // Within a decoder block, index 0 is the alpha and index 1 the upsampling convolution, so
      // residual units start at 2 and r - 2 gives the array position.
      for (int r = 2; r <= 4; ++r) {
        ResUnit& u = blk.units[r - 2];
        u.alpha0 = core_gguf::try_get(m, (unit(d, r) + ".0.alpha").c_str());
        u.alpha2 = core_gguf::try_get(m, (unit(d, r) + ".2.alpha").c_str());
        u.conv1 = bind_conv(m, unit(d, r) + ".1");
        u.conv3 = bind_conv(m, unit(d, r) + ".3");
      }
    }
    c->dac5_alpha = core_gguf::try_get(m, "codec.dac.5.alpha");
    c->dac6 = bind_conv(m, dac(6));
    // Needs the alphas bound above, and c->main in its final state.
    reciprocals(*c);
    std::vector<const ggml_tensor*> ups;
    std::vector<int> which;
    for (int d = 0; d < 4; ++d) {
      const ggml_tensor* w = c->blocks[d].up.w;
      // Skips blocks without an upsampling weight and weights that use a fourth dimension; their
      // kernel entries stay null.
      if (w != nullptr && w->ne[3] == 1) {
        ups.push_back(w);
        which.push_back(d);
      }
    }
    if (!ups.empty()) {
      const bool built = c->kernels.build(ups, c->main, kCodecTag);
      if (built) {
        // The copies are packed while kernel is indexed by block, and which links the two. If
        // block 1 was skipped, which is {0, 2, 3} and copies[1] goes to kernel[2]. When the build
        // fails, all four entries stay null and the load goes on.
        for (size_t i = 0; i < which.size(); ++i) c->kernel[which[i]] = c->kernels.copies[i];
      }
    }
    std::fprintf(stderr, "tada-codec: loaded OK (%zu tensors)\n", m.size());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tada-codec: out of memory while loading '%s'\n", path);
    delete c;
    return nullptr;
  }
  return c;
}

}  // namespace

}  // namespace orvikasr::tada

// Releases in dependency order: the map that points into the reciprocal tensors, then each buffer
// before the context that describes it, then the weights. The codec's own backend goes last
// because the buffers may have been allocated on it.
tada_codec_context::~tada_codec_context() {
  recip.clear();
  recip_buf.reset();
  recip_ctx.reset();
  kernels.buf.reset();
  kernels.ctx.reset();
  orvikasr::core_gguf::free_weights(weights);
  own_cpu.reset();  // an own codec backend is always the CPU one
}

extern "C" {

tada_codec_context* tada_codec_init_from_file(const char* path, tada_codec_settings settings, ggml_backend*,
                                              ggml_backend*) {
  // Two null backends select the own-CPU branch of load_codec.
  return orvikasr::tada::load_codec(path, settings, nullptr, nullptr);
}

tada_codec_context* tada_codec_init_from_file_with_backend(const char* path, tada_codec_settings settings,
                                                           ggml_backend* main_backend, ggml_backend* cpu_backend) {
  // The caller must keep both backends alive until the codec is freed, because its buffers live on
  // them.
  return orvikasr::tada::load_codec(path, settings, main_backend, cpu_backend);
}

// Accepts null, which tada_set_codec_path and the context's destructor rely on when no codec was
// loaded.
void tada_codec_free(tada_codec_context* ctx) { delete ctx; }

}  // extern "C"
