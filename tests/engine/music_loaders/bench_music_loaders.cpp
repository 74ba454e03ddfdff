// Music, separation, pitch and translation loaders benchmark: per family, a
// file of the family's default sizes (the sizes its keys default to) whose
// tensor data are holes, opened and closed through the session under the
// family's name; load time, the load's MB/s of tensor data beside the
// measured read bandwidth (the load reads every byte once, unless it maps
// the file), and the peak resident memory of the open with what the open
// added to the process. Then the host copies these loaders make
// (every value through the to-float routine: F32, F16 and Q8_0 sources) in
// MB/s of source read, beside the single-thread read bandwidth, which bounds
// a pass that reads its source once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "engine/speed/read_bandwidth.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "orvikasr.h"

namespace {

using engine_bench::Clock;
using engine_bench::seconds_since;

namespace fs = std::filesystem;
using orvikasr_testkit::SparseFile;

constexpr ggml_type F32 = GGML_TYPE_F32;
constexpr ggml_type F16 = GGML_TYPE_F16;

std::string L(const std::string& pre, int i, const std::string& suf) { return pre + std::to_string(i) + suf; }

// A linear layer: weight [in, out] and bias [out].
void linear(SparseFile& f, const std::string& p, int64_t in, int64_t out, ggml_type t = F32) {
  f.tensor(p + ".weight", {in, out}, t);
  f.tensor(p + ".bias", {out}, F32);
}

void norm(SparseFile& f, const std::string& p, int64_t d) {
  f.tensor(p + ".weight", {d}, F32);
  f.tensor(p + ".bias", {d}, F32);
}

// HTDemucs: four frequency and four time encoder/decoder layers of 48, 96,
// 192 and 384 channels (kernel 8, stride 4, complex-as-channels stereo
// input), dconv blocks of two branches compressed by 8, and five
// cross-transformer layers per stream at 512 channels.
void htdemucs(SparseFile& f) {
  const int64_t ch[5] = {4, 48, 96, 192, 384};
  const int64_t tch[5] = {2, 48, 96, 192, 384};
  auto dconv = [&](const std::string& p, int64_t c) {
    for (int j = 0; j < 2; ++j) {
      const std::string d = L(p + ".dconv.layers.", j, "");
      f.tensor(d + ".0.weight", {3, c, c / 8}, F32);
      f.tensor(d + ".0.bias", {c / 8}, F32);
      norm(f, d + ".1", c / 8);
      f.tensor(d + ".3.weight", {1, c / 8, 2 * c}, F32);
      f.tensor(d + ".3.bias", {2 * c}, F32);
      norm(f, d + ".4", 2 * c);
      f.tensor(d + ".6.scale", {c}, F32);
    }
  };
  for (int i = 0; i < 4; ++i) {
    const std::string e = L("encoder.", i, "");
    f.tensor(e + ".conv.weight", {1, 8, ch[i], ch[i + 1]}, F32);
    f.tensor(e + ".conv.bias", {ch[i + 1]}, F32);
    f.tensor(e + ".rewrite.weight", {1, 1, ch[i + 1], 2 * ch[i + 1]}, F32);
    f.tensor(e + ".rewrite.bias", {2 * ch[i + 1]}, F32);
    dconv(e, ch[i + 1]);
    const std::string t = L("tencoder.", i, "");
    f.tensor(t + ".conv.weight", {8, tch[i], tch[i + 1]}, F32);
    f.tensor(t + ".conv.bias", {tch[i + 1]}, F32);
    f.tensor(t + ".rewrite.weight", {1, tch[i + 1], 2 * tch[i + 1]}, F32);
    f.tensor(t + ".rewrite.bias", {2 * tch[i + 1]}, F32);
    dconv(t, tch[i + 1]);
    const int k = 3 - i;  // decoder 0 mirrors the deepest encoder layer
    const std::string d = L("decoder.", i, "");
    f.tensor(d + ".conv_tr.weight", {1, 8, k == 0 ? 4 * 4 : ch[k], ch[k + 1]}, F32);
    f.tensor(d + ".conv_tr.bias", {k == 0 ? 16 : ch[k]}, F32);
    f.tensor(d + ".rewrite.weight", {3, 3, ch[k + 1], 2 * ch[k + 1]}, F32);
    f.tensor(d + ".rewrite.bias", {2 * ch[k + 1]}, F32);
    const std::string td = L("tdecoder.", i, "");
    f.tensor(td + ".conv_tr.weight", {8, k == 0 ? 8 : tch[k], tch[k + 1]}, F32);
    f.tensor(td + ".conv_tr.bias", {k == 0 ? 8 : tch[k]}, F32);
    f.tensor(td + ".rewrite.weight", {3, tch[k + 1], 2 * tch[k + 1]}, F32);
    f.tensor(td + ".rewrite.bias", {2 * tch[k + 1]}, F32);
  }
  f.tensor("freq_emb.embedding.weight", {48, 512}, F32);
  for (const char* s : {"", "_t"}) {
    f.tensor(std::string("channel_upsampler") + s + ".weight", {1, 512, 384}, F32);
    f.tensor(std::string("channel_upsampler") + s + ".bias", {384}, F32);
    f.tensor(std::string("channel_downsampler") + s + ".weight", {1, 384, 512}, F32);
    f.tensor(std::string("channel_downsampler") + s + ".bias", {512}, F32);
  }
  norm(f, "crosstransformer.norm_in", 512);
  norm(f, "crosstransformer.norm_in_t", 512);
  for (const char* stream : {"crosstransformer.layers.", "crosstransformer.layers_t."}) {
    for (int k = 0; k < 5; ++k) {
      const std::string p = L(stream, k, "");
      const std::string a = k % 2 == 0 ? ".self_attn" : ".cross_attn";
      f.tensor(p + a + ".in_proj_weight", {512, 1536}, F32);
      f.tensor(p + a + ".in_proj_bias", {1536}, F32);
      linear(f, p + a + ".out_proj", 512, 512);
      for (const char* n : {".norm1", ".norm2", ".norm_out"}) norm(f, p + n, 512);
      if (k % 2 == 1) norm(f, p + ".norm3", 512);
      linear(f, p + ".linear1", 512, 2048);
      linear(f, p + ".linear2", 2048, 512);
      f.tensor(p + ".gamma_1.scale", {512}, F32);
      f.tensor(p + ".gamma_2.scale", {512}, F32);
    }
  }
}

// Mel-Band RoFormer: 60 mel bands over the 1025 bins of a 2048-point STFT
// (each bin in one band here), width 384, six blocks of a time and a
// frequency transformer (8 heads of 64), one stem's mask estimator of depth 2.
void mel_band_roformer(SparseFile& f) {
  const int bands = 60;
  const int bins = 1025;
  std::vector<int32_t> per_band(bands, bins / bands);
  for (int b = 0; b < bins % bands; ++b) ++per_band[static_cast<size_t>(b)];
  std::vector<int32_t> indices(bins);
  for (int k = 0; k < bins; ++k) indices[static_cast<size_t>(k)] = k;
  f.i32_tensor("aux.freq_indices", {bins}, indices);
  f.i32_tensor("aux.num_bands_per_freq", {bins}, std::vector<int32_t>(bins, 1));
  f.i32_tensor("aux.num_freqs_per_band", {bands}, per_band);
  const int64_t d = 384;
  for (int b = 0; b < bands; ++b) {
    const int64_t w = per_band[static_cast<size_t>(b)] * 2 * 2;
    f.tensor(L("band_split.to_features.", b, ".0.gamma"), {w}, F32);
    linear(f, L("band_split.to_features.", b, ".1"), w, d, F16);
    linear(f, L("mask_estimators.0.to_freqs.", b, ".0.0"), d, 4 * d, F16);
    linear(f, L("mask_estimators.0.to_freqs.", b, ".0.2"), 4 * d, 2 * w, F16);
  }
  for (int i = 0; i < 6; ++i) {
    for (int t = 0; t < 2; ++t) {
      const std::string p = L("layers.", i, "") + L(".", t, ".layers.0");
      f.tensor(p + ".0.norm.gamma", {d}, F32);
      f.tensor(p + ".0.to_qkv.weight", {d, 3 * 512}, F16);
      linear(f, p + ".0.to_gates", d, 8, F16);
      f.tensor(p + ".0.to_out.0.weight", {512, d}, F16);
      f.tensor(p + ".1.net.0.gamma", {d}, F32);
      linear(f, p + ".1.net.1", d, 4 * d, F16);
      linear(f, p + ".1.net.4", 4 * d, d, F16);
      f.tensor(L("layers.", i, "") + L(".", t, ".norm.gamma"), {d}, F32);
    }
  }
}

// RVC v2 at 40 kHz: 768-wide content features, a six-layer prior encoder
// of 192, four flow couplings, and the 512-channel decoder upsampling by
// 10, 10, 2 and 2 with residual blocks of kernels 3, 7 and 11.
void rvc(SparseFile& f) {
  f.u32("rvc.content_dim", 768);
  f.i32_array("rvc.upsample_rates", {10, 10, 2, 2});
  f.i32_array("rvc.upsample_kernel_sizes", {16, 16, 4, 4});
  f.i32_array("rvc.resblock_kernel_sizes", {3, 7, 11});
  f.i32_array("rvc.resblock_dilations", {1, 3, 5, 1, 3, 5, 1, 3, 5});
  linear(f, "enc_p.emb_phone", 768, 192);
  f.tensor("enc_p.emb_pitch.weight", {192, 256}, F32);
  f.tensor("emb_g.weight", {256, 109}, F32);
  for (int i = 0; i < 6; ++i) {
    const std::string a = L("enc_p.encoder.attn_layers.", i, "");
    for (const char* c : {".conv_q", ".conv_k", ".conv_v", ".conv_o"}) {
      f.tensor(a + c + ".weight", {1, 192, 192}, F32);
      f.tensor(a + c + ".bias", {192}, F32);
    }
    f.tensor(a + ".emb_rel_k", {96, 21}, F32);
    f.tensor(a + ".emb_rel_v", {96, 21}, F32);
    const std::string m = L("enc_p.encoder.ffn_layers.", i, "");
    f.tensor(m + ".conv_1.weight", {3, 192, 768}, F32);
    f.tensor(m + ".conv_1.bias", {768}, F32);
    f.tensor(m + ".conv_2.weight", {3, 768, 192}, F32);
    f.tensor(m + ".conv_2.bias", {192}, F32);
    norm(f, L("enc_p.encoder.norm_layers_1.", i, ""), 192);
    norm(f, L("enc_p.encoder.norm_layers_2.", i, ""), 192);
  }
  f.tensor("enc_p.proj.weight", {1, 192, 384}, F32);
  f.tensor("enc_p.proj.bias", {384}, F32);
  for (int k = 0; k < 4; ++k) {
    const std::string p = L("flow.flows.", 2 * k, "");
    f.tensor(p + ".pre.weight", {1, 96, 192}, F32);
    f.tensor(p + ".pre.bias", {192}, F32);
    f.tensor(p + ".enc.cond_layer.weight", {1, 256, 2 * 192 * 3}, F32);
    f.tensor(p + ".enc.cond_layer.bias", {2 * 192 * 3}, F32);
    for (int j = 0; j < 3; ++j) {
      f.tensor(p + L(".enc.in_layers.", j, ".weight"), {5, 192, 384}, F32);
      f.tensor(p + L(".enc.in_layers.", j, ".bias"), {384}, F32);
      f.tensor(p + L(".enc.res_skip_layers.", j, ".weight"), {1, 192, j == 2 ? 192 : 384}, F32);
      f.tensor(p + L(".enc.res_skip_layers.", j, ".bias"), {j == 2 ? 192 : 384}, F32);
    }
    f.tensor(p + ".post.weight", {1, 192, 96}, F32);
    f.tensor(p + ".post.bias", {96}, F32);
  }
  f.tensor("dec.conv_pre.weight", {7, 192, 512}, F32);
  f.tensor("dec.conv_pre.bias", {512}, F32);
  f.tensor("dec.cond.weight", {1, 256, 512}, F32);
  f.tensor("dec.cond.bias", {512}, F32);
  const int64_t kern[4] = {16, 16, 4, 4};
  const int64_t res_k[3] = {3, 7, 11};
  int64_t c = 512;
  for (int u = 0; u < 4; ++u) {
    f.tensor(L("dec.ups.", u, ".weight"), {kern[u], c / 2, c}, F32);
    f.tensor(L("dec.ups.", u, ".bias"), {c / 2}, F32);
    c /= 2;
    for (int r = 0; r < 3; ++r) {
      const std::string p = L("dec.resblocks.", 3 * u + r, "");
      for (int j = 0; j < 3; ++j) {
        for (const char* s : {".convs1.", ".convs2."}) {
          f.tensor(p + L(s, j, ".weight"), {res_k[r], c, c}, F32);
          f.tensor(p + L(s, j, ".bias"), {c}, F32);
        }
      }
    }
  }
  f.tensor("dec.conv_post.weight", {7, 32, 1}, F32);
  linear(f, "dec.m_source.l_linear", 1, 1);
}

// Basic Pitch: the 309-bin CQT front end (36 filters, 256-point kernels)
// and its six small convolutions over eight stacked harmonics.
void basic_pitch(SparseFile& f) {
  f.tensor("basic_pitch.cqt.kernel_real", {256, 36}, F32);
  f.tensor("basic_pitch.cqt.kernel_imag", {256, 36}, F32);
  f.tensor("basic_pitch.cqt.lowpass", {256}, F32);
  f.tensor("basic_pitch.cqt.sqrt_lengths", {309}, F32);
  const struct {
    const char* n;
    int64_t out, in, kh, kw;
  } layers[] = {{"basic_pitch.contour_conv", 8, 8, 3, 39}, {"basic_pitch.contour_out", 1, 8, 5, 5},
                {"basic_pitch.note_conv", 32, 1, 7, 7},    {"basic_pitch.note_out", 1, 32, 7, 3},
                {"basic_pitch.onset_conv", 32, 8, 5, 5},   {"basic_pitch.onset_out", 1, 33, 3, 3}};
  for (const auto& l : layers) {
    f.tensor(std::string(l.n) + ".weight", {l.kw, l.kh, l.in, l.out}, F32);
    f.tensor(std::string(l.n) + ".bias", {l.out}, F32);
  }
}

// CREPE "full": 1024, 128, 128, 128, 256 and 512 channels over a 1024-sample
// window, the classifier from 2048 features onto 360 pitch bins; the
// kernels in F16, so that the load also bakes them to F32.
void crepe(SparseFile& f) {
  f.str("crepe.capacity", "full");
  f.u32("crepe.in_features", 2048);
  const int64_t ch[7] = {1, 1024, 128, 128, 128, 256, 512};
  for (int i = 1; i <= 6; ++i) {
    const std::string n = L("conv", i, "");
    f.tensor(n + ".weight", {i == 1 ? 512 : 64, ch[i - 1], ch[i]}, F16);
    f.tensor(n + ".bias", {ch[i]}, F32);
    f.tensor(n + "_BN.scale", {ch[i]}, F32);
    f.tensor(n + "_BN.offset", {ch[i]}, F32);
  }
  linear(f, "classifier", 2048, 360);
}

// TabCNN: three 3x3 convolutions (32, 64, 64) over 192 CQT bins by 9
// frames, a dense layer of 128 and the head of 6 strings x 21 classes.
void tabcnn(SparseFile& f) {
  f.str_array("tabcnn.tuning", {"E2", "A2", "D3", "G3", "B3", "E4"});
  f.tensor("conv0.weight", {3, 3, 1, 32}, F32);
  f.tensor("conv0.bias", {32}, F32);
  f.tensor("conv1.weight", {3, 3, 32, 64}, F32);
  f.tensor("conv1.bias", {64}, F32);
  f.tensor("conv2.weight", {3, 3, 64, 64}, F32);
  f.tensor("conv2.bias", {64}, F32);
  linear(f, "dense0", 64 * 94 * 3, 128);
  linear(f, "head", 128, 126);
}

// Beat This: the 128-band filterbank of a 1024-point STFT, a frontend of
// three partial-transformer blocks and six transformer layers of 512.
void beat_this(SparseFile& f) {
  f.tensor("aux.mel_filterbank", {513, 128}, F32);
  auto attention = [&](const std::string& p, int64_t d) {
    f.tensor(p + ".norm.gamma", {d}, F32);
    f.tensor(p + ".to_qkv.weight", {d, 3 * d}, F16);
    linear(f, p + ".to_gates", d, 8, F16);
    f.tensor(p + ".to_out.0.weight", {d, d}, F16);
  };
  auto feed_forward = [&](const std::string& p, int64_t d) {
    f.tensor(p + ".net.0.gamma", {d}, F32);
    linear(f, p + ".net.1", d, 4 * d, F16);
    linear(f, p + ".net.4", 4 * d, d, F16);
  };
  f.tensor("frontend.stem.bn1d.scale", {128}, F32);
  f.tensor("frontend.stem.bn1d.offset", {128}, F32);
  f.tensor("frontend.stem.conv2d.weight", {4, 3, 1, 32}, F32);
  f.tensor("frontend.stem.conv2d.bias", {32}, F32);
  int64_t c = 32;
  for (int b = 0; b < 3; ++b) {
    const std::string p = L("frontend.blocks.", b, "");
    attention(p + ".partial.attnF", c);
    feed_forward(p + ".partial.ffF", c);
    attention(p + ".partial.attnT", c);
    feed_forward(p + ".partial.ffT", c);
    f.tensor(p + ".conv2d.weight", {2, 3, c, 2 * c}, F32);
    f.tensor(p + ".conv2d.bias", {2 * c}, F32);
    c *= 2;
  }
  linear(f, "frontend.linear", 256 * 16, 512, F16);
  f.tensor("transformer_blocks.norm.gamma", {512}, F32);
  linear(f, "task_heads.beat_downbeat_lin", 512, 2);
  for (int j = 0; j < 6; ++j) {
    attention(L("transformer_blocks.layers.", j, ".0"), 512);
    feed_forward(L("transformer_blocks.layers.", j, ".1"), 512);
  }
}

// MT3: a T5 of width 512 (6 heads of 64, feed-forward 1024), eight encoder
// and eight decoder layers over 512 mel bins, the 1536-token vocabulary
// and the event codec of the multi-instrument model.
void mt3(SparseFile& f) {
  f.str("mt3.pos_embed", "sinusoidal");
  f.u32("mt3.use_relative_attention_bias", 0);
  f.f32("mt3.attn_logit_scale", 1.0f);
  f.str_array("mt3.codec.event_types", {"shift", "pitch", "velocity", "tie", "program", "drum"});
  f.i32_array("mt3.codec.event_min_values", {0, 21, 0, 0, 0, 35});
  f.i32_array("mt3.codec.event_max_values", {1000, 108, 1, 0, 127, 81});
  const int64_t d = 512;
  const int64_t inner = 384;
  f.tensor("pos_embd.weight", {d, 2048}, F32);
  f.tensor("token_embd.weight", {d, 1536}, F32);
  f.tensor("lm_head.weight", {d, 1536}, F32);
  f.tensor("enc.inp_proj.weight", {512, d}, F32);
  f.tensor("enc.final_rms.weight", {d}, F32);
  f.tensor("dec.final_rms.weight", {d}, F32);
  auto attn = [&](const std::string& p, const char* kind) {
    f.tensor(p + kind + "_rms.weight", {d}, F32);
    for (const char* s : {"_q.weight", "_k.weight", "_v.weight"}) f.tensor(p + kind + s, {d, inner}, F32);
    f.tensor(p + kind + "_o.weight", {inner, d}, F32);
  };
  auto ffn = [&](const std::string& p) {
    f.tensor(p + "ffn_rms.weight", {d}, F32);
    f.tensor(p + "ffn_gate.weight", {d, 1024}, F32);
    f.tensor(p + "ffn_up.weight", {d, 1024}, F32);
    f.tensor(p + "ffn_down.weight", {1024, d}, F32);
  };
  for (int i = 0; i < 8; ++i) {
    attn(L("enc.blk.", i, "."), "attn");
    ffn(L("enc.blk.", i, "."));
    attn(L("dec.blk.", i, "."), "attn");
    attn(L("dec.blk.", i, "."), "cross");
    ffn(L("dec.blk.", i, "."));
  }
}

// Onsets and Frames: four acoustic stacks (48, 48, 96 channels over 229 mel
// bins, then 5472 -> 768), bi-directional LSTMs of 384 for onsets, offsets
// and frames, the heads onto 88 keys and the stored 229 x 1025 filterbank.
void onsets_and_frames(SparseFile& f) {
  const int64_t ch[4] = {1, 48, 48, 96};
  for (const char* h : {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity"}) {
    for (int k = 0; k < 3; ++k) {
      f.tensor(std::string(h) + L(".conv", k, ".weight"), {3, 3, ch[k], ch[k + 1]}, F32);
      f.tensor(std::string(h) + L(".conv", k, ".bias"), {ch[k + 1]}, F32);
    }
    linear(f, std::string(h) + ".fc", 5472, 768);
  }
  for (const char* h : {"oaf.onset", "oaf.offset", "oaf.frame"}) {
    const int64_t in = std::string(h) == "oaf.frame" ? 3 * 88 : 768;
    for (const char* dir : {".lstm.fwd", ".lstm.rev"}) {
      f.tensor(std::string(h) + dir + ".W", {in, 4 * 384}, F32);
      f.tensor(std::string(h) + dir + ".R", {384, 4 * 384}, F32);
      f.tensor(std::string(h) + dir + ".b", {8 * 384}, F32);
    }
  }
  for (const char* h : {"oaf.onset", "oaf.offset", "oaf.frame"}) linear(f, std::string(h) + ".head", 768, 88);
  for (const char* h : {"oaf.activation", "oaf.velocity"}) linear(f, std::string(h) + ".head", 768, 88);
  f.tensor("oaf.mel_fb", {1025, 229}, F32);
}

// High-resolution piano transcription: the note model (frame, onset,
// offset and velocity acoustic models of four conv blocks 48..128, fc5
// 1792 -> 768, two bi-GRU layers of 256, and the two refinement GRUs) and
// the pedal model's three acoustic models, with the stored 229-band melW.
void piano(SparseFile& f) {
  auto bn = [&](const std::string& p, int64_t c) {
    for (const char* s : {".weight", ".bias", ".running_mean", ".running_var"}) f.tensor(p + s, {c}, F32);
  };
  auto gru = [&](const std::string& g, int layer, int64_t in) {
    for (const char* rev : {"", "_reverse"}) {
      f.tensor(L(g + ".weight_ih_l", layer, rev), {in, 768}, F32);
      f.tensor(L(g + ".weight_hh_l", layer, rev), {256, 768}, F32);
      f.tensor(L(g + ".bias_ih_l", layer, rev), {768}, F32);
      f.tensor(L(g + ".bias_hh_l", layer, rev), {768}, F32);
    }
  };
  auto acoustic = [&](const std::string& a, int64_t classes) {
    const int64_t ch[5] = {1, 48, 64, 96, 128};
    for (int k = 1; k <= 4; ++k) {
      const std::string b = L(a + ".conv_block", k, "");
      f.tensor(b + ".conv1.weight", {3, 3, ch[k - 1], ch[k]}, F32);
      bn(b + ".bn1", ch[k]);
      f.tensor(b + ".conv2.weight", {3, 3, ch[k], ch[k]}, F32);
      bn(b + ".bn2", ch[k]);
    }
    f.tensor(a + ".fc5.weight", {1792, 768}, F32);
    bn(a + ".bn5", 768);
    gru(a + ".gru", 0, 768);
    gru(a + ".gru", 1, 512);
    linear(f, a + ".fc", 512, classes);
  };
  bn("piano.note.bn0", 229);
  f.tensor("piano.note.logmel.melW", {229, 1025}, F32);
  for (const char* a : {"piano.note.frame", "piano.note.onset", "piano.note.offset", "piano.note.velocity"}) {
    acoustic(a, 88);
  }
  gru("piano.note.onset_refine_gru", 0, 2 * 88);
  linear(f, "piano.note.onset_refine_fc", 512, 88);
  gru("piano.note.frame_refine_gru", 0, 3 * 88);
  linear(f, "piano.note.frame_refine_fc", 512, 88);
  bn("piano.pedal.bn0", 229);
  for (const char* a : {"piano.pedal.onset", "piano.pedal.offset", "piano.pedal.frame"}) acoustic(a, 1);
}

// hFT-Transformer: the 65-tap front end over 256 mel bins into width 256,
// three encoder, three frequency-decoder and three time-decoder layers
// (4 heads, feed-forward 512), the four heads and the stored filterbank.
void hft(SparseFile& f) {
  const int64_t d = 256;
  auto attention = [&](const std::string& p) {
    for (const char* k : {".q", ".k", ".v", ".o"}) linear(f, p + k, d, d);
  };
  auto tail = [&](const std::string& p) {
    linear(f, p + ".ff1", d, 512);
    linear(f, p + ".ff2", 512, d);
    norm(f, p + ".ln", d);
  };
  linear(f, "hft.encoder.front", 65 * 4, d);
  f.tensor("hft.encoder.pos_freq", {d, 256}, F32);
  f.tensor("hft.decoder.pos_freq", {d, 88}, F32);
  f.tensor("hft.decoder.pos_time", {d, 128}, F32);
  for (int i = 0; i < 3; ++i) {
    attention(L("hft.enc.", i, ".attn"));
    tail(L("hft.enc.", i, ""));
    if (i > 0) attention(L("hft.decfreq.", i, ".attn"));
    attention(L("hft.decfreq.", i, ".xattn"));
    tail(L("hft.decfreq.", i, ""));
    attention(L("hft.dectime.", i, ".attn"));
    tail(L("hft.dectime.", i, ""));
  }
  for (const char* h : {"hft.head.onset", "hft.head.offset", "hft.head.mpe"}) linear(f, h, d, 1);
  linear(f, "hft.head.velocity", d, 128);
  f.tensor("hft.mel_fb", {1025, 256}, F32);
}

// A vocabulary of `n` pieces whose first entries are `head`.
std::vector<std::string> vocabulary(const std::vector<std::string>& head, size_t n) {
  std::vector<std::string> v = head;
  for (size_t i = v.size(); i < n; ++i) v.push_back("\xe2\x96\x81w" + std::to_string(i));
  return v;
}

// M2M100 418M: width 1024, twelve encoder and twelve decoder layers (16
// heads, feed-forward 4096), the 128112-token shared embedding and the
// hundred languages of the table; weights in F16.
void m2m100(SparseFile& f) {
  const size_t n_vocab = 128112;
  std::vector<std::string> tokens = vocabulary({"<s>", "<pad>", "</s>", "<unk>"}, n_vocab - 100);
  std::vector<std::string> codes;
  std::vector<int32_t> ids;
  for (int k = 0; k < 100; ++k) {
    codes.push_back(std::string(1, static_cast<char>('a' + k / 26)) + static_cast<char>('a' + k % 26));
    ids.push_back(static_cast<int32_t>(tokens.size()));
    tokens.push_back("__" + codes.back() + "__");
  }
  f.str_array("tokenizer.ggml.tokens", tokens);
  f.f32_array("tokenizer.ggml.scores", std::vector<float>(n_vocab, -1.0f));
  f.str_array("m2m100.lang_codes", codes);
  f.i32_array("m2m100.lang_token_ids", ids);
  const int64_t d = 1024;
  f.tensor("shared.embed.weight", {d, static_cast<int64_t>(n_vocab)}, F16);
  f.tensor("enc.pos_emb", {d, 1026}, F32);
  f.tensor("dec.pos_emb", {d, 1026}, F32);
  norm(f, "enc.out_ln", d);
  norm(f, "dec.out_ln", d);
  auto attn = [&](const std::string& p, const char* kind) {
    for (const char* s : {"_q", "_k", "_v", "_o"}) linear(f, p + kind + s, d, d, F16);
  };
  for (int i = 0; i < 12; ++i) {
    for (const char* side : {"enc.blk.", "dec.blk."}) {
      const std::string p = L(side, i, ".");
      attn(p, "attn");
      norm(f, p + "attn_ln", d);
      if (side[0] == 'd') {
        attn(p, "cross");
        norm(f, p + "cross_ln", d);
      }
      linear(f, p + "ffn_up", d, 4096, F16);
      linear(f, p + "ffn_down", 4096, d, F16);
      norm(f, p + "ffn_ln", d);
    }
  }
}

// MADLAD-400 3B (T5 with gated GELU): width 1024, 16 heads of 128,
// feed-forward 8192, 32 encoder and 32 decoder layers, the 256000-token
// embedding and its own output projection; matrices in Q8_0, the form such
// a model is run in on a desktop.
void t5(SparseFile& f) {
  const int64_t d = 1024;
  const int64_t inner = 16 * 128;
  const ggml_type q = GGML_TYPE_Q8_0;
  f.str_array("tokenizer.ggml.tokens", vocabulary({"<unk>", "<s>", "</s>"}, 256000));
  f.tensor("shared.embed.weight", {d, 256000}, q);
  f.tensor("lm_head.weight", {d, 256000}, q);
  f.tensor("enc.final_rms.weight", {d}, F32);
  f.tensor("dec.final_rms.weight", {d}, F32);
  f.tensor("enc.blk.0.attn_rel_b.weight", {16, 32}, F32);
  f.tensor("dec.rel_bias.weight", {16, 32}, F32);
  auto attn = [&](const std::string& p, const char* kind) {
    f.tensor(p + kind + "_rms.weight", {d}, F32);
    for (const char* s : {"_q.weight", "_k.weight", "_v.weight"}) f.tensor(p + kind + s, {d, inner}, q);
    f.tensor(p + kind + "_o.weight", {inner, d}, q);
  };
  auto ffn = [&](const std::string& p) {
    f.tensor(p + "ffn_rms.weight", {d}, F32);
    f.tensor(p + "ffn_gate.weight", {d, 8192}, q);
    f.tensor(p + "ffn_up.weight", {d, 8192}, q);
    f.tensor(p + "ffn_down.weight", {8192, d}, q);
  };
  for (int i = 0; i < 32; ++i) {
    attn(L("enc.blk.", i, "."), "attn");
    ffn(L("enc.blk.", i, "."));
    attn(L("dec.blk.", i, "."), "attn");
    attn(L("dec.blk.", i, "."), "cross");
    ffn(L("dec.blk.", i, "."));
  }
}

// BTC: 144 CQT bins into width 128, eight layers of a forward and a
// backward attention block (4 heads, filter 128) joined by a projection,
// the output onto 170 chords.
void btc(SparseFile& f) {
  const int64_t d = 128;
  linear(f, "embedding_proj", 144, d);
  linear(f, "output.proj", d, 170);
  f.tensor("final_norm.gamma", {d}, F32);
  f.tensor("final_norm.beta", {d}, F32);
  for (int n = 0; n < 8; ++n) {
    const std::string p = L("layers.", n, "");
    for (const char* dir : {".fwd", ".bwd"}) {
      for (const char* s : {".attn.q.weight", ".attn.k.weight", ".attn.v.weight", ".attn.o.weight"}) {
        f.tensor(p + dir + s, {d, d}, F32);
      }
      f.tensor(p + dir + ".ffn.0.weight", {3, d, 128}, F32);
      f.tensor(p + dir + ".ffn.0.bias", {128}, F32);
      f.tensor(p + dir + ".ffn.1.weight", {3, 128, d}, F32);
      f.tensor(p + dir + ".ffn.1.bias", {d}, F32);
      for (const char* s : {".norm_mha.gamma", ".norm_mha.beta", ".norm_ffn.gamma", ".norm_ffn.beta"}) {
        f.tensor(p + dir + s, {d}, F32);
      }
    }
    f.tensor(p + ".proj.weight", {2 * d, d}, F32);
  }
}

struct Case {
  const char* family;  // the architecture written
  const char* backend;  // the session's name for it
  std::function<void(SparseFile&)> fill;
};

// The tail of what a failing open printed.
void print_tail(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
    std::printf("    | %s\n", lines[i].c_str());
  }
}

void run_load(const Case& c, const fs::path& dir, double bandwidth) {
  SparseFile f(c.family);
  c.fill(f);
  const fs::path p = dir / (std::string(c.backend) + ".gguf");
  if (!f.write(p)) {
    std::printf("%-20s could not write %s\n", c.backend, p.string().c_str());
    return;
  }
  // The loaders' own lines go to a log, printed only when the open fails.
  const fs::path log = dir / "open.log";
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(log.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  orvikasr_testkit::reset_peak_rss();
  const double before = orvikasr_testkit::peak_rss_mib();  // the process's resident set at the open
  const auto t0 = Clock::now();
  orvikasr_session* s = orvikasr_session_open_explicit(p.string().c_str(), c.backend, 4);
  const double t_open = seconds_since(t0);
  const double rss = orvikasr_testkit::peak_rss_mib();
  const auto t1 = Clock::now();
  orvikasr_session_close(s);
  const double t_close = seconds_since(t1);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const double mb = static_cast<double>(f.bytes()) / 1e6;
  std::printf("%-20s %8.1f MB  open %7.1f ms  close %6.1f ms  %7.0f MB/s (%6.1f%% of read bw)  peak RSS %7.1f MiB "
              "(+%6.1f)  %s\n",
              c.backend, mb, t_open * 1e3, t_close * 1e3, mb / t_open, 100.0 * mb / t_open / (bandwidth / 1e6), rss,
              rss - before, s != nullptr ? "ok" : "FAILED");
  if (s == nullptr) print_tail(log);
  fs::remove(p);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("music_loaders_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The loads read every tensor byte once on one thread (the holes read as
  // zero pages), so one thread's read bandwidth bounds them.
  const double bw1 = engine_bench::read_bandwidth(1);
  const std::vector<Case> cases = {
      {"htdemucs", "htdemucs", htdemucs},
      {"mel-band-roformer", "mel-band-roformer", mel_band_roformer},
      {"rvc", "rvc", rvc},
      {"basic-pitch", "basic-pitch", basic_pitch},
      {"crepe", "crepe", crepe},
      {"tabcnn", "tabcnn", tabcnn},
      {"beat-this", "beat-this", beat_this},
      {"mt3", "mt3", mt3},
      {"onsets-and-frames", "onsets-and-frames", onsets_and_frames},
      {"piano", "piano-transcription", piano},
      {"hft-transformer", "hft-transformer", hft},
      {"m2m100", "m2m100", m2m100},
      {"t5", "t5", t5},
      {"btc", "btc", btc},
  };
  std::printf("open and close of default-size sparse files through the session (data are holes)\n");
  std::printf("single-thread read bandwidth: %.0f MB/s (a load above it maps its data rather than reading them)\n",
              bw1 / 1e6);
  for (const Case& c : cases) run_load(c, dir, bw1);

  // Host copies through the to-float routine, 64 MiB of source each.
  ggml_backend_t cpu = ggml_backend_cpu_init();
  const auto time = [](const std::function<void()>& fn) {
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = Clock::now();
      fn();
      best = std::min(best, seconds_since(t0));
    }
    return best;
  };
  std::printf("host copies to F32 (the to-float routine), MB/s of source read\n");
  const struct {
    ggml_type type;
    int64_t rows;
  } sources[] = {{GGML_TYPE_F32, 4096}, {GGML_TYPE_F16, 8192}, {GGML_TYPE_Q8_0, 15420}};
  for (const auto& src : sources) {
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, src.type, 4096, src.rows);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_buffer_clear(buf, 0);
    std::vector<float> out;
    const double mb = static_cast<double>(ggml_nbytes(w)) / 1e6;
    const double s = time([&] { orvikasr::core_frame::read_floats(w, out, "bench"); });
    std::printf("  %-5s %6.0f MB  %8.0f MB/s  (%5.1f%% of read bw; writes %.0f MB of F32)\n", ggml_type_name(src.type),
                mb, mb / s, 100.0 * mb / s / (bw1 / 1e6), static_cast<double>(out.size()) * 4 / 1e6);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
  ggml_backend_free(cpu);
  fs::remove_all(dir);
  return 0;
}
