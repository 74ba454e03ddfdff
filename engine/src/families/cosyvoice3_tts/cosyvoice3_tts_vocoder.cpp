// The CosyVoice3 flow and HiFT side files: ranged keys in their exact
// types, the flow's deciding tensors, and the HiFT vocoder's convolution
// kernels prepared for the CPU: the 72 residual-block convolutions packed
// all or none, the rest given F32 copies of F16 kernels. A failed load
// leaves its section empty, so a later call starts from nothing.
#include <cstdio>
#include <cstring>

#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/cosyvoice3_tts/cosyvoice3_tts_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::cosyvoice3 {

namespace {

// Fills the flow and HiFT sections of a cosyvoice3_tts_context from two GGUF files. Both entry
// points go through guarded, which empties the section, runs the load and empties it again on
// failure. A load reads the ranged keys first, then the weights, then looks tensors up by name and
// stores raw pointers that the section's WeightLoad keeps alive. HiFT goes on to pack its
// residual-block kernels and only then makes F32 copies, because the packing result decides which
// kernels still need one. The loaded flag is set after the last step that can fail.
constexpr double kSideDim = 1 << 16;
// Caps n_dit_layers before load_flow sizes its block vector from it, so a corrupt count is refused
// instead of driving a huge allocation.
constexpr double kSideCount = 1024;
using core_frame::table_words::kExact, core_frame::table_words::KeyTyping, core_frame::table_words::range;
using Map = std::map<std::string, ggml_tensor*>;

}  // namespace

bool read_flow_hparams(const gguf_context* g, FlowHparams& hp) {
  using H = FlowHparams;
  const KeyTyping x = kExact;
  // Each row ties a key to the member it fills and the range it must lie in. n_dit_layers may be
  // 0: flow_blocks is then empty and only the top-level tensors decide whether the load succeeds.
  const std::vector<core_frame::KeyRow<H>> rows = {
      {"cosyvoice3.flow.n_dit_layers", &H::n_dit_layers, range(0, kSideCount), x},
      {"cosyvoice3.flow.dit_dim", &H::dit_dim, range(1, kSideDim), x},
      {"cosyvoice3.flow.dit_heads", &H::dit_heads, range(1, kSideCount), x},
      {"cosyvoice3.flow.dit_head_dim", &H::dit_head_dim, range(1, 4096), x},
      {"cosyvoice3.flow.dit_ff_dim", &H::dit_ff_dim, range(1, 1 << 20), x},
      {"cosyvoice3.flow.dit_input_dim", &H::dit_input_dim, range(1, kSideDim), x},
      {"cosyvoice3.flow.mel_dim", &H::mel_dim, range(1, 4096), x},
      {"cosyvoice3.flow.spk_dim_in", &H::spk_dim_in, range(1, kSideDim), x},
      {"cosyvoice3.flow.spk_dim_out", &H::spk_dim_out, range(1, kSideDim), x},
      {"cosyvoice3.flow.speech_codebook", &H::speech_codebook, range(1, 1 << 24), x},
      {"cosyvoice3.flow.pre_lookahead_len", &H::pre_lookahead_len, range(0, 1024), x},
      {"cosyvoice3.flow.token_mel_ratio", &H::token_mel_ratio, range(1, 1024), x},
      {"cosyvoice3.flow.input_frame_rate", &H::input_frame_rate, range(1, 100000), x},
      {"cosyvoice3.flow.cfm_n_steps", &H::cfm_n_steps, range(1, 10000), x},
      {"cosyvoice3.flow.cfm_inference_cfg_rate", &H::cfm_inference_cfg_rate, range(0, 100), x},
      {"cosyvoice3.flow.cfm_sigma_min", &H::cfm_sigma_min, range(0, 1), x},
      {"cosyvoice3.flow.rope_theta", &H::rope_theta, range(1e-3, 1e12), x},
  };
  return core_frame::read_keys(g, rows, hp, "cosyvoice3_tts:flow");
}

bool read_hift_hparams(const gguf_context* g, HiftHparams& hp) {
  using H = HiftHparams;
  const KeyTyping x = kExact;
  const std::vector<core_frame::KeyRow<H>> rows = {
      {"cosyvoice3.hift.sample_rate", &H::sample_rate, range(1000, 384000), x},
      {"cosyvoice3.hift.mel_dim", &H::mel_dim, range(1, 4096), x},
      {"cosyvoice3.hift.base_channels", &H::base_channels, range(1, kSideDim), x},
      {"cosyvoice3.hift.nb_harmonics", &H::nb_harmonics, range(0, 1024), x},
      {"cosyvoice3.hift.istft_n_fft", &H::istft_n_fft, range(1, kSideDim), x},
      {"cosyvoice3.hift.istft_hop", &H::istft_hop, range(1, kSideDim), x},
      {"cosyvoice3.hift.n_upsample_stages", &H::n_upsample_stages, range(0, 64), x},
  };
  if (!core_frame::read_keys(g, rows, hp, "cosyvoice3_tts:hift")) return false;
  // The stage slots: stage s is read only below both the stage count and 3.
  for (uint32_t s = 0; s < 3 && s < hp.n_upsample_stages; ++s) {
    // The names are built per stage, so these keys cannot sit in the table above. With
    // n_upsample_stages = 2, stages 0 and 1 are read and slot 2 keeps its defaults, rate 3 and
    // kernel 7; with 5, the loop still ends at 3, the size of the arrays.
    const std::string rate = "cosyvoice3.hift.upsample_rate." + std::to_string(s);
    const std::string kernel = "cosyvoice3.hift.upsample_kernel." + std::to_string(s);
    // Rate and kernel share one read-and-range step. The pairs hold pointers, so the value lands
    // directly in hp, and the strings they point to live until the end of this stage's pass.
    for (const auto& [key, slot] :
         {std::pair<const std::string*, uint32_t*>{&rate, &hp.upsample_rate[s]}, {&kernel, &hp.upsample_kernel[s]}}) {
      // The range test looks at the slot after the read, so it judges the value that would really
      // be used. The lower bound of 1 keeps a zero rate or kernel size out.
      if (!core_frame::read_u32(g, key->c_str(), x, *slot, "cosyvoice3_tts:hift") ||
          !core_frame::in_range("cosyvoice3_tts:hift", key->c_str(), *slot, range(1, 1024))) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// Clears the borrowed tensor pointers before freeing the weights that own them, so none is left
// dangling. The hyperparameters go back to their defaults, so the next load does not start from
// values of a refused file. flow_loaded is not touched: guarded calls this only while it is still
// false.
void release_flow(cosyvoice3_tts_context& c) {
  std::fill(std::begin(c.flow_top), std::end(c.flow_top), nullptr);
  c.flow_blocks.clear();
  core_gguf::free_weights(c.flow_weights);
  c.flow_hp = FlowHparams{};
}

// Replacing the whole Hift drops the tensor pointers and the packed kernels together. The slots
// may point into the shadow copies as well as into the weights, so they go before both. The
// counters return to 0 so that they never describe an earlier attempt.
void release_hift(cosyvoice3_tts_context& c) {
  c.hift = Hift{};
  c.shadow.buffer.reset();
  c.shadow.ctx.reset();
  c.shadow.map.clear();
  c.shadow.enabled = false;
  core_gguf::free_weights(c.hift_weights);
  c.hift_hp = HiftHparams{};
  c.simd = false;
  c.n_packed = 0;
  c.n_slots = 0;
  c.n_swapped = 0;
}

// The order is the index into flow_top, so it must not change alone: load_flow tests entries 0, 7
// and 20, which are input_embd.w, dit.in_proj.w and dit.proj_out.w.
const char* const kFlowTop[22] = {
    "cosyvoice3.flow.input_embd.w",      "cosyvoice3.flow.pre_la.conv1.w",    "cosyvoice3.flow.pre_la.conv1.b",
    "cosyvoice3.flow.pre_la.conv2.w",    "cosyvoice3.flow.pre_la.conv2.b",    "cosyvoice3.flow.spk_affine.w",
    "cosyvoice3.flow.spk_affine.b",      "cosyvoice3.flow.dit.in_proj.w",     "cosyvoice3.flow.dit.in_proj.b",
    "cosyvoice3.flow.dit.conv_pos.c1.w", "cosyvoice3.flow.dit.conv_pos.c1.b", "cosyvoice3.flow.dit.conv_pos.c2.w",
    "cosyvoice3.flow.dit.conv_pos.c2.b", "cosyvoice3.flow.dit.time_mlp.0.w",  "cosyvoice3.flow.dit.time_mlp.0.b",
    "cosyvoice3.flow.dit.time_mlp.2.w",  "cosyvoice3.flow.dit.time_mlp.2.b",  "cosyvoice3.flow.dit.rope_inv_freq",
    "cosyvoice3.flow.dit.norm_out.w",    "cosyvoice3.flow.dit.norm_out.b",    "cosyvoice3.flow.dit.proj_out.w",
    "cosyvoice3.flow.dit.proj_out.b"};
// Suffixes in the order of FlowBlock::t, appended to a block's prefix: entry 2 of block 5 is
// cosyvoice3.flow.dit.blk.5.attn.q.w.
const char* const kFlowBlock[14] = {".adaln.w",  ".adaln.b",  ".attn.q.w", ".attn.q.b", ".attn.k.w",
                                    ".attn.k.b", ".attn.v.w", ".attn.v.b", ".attn.o.w", ".attn.o.b",
                                    ".ffn.l1.w", ".ffn.l1.b", ".ffn.l2.w", ".ffn.l2.b"};

// Returns -1 from several points without undoing anything; guarded does the cleanup, so this must
// be called through it.
int32_t load_flow(cosyvoice3_tts_context& c, const char* path) {
  constexpr const char* kTag = "cosyvoice3_tts:flow";
  {
    // The metadata handle lives only in this scope, so it is closed before load_weights opens the
    // same path. Reading keys first also refuses a bad file before any weight is loaded.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "cosyvoice3_tts: init_flow: failed to read GGUF '%s'\n", path);
      return -1;
    }
    if (!read_flow_hparams(meta.get(), c.flow_hp)) return -1;
  }
  if (!core_gguf::load_weights(path, c.main, kTag, c.flow_weights)) {
    std::fprintf(stderr, "cosyvoice3_tts: init_flow: load_weights failed for '%s'\n", path);
    return -1;
  }
  const Map& m = c.flow_weights.tensors;
  for (int i = 0; i < 22; ++i) c.flow_top[i] = core_gguf::require(m, kFlowTop[i], kTag);
  c.flow_blocks.assign(c.flow_hp.n_dit_layers, FlowBlock{});
  for (uint32_t i = 0; i < c.flow_hp.n_dit_layers; ++i) {
    const std::string p = "cosyvoice3.flow.dit.blk." + std::to_string(i);
    FlowBlock& b = c.flow_blocks[i];
    for (int k = 0; k < 14; ++k) b.t[k] = core_gguf::require(m, (p + kFlowBlock[k]).c_str(), kTag);
    // Three weights stand for the block: adaln.w, attn.q.w and ffn.l1.w. Another tensor that is
    // absent leaves a null slot and does not fail the load, so code using the block must allow for
    // that.
    if (b.t[0] == nullptr || b.t[2] == nullptr || b.t[10] == nullptr) {
      std::fprintf(stderr, "cosyvoice3_tts: init_flow: missing tensors in %s.*\n", p.c_str());
      return -1;
    }
  }
  // The same rule for the top level: only the input embedding, the input projection and the output
  // projection decide; the other 19 slots may be null.
  if (c.flow_top[0] == nullptr || c.flow_top[7] == nullptr || c.flow_top[20] == nullptr) {
    std::fprintf(stderr, "cosyvoice3_tts: init_flow: missing top-level flow tensors\n");
    return -1;
  }
  // Set only after the last failing return, so a section that guarded releases is never marked as
  // loaded.
  c.flow_loaded = true;
  const FlowHparams& h = c.flow_hp;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr,
                 "cosyvoice3_tts:flow loaded %zu tensors  dit=%uL d=%u h=%u/hd=%u ff=%u in_dim=%u mel=%u spk=%u/%u "
                 "codebook=%u cfm_steps=%u cfg=%.2f\n",
                 m.size(), h.n_dit_layers, h.dit_dim, h.dit_heads, h.dit_head_dim, h.dit_ff_dim, h.dit_input_dim,
                 h.mel_dim, h.spk_dim_in, h.spk_dim_out, h.speech_codebook, h.cfm_n_steps,
                 static_cast<double>(h.cfm_inference_cfg_rate));
  }
  return 0;
}

// ------------------------------------------------------------------ HiFT

void bind_resblock(const Map& m, const std::string& prefix, ResBlock& r, const char* tag) {
  const char* parts[6][2] = {{"c1", "w"}, {"c1", "b"}, {"c2", "w"}, {"c2", "b"}, {"a1", "alpha"}, {"a2", "alpha"}};
  for (int p = 0; p < 6; ++p) {
    for (int k = 0; k < 3; ++k) {
      const std::string name = prefix + "." + parts[p][0] + "." + std::to_string(k) + "." + parts[p][1];
      r.t[p * 3 + k] = core_gguf::require(m, name.c_str(), tag);
    }
  }
}

void bind_pair(const Map& m, const std::string& prefix, ggml_tensor* (&slot)[2], const char* tag) {
  slot[0] = core_gguf::require(m, (prefix + ".w").c_str(), tag);
  slot[1] = core_gguf::require(m, (prefix + ".b").c_str(), tag);
}

// Binds a fixed layout, three upsampling stages included, whatever n_upsample_stages says. No slot
// is tested for null here; pack_conv and shadow_kernels do that for the kernels they handle.
void bind_hift(cosyvoice3_tts_context& c, const char* tag) {
  const Map& m = c.hift_weights.tensors;
  Hift& h = c.hift;
  bind_pair(m, "cosyvoice3.hift.conv_pre", h.conv_pre, tag);
  bind_pair(m, "cosyvoice3.hift.conv_post", h.conv_post, tag);
  for (int u = 0; u < 3; ++u) bind_pair(m, "cosyvoice3.hift.ups." + std::to_string(u), h.ups[u], tag);
  for (int b = 0; b < kHiftBlocks; ++b) {
    bind_resblock(m, "cosyvoice3.hift.resblocks." + std::to_string(b), h.resblocks[b], tag);
  }
  for (int j = 0; j < kSourceBlocks; ++j) {
    bind_pair(m, "cosyvoice3.hift.source_downs." + std::to_string(j), h.source_downs[j], tag);
    bind_resblock(m, "cosyvoice3.hift.src_resblk." + std::to_string(j), h.source_blocks[j], tag);
  }
  bind_pair(m, "cosyvoice3.hift.m_source.l_linear", h.l_linear, tag);
  for (int i = 0; i < 5; ++i) bind_pair(m, "cosyvoice3.hift.f0.condnet." + std::to_string(i), h.condnet[i], tag);
  bind_pair(m, "cosyvoice3.hift.f0.classifier", h.classifier, tag);
}

// Running state of one packing pass. active turns false at the first kernel that does not fit and
// stays so, which makes every later pack_conv call a no-op. The list remembers the records already
// filled, so that they can be emptied if the pass does not reach its total.
struct Packer {
  bool active = false;
  int32_t count = 0;
  std::vector<std::pair<core_cpu_conv1d::Packed*, int32_t*>> packed;
};

// A square kernel [K, C, C] into its packed record; anything else stops the
// packer, so that no block is left half packed.
void pack_conv(Packer& pk, core_cpu_conv1d::Packed& rec, int32_t& channels, const ggml_tensor* w, const ggml_tensor* b,
               int32_t dilation) {
  if (!pk.active) return;
  // The checks run before any data is converted. A bias is optional, but one that is present must
  // have one value per channel and a type that converts to float.
  if (w == nullptr || ggml_n_dims(w) != 3 || w->ne[0] < 1 || w->ne[1] < 1 || w->ne[2] != w->ne[1] ||
      !core_host_weights::converts_to_float(w->type) ||
      (b != nullptr && (ggml_nelements(b) != w->ne[1] || !core_host_weights::converts_to_float(b->type)))) {
    pk.active = false;
    return;
  }
  const int32_t k = static_cast<int32_t>(w->ne[0]);
  const int32_t ch = static_cast<int32_t>(w->ne[1]);
  const std::vector<float> wf = core_host_weights::tensor_floats(w);
  // Without a bias, zeros are passed, so pack_weights gets a full array of ch values either way.
  const std::vector<float> bf = b != nullptr ? core_host_weights::tensor_floats(b) : std::vector<float>(ch, 0.0f);
  // Guards the raw pointers handed on below: the packer is told k and ch, not the array lengths.
  // With k = 3 and ch = 256 the kernel must have 196608 floats.
  if (wf.size() != static_cast<size_t>(ch) * ch * k || bf.size() != static_cast<size_t>(ch)) {
    pk.active = false;
    return;
  }
  channels = ch;
  // The argument after the dilation is dilation * (k - 1), the reach of the dilated kernel beyond
  // one sample: k = 3 with dilation 5 gives 10.
  if (!core_cpu_conv1d::pack_weights(rec, wf.data(), bf.data(), k, ch, ch, dilation, dilation * (k - 1),
                                     core_cpu_conv1d::best_isa())) {
    // channels was set before packing, so it goes back to 0 here: this record is not on the packed
    // list, and the cleanup in pack_resblocks would miss it.
    channels = 0;
    pk.active = false;
    return;
  }
  // Pointers into c.hift stay valid, since its blocks are fixed arrays that do not move during the
  // pass.
  pk.packed.push_back({&rec, &channels});
  ++pk.count;
}

// Tries all 72 residual-block convolutions and keeps the result only if every one was packed.
// Switched off or on another backend than the CPU, the pass starts inactive, so the count is 0 and
// simd is false.
void pack_resblocks(cosyvoice3_tts_context& c, ggml_backend_t backend, bool on) {
  Packer pk;
  pk.active = on && ggml_backend_is_cpu(backend);
  auto pack_block = [&](ResBlock& r) {
    // c1.k is record k (dilations 1, 3, 5), c2.k record 3 + k (dilation 1).
    const int32_t dil[3] = {1, 3, 5};
    for (int k = 0; k < 3; ++k) {
      // Weight and bias indices follow bind_resblock: c1 uses t[k] and t[3 + k], c2 uses t[6 + k]
      // and t[9 + k].
      pack_conv(pk, r.packed[k], r.packed_channels[k], r.t[k], r.t[3 + k], dil[k]);
      pack_conv(pk, r.packed[3 + k], r.packed_channels[3 + k], r.t[6 + k], r.t[9 + k], 1);
    }
  };
  for (ResBlock& r : c.hift.resblocks) pack_block(r);
  for (ResBlock& r : c.hift.source_blocks) pack_block(r);
  // Stored before the reset below, so it tells how far the pass got. If the 41st kernel does not
  // fit, n_packed is 40, simd is false and those 40 records are emptied.
  c.n_packed = pk.count;
  c.simd = pk.active && pk.count == kPackedTotal;
  if (!c.simd) {
    for (auto& [rec, channels] : pk.packed) {
      *rec = core_cpu_conv1d::Packed{};
      *channels = 0;
    }
  }
  const char* debug = orvikasr_env::get("ORVIKASR_COSYVOICE3_SIMDCONV_DEBUG", "COSYVOICE3_SIMDCONV_DEBUG");
  // The debug variable prints the line at any verbosity and even with packing off; otherwise it
  // needs packing requested and verbosity of at least 1.
  if (debug != nullptr || (on && c.params.verbosity >= 1)) {
    const char* isa = "fallback";
    if (c.simd) {
      // The code of the first packed record: 1 when it packs in groups of 4.
      const int32_t code = c.hift.resblocks[0].packed[0].blocked ? core_cpu_conv1d::best_isa() : 0;
      isa = code == 1 ? "neon" : code == 2 ? "avx2" : code == 3 ? "avx512f" : "scalar";
    }
    std::fprintf(stderr, "cosyvoice3_tts:hift SIMDCONV %s: packed %d/%d ResBlock convs, isa=%s, backend=%s%s\n",
                 c.simd ? "ON" : "OFF", pk.count, kPackedTotal, isa, ggml_backend_name(backend),
                 on && !ggml_backend_is_cpu(backend) ? " (GPU HiFT -> ggml fallback)" : "");
  }
}

// Offers the remaining convolution kernels to the shadow cache and redirects the slots that got a
// copy. Must run after pack_resblocks, which sets c.simd.
void shadow_kernels(cosyvoice3_tts_context& c, ggml_backend_t backend) {
  const char* fv = orvikasr_env::value("ORVIKASR_COSYVOICE3_FASTCONV");
  // On unless the value begins with 0; an unset variable counts as on.
  const bool on = fv == nullptr || fv[0] != '0';
  Hift& h = c.hift;
  // Addresses of the slots, not the tensors, so that a swap below changes c.hift itself. Only
  // weights are listed, never biases.
  std::vector<ggml_tensor**> slots = {&h.conv_pre[0], &h.conv_post[0], &h.ups[0][0], &h.ups[1][0], &h.ups[2][0]};
  auto block_slots = [&](ResBlock& r) {
    for (int k = 0; k < 3; ++k) {
      slots.push_back(&r.t[k]);
      slots.push_back(&r.t[6 + k]);
    }
  };
  // Packed convolutions are left out, so no F32 copies are made for them. With simd there are 5 +
  // 3 + 5 = 13 slots; without it the 12 blocks add 6 each, giving 85.
  if (!c.simd) {
    for (ResBlock& r : h.resblocks) block_slots(r);
  }
  for (auto& d : h.source_downs) slots.push_back(&d[0]);
  if (!c.simd) {
    for (ResBlock& r : h.source_blocks) block_slots(r);
  }
  for (auto& n : h.condnet) slots.push_back(&n[0]);
  std::vector<ggml_tensor*> tensors;
  int32_t n_f16 = 0;
  for (ggml_tensor** s : slots) {
    tensors.push_back(*s);
    // Counted before any swap, while the slots still show the types stored in the file; only the
    // debug line uses it.
    if (*s != nullptr && (*s)->type == GGML_TYPE_F16) ++n_f16;
  }
  c.shadow.build(backend, tensors, on);
  c.n_slots = slots.size();
  c.n_swapped = 0;
  if (c.shadow.enabled) {
    for (ggml_tensor** s : slots) {
      // The cache is keyed by the original tensor, so a kernel without a copy is simply not found
      // and keeps its slot. The originals stay owned by hift_weights.
      auto it = c.shadow.map.find(*s);
      if (*s != nullptr && it != c.shadow.map.end()) {
        *s = it->second;
        ++c.n_swapped;
      }
    }
  }
  if (orvikasr_env::value("ORVIKASR_COSYVOICE3_FASTCONV_DEBUG") != nullptr) {
    std::fprintf(stderr, "cosyvoice3_tts:hift FASTCONV %s: %d/%zu conv kernels F16, %d baked+swapped\n",
                 on ? "ON" : "OFF", n_f16, slots.size(), c.n_swapped);
  }
}

int32_t load_hift(cosyvoice3_tts_context& c, const char* path) {
  constexpr const char* kTag = "cosyvoice3_tts:hift";
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "cosyvoice3_tts: init_hift: failed to read GGUF '%s'\n", path);
      return -1;
    }
    if (!read_hift_hparams(meta.get(), c.hift_hp)) return -1;
  }
  // A set gallocr_cpu means the vocoder lives on the CPU backend even when the main one is a GPU.
  // The same backend goes to packing and shadowing, so this choice also decides whether packing
  // can happen.
  ggml_backend_t backend = c.gallocr_cpu ? c.cpu.get() : c.main;
  if (!core_gguf::load_weights(path, backend, kTag, c.hift_weights)) {
    std::fprintf(stderr, "cosyvoice3_tts: init_hift: load_weights failed for '%s'\n", path);
    return -1;
  }
  bind_hift(c, kTag);
  const char* sv = orvikasr_env::get("ORVIKASR_COSYVOICE3_SIMDCONV", "COSYVOICE3_SIMDCONV");
  // Packing is on by default and only a value beginning with 0 turns it off. Failing to pack is no
  // load error: the kernels then go through shadow_kernels instead.
  pack_resblocks(c, backend, sv == nullptr || sv[0] != '0');
  shadow_kernels(c, backend);
  c.hift_loaded = true;
  const HiftHparams& h = c.hift_hp;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr,
                 "cosyvoice3_tts:hift loaded %zu tensors  sr=%u mel=%u base_ch=%u n_fft=%u hop=%u up_stages=%u "
                 "rates=[%u,%u,%u] kernels=[%u,%u,%u]\n",
                 c.hift_weights.tensors.size(), h.sample_rate, h.mel_dim, h.base_channels, h.istft_n_fft, h.istft_hop,
                 h.n_upsample_stages, h.upsample_rate[0], h.upsample_rate[1], h.upsample_rate[2], h.upsample_kernel[0],
                 h.upsample_kernel[1], h.upsample_kernel[2]);
  }
  return 0;
}

// A section load that fails leaves the section empty (no half-bound weights
// for a later call to write over).
template <typename Load, typename Release>
int32_t guarded(cosyvoice3_tts_context& c, const char* path, Load load, Release release) {
  // Starts from an empty section, so the load never binds over leftovers.
  release(c);
  int32_t rc = -1;
  // Running out of memory becomes an ordinary -1, with rc still at its initial value, so that this
  // exception does not cross the C interface and the release below still runs.
  try {
    rc = load(c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "cosyvoice3_tts: out of memory while loading '%s'\n", path);
  }
  if (rc != 0) release(c);
  return rc;
}

}  // namespace

}  // namespace orvikasr::cosyvoice3

extern "C" {

int32_t cosyvoice3_tts_init_flow_from_file(cosyvoice3_tts_context* ctx, const char* path) {
  using namespace orvikasr::cosyvoice3;
  if (ctx == nullptr || path == nullptr) {
    std::fprintf(stderr, "cosyvoice3_tts: init_flow: bad args\n");
    return -1;
  }
  // Returns before the path is looked at, so a different file does not replace a loaded flow.
  if (ctx->flow_loaded) {
    std::fprintf(stderr, "cosyvoice3_tts: flow already loaded\n");
    return 0;
  }
  return guarded(*ctx, path, load_flow, release_flow);
}

int32_t cosyvoice3_tts_init_hift_from_file(cosyvoice3_tts_context* ctx, const char* path) {
  using namespace orvikasr::cosyvoice3;
  if (ctx == nullptr || path == nullptr) {
    std::fprintf(stderr, "cosyvoice3_tts: init_hift: bad args\n");
    return -1;
  }
  // As for the flow, the first successful load stays for the life of the context, which keeps
  // tensor pointers taken from c.hift valid.
  if (ctx->hift_loaded) {
    std::fprintf(stderr, "cosyvoice3_tts: hift already loaded\n");
    return 0;
  }
  return guarded(*ctx, path, load_hift, release_hift);
}

}  // extern "C"
