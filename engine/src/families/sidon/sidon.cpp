// The sidon loader: a strict metadata check, every weight on the main
// backend, binding that names each missing tensor and fails at the end, host
// copies of the front end's window and mel filter bank, optional F32 shadow
// copies of decoder kernels, and two schedulers (main and decoder).
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/files/key_checks.h"
#include "core/files/loader_frame.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/sidon/sidon_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::sidon {

namespace {
constexpr const char* kTag = "sidon";
// The only decoder strides metadata_ok accepts. Their product, 8 * 5 * 4 * 3 * 2 = 960, is the
// required decoder_hop, so one latent frame becomes 960 samples, or 50 frames per second at 48000
// Hz.
constexpr uint32_t kRates[5] = {8, 5, 4, 3, 2};
}  // namespace

// Bounds single values only; relations between keys, such as hidden_size being divisible by
// attention_heads, are left to metadata_ok, and load_sidon needs both to pass.
bool read_hparams(const gguf_context* g, Hparams& hp) {
  hp.architecture = core_gguf::kv_str(g, "general.architecture", "");
  core_gguf::RangedKeys k{g, kTag};
  k.read("sidon.predictor.layers", 1, 64, hp.predictor_layers);
  k.read("sidon.hidden_size", 1, 16384, hp.hidden_size);
  k.read("sidon.intermediate_size", 1, 131072, hp.intermediate_size);
  k.read("sidon.attention_heads", 1, 256, hp.attention_heads);
  k.read("sidon.conv_kernel", 1, 1024, hp.conv_kernel);
  k.read("sidon.relative_left", 0, 4096, hp.relative_left);
  k.read("sidon.relative_right", 0, 4096, hp.relative_right);
  k.read("sidon.feature_dim", 1, 2048, hp.feature_dim);
  k.read("sidon.mel_bins", 1, 1024, hp.mel_bins);
  // Wider than what loads in the end: metadata_ok narrows this to exactly 16000.
  k.read("sidon.input_sample_rate", 1, 1 << 20, hp.input_sample_rate);
  // The output rate and the decoder's keys are held to their exact values
  // by the metadata check, and only for a file with a decoder: an
  // encoder-only file may carry any of them.
  constexpr int64_t kAnyU32 = UINT32_MAX;
  k.read("sidon.output_sample_rate", 0, kAnyU32, hp.output_sample_rate);
  hp.layer_norm_eps = core_gguf::kv_f32(g, "sidon.layer_norm_eps", hp.layer_norm_eps);
  // The reader fills a uint32_t, so the flag passes through an integer seeded with the default. A
  // file without the key keeps false, and any non-zero value counts as true.
  uint32_t encoder_only = hp.encoder_only ? 1 : 0;
  k.read("sidon.encoder_only", 0, kAnyU32, encoder_only);
  hp.encoder_only = encoder_only != 0;
  k.read("sidon.decoder_blocks", 0, kAnyU32, hp.decoder_blocks);
  k.read("sidon.decoder_hop", 0, kAnyU32, hp.decoder_hop);
  for (int i = 0; i < 5; ++i) {
    const std::string key = "sidon.decoder_rate." + std::to_string(i);
    k.read(key.c_str(), 0, kAnyU32, hp.decoder_rates[static_cast<size_t>(i)]);
  }
  return k.ok;
}

// Repeats the ranges of read_hparams, so it also holds for an Hparams that was not filled from a
// file.
bool metadata_ok(const Hparams& hp) {
  auto in = [](uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; };
  // The order matters: attention_heads is known to be at least 1 before it divides hidden_size,
  // since && stops at the first failure. With the defaults 1024 % 16 is 0, the kernel 31 is odd
  // and feature_dim 160 is twice the 80 mel bins.
  bool ok = hp.architecture == "sidon" && in(hp.predictor_layers, 1, 64) && in(hp.hidden_size, 1, 16384) &&
            in(hp.attention_heads, 1, 256) && hp.hidden_size % hp.attention_heads == 0 &&
            in(hp.intermediate_size, 1, 131072) && in(hp.conv_kernel, 1, 1024) && hp.conv_kernel % 2 == 1 &&
            hp.relative_left <= 4096 && hp.relative_right <= 4096 && in(hp.mel_bins, 1, 1024) &&
            static_cast<uint64_t>(hp.feature_dim) == 2ull * hp.mel_bins && hp.input_sample_rate == 16000 &&
            std::isfinite(hp.layer_norm_eps) && hp.layer_norm_eps > 0.0f && hp.layer_norm_eps <= 1.0f;
  if (ok && !hp.encoder_only) {
    ok = hp.output_sample_rate == 48000 && hp.decoder_blocks == 5 && hp.decoder_hop == 960;
    for (int i = 0; i < 5 && ok; ++i) ok = hp.decoder_rates[static_cast<size_t>(i)] == kRates[i];
  }
  return ok;
}

// Matching is case-sensitive and partly by first character: "0" and "00" both mean off, "1" and
// "10" both mean full, while "OFF" is unknown and gives off with the flag set.
FastConv fastconv_mode(const char* v, const char* decoder_name, bool& unknown) {
  unknown = false;
  // Unset and empty are treated alike and let the backend decide: a name such as "CUDA0" matches
  // on its first four letters and gets kK1F16, any other gets off.
  if (v == nullptr || v[0] == '\0') return strncasecmp(decoder_name, "CUDA", 4) == 0 ? FastConv::kK1F16 : FastConv::kOff;
  if (v[0] == '0' || std::strcmp(v, "off") == 0) return FastConv::kOff;
  if (std::strcmp(v, "k1") == 0 || std::strcmp(v, "k1-f16") == 0) return FastConv::kK1F16;
  if (std::strcmp(v, "k1-f32") == 0) return FastConv::kK1;
  if (std::strcmp(v, "full") == 0 || v[0] == '1') return FastConv::kFull;
  unknown = true;
  return FastConv::kOff;
}

namespace {

ggml_backend_t start_backend(bool use_gpu) {
  ggml_backend_t b = use_gpu ? orvikasr_init_gpu_backend() : ggml_backend_cpu_init();
  // A GPU that cannot be started falls back to the CPU, so use_gpu is a wish and callers must look
  // at the backend they got.
  return b != nullptr ? b : ggml_backend_cpu_init();
}

// A name longer than ggml can hold (the depthwise layer norm's, at 66
// characters) cannot be in any file this build reads: it stays empty and
// does not fail the load.
void bind_one(sidon_context& c, ggml_tensor*& slot, const std::string& name) {
  // ggml's limit counts the terminating zero, so with the usual 64 a name may have 63 characters.
  // For layer 0 the depthwise layer norm's bias name has exactly 64 and is skipped like its
  // weight.
  if (name.size() >= GGML_MAX_NAME) {
    slot = nullptr;
    return;
  }
  slot = core_gguf::require(c.weights.tensors, name.c_str(), kTag);
  // Nothing sets the flag back to true, so one miss decides the load however many later names are
  // found.
  if (slot == nullptr) c.tensors_ok = false;
}

bool to_host(const ggml_tensor* t, std::vector<float>& out) {
  out.assign(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  // The tensor may live in device memory and in another type, so its bytes are fetched whole
  // through the backend first; an F16 tensor, for example, takes two bytes per element here and
  // four in the output.
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  } else if (const auto* tr = ggml_get_type_traits(t->type); tr->to_float != nullptr) {
    tr->to_float(raw.data(), out.data(), ggml_nelements(t));
  }
  return !out.empty();
}

// Runs after the tensors are bound and decoder_backend is chosen, since it collects bound kernels
// and takes the default mode from that backend's name.
void shadow_kernels(sidon_context& c) {
  bool unknown = false;
  const char* v = orvikasr_env::value("ORVIKASR_SIDON_FASTCONV");
  c.fastconv = fastconv_mode(v, ggml_backend_name(c.decoder_backend), unknown);
  // v cannot be null here: a null value returns from fastconv_mode before the flag can be set.
  if (unknown) std::fprintf(stderr, "sidon: unknown ORVIKASR_SIDON_FASTCONV='%s'; using off\n", v);
  std::vector<ggml_tensor*> list;
  if (c.fastconv == FastConv::kK1) {
    // Five blocks of three units give 15 kernels.
    for (auto& b : c.blocks) {
      for (auto& u : b.units) list.push_back(u.conv2_w);
    }
  } else if (c.fastconv == FastConv::kFull) {
    // The input and output convolutions plus, per block, one transposed convolution and two
    // kernels for each of three units: 2 + 5 * (1 + 6) = 37.
    list.push_back(c.dec_in_w);
    list.push_back(c.dec_out[1]);
    for (auto& b : c.blocks) {
      list.push_back(b.tconv_w);
      for (auto& u : b.units) {
        list.push_back(u.conv1_w);
        list.push_back(u.conv2_w);
      }
    }
  }
  c.n_shadow_listed = list.size();
  if (c.fastconv == FastConv::kK1 || c.fastconv == FastConv::kFull) {
    c.shadow.build(c.decoder_backend, list, true);
  } else if (c.fastconv == FastConv::kK1F16) {
    // This mode bakes no copies; it only turns the cache's flag on, and n_shadow_listed stays 0.
    c.shadow.enabled = true;
  }
  // Quiet mode leaves only after the cache is set up, so verbosity changes the output and not the
  // mode. The line about an unknown switch value is printed regardless.
  if (c.params.verbosity == 0) return;
  switch (c.fastconv) {
    case FastConv::kOff: std::fprintf(stderr, "sidon: FASTCONV off\n"); break;
    case FastConv::kK1F16: std::fprintf(stderr, "sidon: FASTCONV k1-f16 (no baked kernels)\n"); break;
    case FastConv::kK1: std::fprintf(stderr, "sidon: FASTCONV %s (%zu baked kernels)\n", "k1", list.size()); break;
    case FastConv::kFull: std::fprintf(stderr, "sidon: FASTCONV %s (%zu baked kernels)\n", "full", list.size()); break;
  }
}

// ggml's scheduler prefers earlier backends and uses the CPU at the end of the list for operations
// the first cannot run. The test compares handles, so a main backend that is itself a CPU one is
// still listed beside the separate c.cpu.
ggml_backend_sched_t make_sched(ggml_backend_t first, ggml_backend_t cpu) {
  ggml_backend_t list[2] = {first, cpu};
  const int n = cpu == nullptr || cpu == first ? 1 : 2;
  return orvikasr::core_sched::new_sched(list, nullptr, n, 32768, kTag);
}

// Metadata is checked before any weight is read, and binding comes before every step that uses a
// tensor. Backends, weights and schedulers are stored in owning members of c, so an early return
// needs no clean-up here.
bool load_sidon(sidon_context& c, const char* path) {
  const int32_t threads = core_frame::frame_threads(c.params.n_threads);
  c.main.reset(start_backend(c.params.use_gpu));
  // On Vulkan the decoder borrows the main backend; elsewhere it gets a second instance of its
  // own. The prefix test also matches numbered names such as "Vulkan0".
  if (strncasecmp(ggml_backend_name(c.main.get()), "Vulkan", 6) == 0) {
    c.decoder_backend = c.main.get();
    c.decoder_backend_shared = true;
  } else {
    c.decoder_own.reset(start_backend(c.params.use_gpu));
    c.decoder_backend = c.decoder_own.get();
  }
  c.cpu.reset(ggml_backend_cpu_init());
  // With a shared backend the same handle comes up twice, which merely sets the same thread count
  // again.
  for (ggml_backend_t b : {c.main.get(), c.decoder_backend, c.cpu.get()}) {
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
  }
  // Declared outside the block so that the result outlives the metadata context, which is released
  // before load_weights opens the path again.
  bool keys_ok = false;
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) return false;
    keys_ok = read_hparams(meta.get(), c.hp);
  }
  if (!keys_ok || !metadata_ok(c.hp)) {
    std::fprintf(stderr, "sidon: unsupported or invalid GGUF metadata\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.main.get(), kTag, c.weights)) return false;
  bind_one(c, c.window, "frontend.window");
  bind_one(c, c.mel_filters, "frontend.mel_filters");
  const char* proj[4] = {"layer_norm.weight", "layer_norm.bias", "projection.weight", "projection.bias"};
  for (int i = 0; i < 4; ++i) bind_one(c, c.proj[i], std::string("predictor.feature_projection.") + proj[i]);
  // The count was held to 1..64 by the metadata check, so the file cannot force a huge allocation
  // here.
  c.layers.assign(c.hp.predictor_layers, PredictorLayer{});
  // These begin with "_" or "." because they are glued straight onto "ffn1" or "ffn2", giving
  // "ffn1_layer_norm.weight" but "ffn1.intermediate_dense.weight".
  const char* ffn[6] = {"_layer_norm.weight", "_layer_norm.bias", ".intermediate_dense.weight",
                        ".intermediate_dense.bias", ".output_dense.weight", ".output_dense.bias"};
  // The position in each table is the slot index in PredictorLayer, so reordering names silently
  // swaps tensors. The last name just fits: with a two-digit layer number it comes to 63
  // characters.
  const char* attn[11] = {"self_attn_layer_norm.weight", "self_attn_layer_norm.bias", "self_attn.linear_q.weight",
                          "self_attn.linear_q.bias", "self_attn.linear_k.weight", "self_attn.linear_k.bias",
                          "self_attn.linear_v.weight", "self_attn.linear_v.bias", "self_attn.linear_out.weight",
                          "self_attn.linear_out.bias", "self_attn.distance_embedding.weight"};
  // Slots 5 and 6 stay null because their full names are too long for bind_one, so code using conv
  // must expect that.
  const char* conv[7] = {"conv_module.layer_norm.weight", "conv_module.layer_norm.bias",
                         "conv_module.pointwise_conv1.weight", "conv_module.pointwise_conv2.weight",
                         "conv_module.depthwise_conv.weight", "conv_module.depthwise_layer_norm.weight",
                         "conv_module.depthwise_layer_norm.bias"};
  for (uint32_t i = 0; i < c.hp.predictor_layers; ++i) {
    const std::string p = "predictor.encoder.layers." + std::to_string(i) + ".";
    PredictorLayer& l = c.layers[i];
    for (int k = 0; k < 6; ++k) bind_one(c, l.ffn1[k], p + "ffn1" + ffn[k]);
    for (int k = 0; k < 6; ++k) bind_one(c, l.ffn2[k], p + "ffn2" + ffn[k]);
    for (int k = 0; k < 11; ++k) bind_one(c, l.attn[k], p + attn[k]);
    for (int k = 0; k < 7; ++k) bind_one(c, l.conv[k], p + conv[k]);
    bind_one(c, l.final_norm[0], p + "final_layer_norm.weight");
    bind_one(c, l.final_norm[1], p + "final_layer_norm.bias");
  }
  // A file with a decoder names its missing decoder tensors too before the
  // load ends.
  if (!c.hp.encoder_only) {
    // Replaces the defaults of DecoderConfig, which describe another layout. decoder_dim and the
    // channels are fixed here and not read from the file; the channels halve at each block, 1536
    // down to 48 after five.
    DecoderConfig& d = c.decoder;
    d.n_codebooks = 0;
    d.latent_dim = static_cast<int32_t>(c.hp.hidden_size);
    d.decoder_dim = 1536;
    d.sample_rate = static_cast<int32_t>(c.hp.output_sample_rate);
    d.hop_length = static_cast<int32_t>(c.hp.decoder_hop);
    d.n_blocks = static_cast<int32_t>(c.hp.decoder_blocks);
    for (int i = 0; i < 5; ++i) d.strides[static_cast<size_t>(i)] = static_cast<int32_t>(c.hp.decoder_rates[static_cast<size_t>(i)]);
    d.channels = {1536, 768, 384, 192, 96, 48};
    bind_one(c, c.dec_in_w, "decoder.model.0.weight");
    bind_one(c, c.dec_in_b, "decoder.model.0.bias");
    // Entry 0 of decoder.model is the input convolution, so blocks are numbered from 1 in the file
    // and from 0 in c.blocks; entries 6 and 7 are the output stage.
    for (int b = 1; b <= 5; ++b) {
      const std::string p = "decoder.model." + std::to_string(b) + ".block.";
      DecoderBlock& blk = c.blocks[b - 1];
      bind_one(c, blk.alpha, p + "0.alpha");
      bind_one(c, blk.tconv_w, p + "1.weight");
      bind_one(c, blk.tconv_b, p + "1.bias");
      // Entries 0 and 1 of a block are its alpha and transposed convolution, so residual units
      // start at 2 and land in units[0] to units[2].
      for (int u = 2; u <= 4; ++u) {
        // Member pointers and name suffixes are paired by index, so the two core_dac tables must
        // keep the same order.
        for (size_t k = 0; k < std::size(core_dac::kUnitParts); ++k) {
          bind_one(c, blk.units[u - 2].*core_dac::kUnitParts[k].member,
                   p + std::to_string(u) + "." + core_dac::kSequenceNames[k]);
        }
      }
    }
    bind_one(c, c.dec_out[0], "decoder.model.6.alpha");
    bind_one(c, c.dec_out[1], "decoder.model.7.weight");
    bind_one(c, c.dec_out[2], "decoder.model.7.bias");
  }
  // Must come before to_host, which reads through the window and filter pointers.
  if (!c.tensors_ok) return false;
  if (!to_host(c.window, c.window_f32) || !to_host(c.mel_filters, c.mel_f32)) return false;
  shadow_kernels(c);
  c.quant_rpe = orvikasr_env::truth(orvikasr_env::value("ORVIKASR_SIDON_QUANT_RPE"),
                                    orvikasr_env::Rule::kFirstCharNotZero);
  c.sched.reset(make_sched(c.main.get(), c.cpu.get()));
  // Separate from the main scheduler even when both use the same backend.
  c.decoder_sched.reset(make_sched(c.decoder_backend, c.cpu.get()));
  if (!c.sched || !c.decoder_sched) return false;
  if (c.params.verbosity != 0) {
    std::fprintf(stderr, "sidon: loaded %s (%d predictor layers, 48 kHz DAC)\n", path,
                 static_cast<int>(c.hp.predictor_layers));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::sidon

extern "C" {

sidon_context_params sidon_context_default_params(void) {
  return orvikasr::core_frame::frame_params<sidon_context_params>(true);
}

sidon_context* sidon_init_from_file(const char* path, sidon_context_params params) {
  return orvikasr::core_frame::init_with_params(path, "sidon", params, orvikasr::sidon::load_sidon, sidon_free);
}

// Null is accepted. Members go in reverse order: schedulers, shadow copies, weights, then
// backends. decoder_backend is a plain handle, so a shared backend is freed once, through main.
void sidon_free(sidon_context* ctx) { delete ctx; }

}  // extern "C"
