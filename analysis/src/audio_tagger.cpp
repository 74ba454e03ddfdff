/*
 * Reads the tagger's weights from a GGUF file and runs its forward pass on host arrays. load
 * checks the settings first and then each tensor's shape against them, so the numeric code can
 * index without further checks. window_scores calls log_mel for the decibel spectrogram, cuts it
 * into patch tokens, passes them through the blocks and pools them into class scores. After
 * loading, the methods only read the weights and write to buffers of their own.
 */
#include "audio_tagger.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/kernels/fft.h"
#include "gguf_file.hpp"

namespace brelvo::analysis {

namespace tagger_parts {

// The matrices are row-major with one row per output. GGUF lists the fastest dimension first, so a
// tensor of shape {D, 3D} arrives as 3D rows of D floats, the layout linear expects.
struct Block {
  std::vector<float> n1w, n1b, qkv_w, qkv_b, out_w, out_b, n2w, n2b, up_w, up_b, down_w, down_b;
};

// y[n x out] = x[n x in] W^T + b, W row-major out x in.
void linear(const float* x, int n, int in, const std::vector<float>& w, const std::vector<float>& b, int out,
            float* y) {
  // The bias goes in first because the product below is added onto y (beta 1). x and y must
  // therefore not overlap.
  for (int r = 0; r < n; ++r) std::copy(b.begin(), b.end(), y + static_cast<size_t>(r) * out);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x, in, w.data(), in, 1.0f, y, out);
}

// Normalises each row by itself with the variance divided by d, then applies gain g and offset b.
// eps sits under the root so that a constant row stays finite: its deviations are 0 and the output
// is just b. The sums run in double to limit rounding over long rows.
void layer_norm(const float* x, int n, int d, const std::vector<float>& g, const std::vector<float>& b, float eps,
                float* y) {
  for (int r = 0; r < n; ++r) {
    const float* xr = x + static_cast<size_t>(r) * d;
    float* yr = y + static_cast<size_t>(r) * d;
    double mean = 0.0;
    for (int i = 0; i < d; ++i) mean += xr[i];
    mean /= d;
    double var = 0.0;
    for (int i = 0; i < d; ++i) var += (xr[i] - mean) * (xr[i] - mean);
    var /= d;
    const double inv = 1.0 / std::sqrt(var + eps);
    for (int i = 0; i < d; ++i) yr[i] = static_cast<float>((xr[i] - mean) * inv) * g[i] + b[i];
  }
}

}  // namespace tagger_parts

struct AudioTagger::Weights {
  TaggerConfig c;
  std::vector<float> mel_filters;  // (n_fft/2+1) x n_mels
  // The position tables hold D rows, one value per position in each. Dimension d at time patch ti
  // is therefore time_pos[d * time_patches + ti], not the other way round.
  std::vector<float> bn_scale, bn_shift, patch_w, patch_b, time_pos, freq_pos;
  std::vector<tagger_parts::Block> blocks;
  std::vector<float> norm_w, norm_b, head_norm_w, head_norm_b, head_w, head_b;
};

AudioTagger::AudioTagger() : w_(std::make_unique<Weights>()) {}
// Defined here, where Weights is complete, because unique_ptr needs the full type to delete it.
AudioTagger::~AudioTagger() = default;
const TaggerConfig& AudioTagger::config() const { return w_->c; }

Result<std::unique_ptr<AudioTagger>> AudioTagger::load(const std::string& path) {
  BRELVO_TRY(GgufFile f, GgufFile::open(path));
  BRELVO_TRY(std::string arch, f.str("general.architecture"));
  if (arch != "audio-tagger") return err(fmt::format("{} is a {} model, not an audio tagger", path, arch));
  std::unique_ptr<AudioTagger> t(new AudioTagger());
  TaggerConfig& c = t->w_->c;
  const std::string k = "audio_tagger.";
  BRELVO_TRY(c.sample_rate, f.u32(k + "sample_rate", 8000, 48000));
  BRELVO_TRY(c.n_fft, f.u32(k + "n_fft", 16, 4096));
  BRELVO_TRY(c.hop, f.u32(k + "hop_length", 1, 4096));
  BRELVO_TRY(c.n_mels, f.u32(k + "n_mels", 1, 512));
  BRELVO_TRY(c.patch, f.u32(k + "patch_size", 1, 64));
  BRELVO_TRY(c.embed, f.u32(k + "embedding_length", 1, 4096));
  BRELVO_TRY(c.layers, f.u32(k + "block_count", 0, 64));
  BRELVO_TRY(c.heads, f.u32(k + "head_count", 1, 64));
  BRELVO_TRY(c.ffn, f.u32(k + "feed_forward_length", 1, 16384));
  BRELVO_TRY(c.time_patches, f.u32(k + "time_patches", 1, 4096));
  BRELVO_TRY(c.classes, f.u32(k + "class_count", 1, 4096));
  BRELVO_TRY(c.eps, f.f32(k + "layer_norm_epsilon"));
  BRELVO_TRY(c.top_db, f.f32(k + "top_db"));
  // Patches tile the bands without remainder: 64 bands with patch 16 give 4 rows of tokens.
  if (c.n_mels % c.patch != 0) return err(fmt::format("n_mels {} is not a multiple of the patch size {}", c.n_mels, c.patch));
  // Heads split the embedding evenly: 768 over 12 heads leaves 64 values per head.
  if (c.embed % c.heads != 0) return err(fmt::format("embedding_length {} is not a multiple of head_count {}", c.embed, c.heads));
  // A positive eps keeps layer_norm from dividing by zero. The negated test would also refuse a
  // NaN.
  if (!(c.eps > 0.0f && c.eps < 1.0f)) return err("layer_norm_epsilon lies outside (0, 1)");
  if (!(c.top_db > 0.0f)) return err("top_db must be positive");
  // Real input needs just the first half of the spectrum plus the middle bin: n_fft 512 gives 257
  // bins. log_mel computes the same count, and the two must agree for the filter matrix to fit.
  const int64_t D = c.embed, F = c.ffn, P = c.patch, bins = c.n_fft / 2 + 1;
  Weights& w = *t->w_;
  BRELVO_TRY(w.mel_filters, f.tensor("mel_filters", {c.n_mels, bins}));
  BRELVO_TRY(w.bn_scale, f.tensor("init_bn.scale", {c.n_mels}));
  BRELVO_TRY(w.bn_shift, f.tensor("init_bn.shift", {c.n_mels}));
  BRELVO_TRY(w.patch_w, f.tensor("patch_embed.weight", {P, P, 1, D}));
  BRELVO_TRY(w.patch_b, f.tensor("patch_embed.bias", {D}));
  BRELVO_TRY(w.time_pos, f.tensor("time_pos_embed", {c.time_patches, D}));
  BRELVO_TRY(w.freq_pos, f.tensor("freq_pos_embed", {c.n_mels / c.patch, D}));
  // Zero blocks are allowed; the embedded patches then go straight to the final norm.
  for (std::uint32_t l = 0; l < c.layers; ++l) {
    const std::string b = fmt::format("blk.{}.", l);
    tagger_parts::Block blk;
    BRELVO_TRY(blk.n1w, f.tensor(b + "norm1.weight", {D}));
    BRELVO_TRY(blk.n1b, f.tensor(b + "norm1.bias", {D}));
    BRELVO_TRY(blk.qkv_w, f.tensor(b + "attn_qkv.weight", {D, 3 * D}));
    BRELVO_TRY(blk.qkv_b, f.tensor(b + "attn_qkv.bias", {3 * D}));
    BRELVO_TRY(blk.out_w, f.tensor(b + "attn_out.weight", {D, D}));
    BRELVO_TRY(blk.out_b, f.tensor(b + "attn_out.bias", {D}));
    BRELVO_TRY(blk.n2w, f.tensor(b + "norm2.weight", {D}));
    BRELVO_TRY(blk.n2b, f.tensor(b + "norm2.bias", {D}));
    BRELVO_TRY(blk.up_w, f.tensor(b + "ffn_up.weight", {D, F}));
    BRELVO_TRY(blk.up_b, f.tensor(b + "ffn_up.bias", {F}));
    BRELVO_TRY(blk.down_w, f.tensor(b + "ffn_down.weight", {F, D}));
    BRELVO_TRY(blk.down_b, f.tensor(b + "ffn_down.bias", {D}));
    w.blocks.push_back(std::move(blk));
  }
  BRELVO_TRY(w.norm_w, f.tensor("norm.weight", {D}));
  BRELVO_TRY(w.norm_b, f.tensor("norm.bias", {D}));
  BRELVO_TRY(w.head_norm_w, f.tensor("head_norm.weight", {D}));
  BRELVO_TRY(w.head_norm_b, f.tensor("head_norm.bias", {D}));
  BRELVO_TRY(w.head_w, f.tensor("head.weight", {D, c.classes}));
  BRELVO_TRY(w.head_b, f.tensor("head.bias", {c.classes}));
  return t;
}

std::vector<float> AudioTagger::log_mel(std::span<const float> samples, std::uint32_t* frames_out) const {
  const TaggerConfig& c = w_->c;
  const int n = static_cast<int>(samples.size());
  const int nfft = static_cast<int>(c.n_fft), pad = nfft / 2, bins = nfft / 2 + 1;
  // Frame t is centred on sample t * hop, hence the extra one: 16000 samples at hop 160 give 101
  // frames. No samples give no frames and an empty result.
  const int frames = n == 0 ? 0 : 1 + n / static_cast<int>(c.hop);
  *frames_out = static_cast<std::uint32_t>(frames);
  // Centred frames, reflected at the ends (zeros when the audio is too short
  // to reflect).
  auto at = [&](int i) -> float {
    // Mirrors without repeating the edge sample: index -3 reads sample 3, and with n = 1000 index
    // 1001 reads 997. The furthest reach is about pad samples past an end, so n > pad keeps the
    // mirrored index in range. Otherwise -1 marks a zero.
    if (i < 0) i = n > pad ? -i : -1;
    if (i >= n) i = n > pad ? 2 * (n - 1) - i : -1;
    return i >= 0 && i < n ? samples[static_cast<size_t>(i)] : 0.0f;
  };
  std::vector<float> window(static_cast<size_t>(nfft));
  // The periodic Hann form, divided by nfft and not nfft - 1.
  for (int i = 0; i < nfft; ++i) window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / nfft);
  std::vector<float> frame(static_cast<size_t>(nfft)), spec(static_cast<size_t>(2 * nfft)),
      power(static_cast<size_t>(frames) * bins);
  for (int t = 0; t < frames; ++t) {
    const int start = t * static_cast<int>(c.hop) - pad;
    for (int i = 0; i < nfft; ++i) frame[i] = at(start + i) * window[i];
    orvikasr::core_fft::real_dft(frame.data(), nfft, spec.data());
    // The transform's output is read as interleaved real and imaginary parts. Bins past the middle
    // mirror these for real input and are skipped.
    for (int b = 0; b < bins; ++b) {
      power[static_cast<size_t>(t) * bins + b] = spec[2 * b] * spec[2 * b] + spec[2 * b + 1] * spec[2 * b + 1];
    }
  }
  // mel[m][t] = sum_b filters[b][m] power[t][b]
  std::vector<float> mel(static_cast<size_t>(c.n_mels) * frames);
  // With no frames the leading dimension would be 0, which BLAS rejects. Both inputs are
  // transposed so that the result comes out band-major.
  if (frames > 0) {
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasTrans, static_cast<int>(c.n_mels), frames, bins, 1.0f,
                w_->mel_filters.data(), static_cast<int>(c.n_mels), power.data(), bins, 0.0f, mel.data(), frames);
  }
  // The clamp to 1e-10 puts silence at -100 dB instead of minus infinity. The floor is then
  // relative to this window's loudest value: a peak of 30 dB with top_db 120 lifts anything under
  // -90 dB to -90. The same sound can thus get a different floor in another window.
  float top = -1e30f;
  for (float& v : mel) {
    v = 10.0f * std::log10(std::max(v, 1e-10f));
    top = std::max(top, v);
  }
  for (float& v : mel) v = std::max(v, top - c.top_db);
  return mel;
}

// Follows the sizes window_scores uses, so a change to its padding, truncation or projections
// belongs here too. The Fourier transform, norms, softmax and activations are not counted.
double AudioTagger::window_flops(std::size_t n_samples) const {
  const TaggerConfig& c = w_->c;
  const double frames = 1.0 + static_cast<double>(n_samples / c.hop);
  // The lower bound matches the padding of short windows to one patch, the upper one the cut at
  // time_patches. With 1001 frames, patch 16 and 64 bands this gives 62 x 4 = 248 tokens.
  const double nt = std::clamp(std::floor(frames / c.patch), 1.0, static_cast<double>(c.time_patches));
  const double tokens = nt * (c.n_mels / c.patch), D = c.embed;
  const double bins = c.n_fft / 2 + 1;
  double flops = frames * (2.0 * bins * c.n_mels);                    // mel
  flops += tokens * 2.0 * D * c.patch * c.patch;                       // patches
  flops += c.layers * tokens * 2.0 * (3 * D * D + D * D + 2 * D * c.ffn);  // projections
  // Two products per block, the scores and the weighted sum, each tokens x tokens x D when summed
  // over the heads.
  flops += c.layers * 2.0 * 2.0 * tokens * tokens * D;                 // attention
  return flops + 2.0 * D * c.classes;
}

std::vector<float> AudioTagger::window_scores(std::span<const float> samples) const {
  using namespace tagger_parts;
  const Weights& w = *w_;
  const TaggerConfig& c = w.c;
  // Past this point there is at least one frame, so the minimum, the pooling and the softmax rows
  // below are never taken over nothing.
  if (samples.empty()) return {};
  std::uint32_t frames = 0;
  std::vector<float> mel = log_mel(samples, &frames);
  const int P = static_cast<int>(c.patch), D = static_cast<int>(c.embed);
  const int nf = static_cast<int>(c.n_mels) / P;
  // The division drops an incomplete last patch: 1001 frames make 62 patches and leave 9 frames
  // unused.
  int nt = static_cast<int>(frames) / P;
  // A window shorter than one patch is padded with its quietest value.
  int cols = static_cast<int>(frames);
  if (nt == 0) {
    const float low = *std::min_element(mel.begin(), mel.end());
    std::vector<float> padded(static_cast<size_t>(c.n_mels) * P, low);
    for (std::uint32_t m = 0; m < c.n_mels; ++m)
      for (std::uint32_t t = 0; t < frames; ++t) padded[m * P + t] = mel[m * frames + t];
    mel.swap(padded);
    // cols is the row stride of mel from here on and has to change together with the swapped
    // buffer.
    cols = P;
    nt = 1;
  }
  // The time table has no entry past time_patches, so the tail of a longer window does not
  // influence the scores.
  nt = std::min(nt, static_cast<int>(c.time_patches));
  for (std::uint32_t m = 0; m < c.n_mels; ++m) {
    for (int t = 0; t < cols; ++t) mel[m * cols + t] = mel[m * cols + t] * w.bn_scale[m] + w.bn_shift[m];
  }
  // Tokens in (frequency, time) order, each its patch's convolution.
  const int n = nf * nt, pp = P * P;
  // One row per token, with time running fastest inside a patch. That is the order of the patch
  // weights, so the convolution, whose stride equals its kernel, reduces to a single linear map.
  std::vector<float> patches(static_cast<size_t>(n) * pp);
  for (int fi = 0; fi < nf; ++fi)
    for (int ti = 0; ti < nt; ++ti)
      for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j)
          patches[static_cast<size_t>(fi * nt + ti) * pp + i * P + j] = mel[(fi * P + i) * cols + ti * P + j];
  std::vector<float> x(static_cast<size_t>(n) * D);
  linear(patches.data(), n, pp, w.patch_w, w.patch_b, D, x.data());
  for (int fi = 0; fi < nf; ++fi)
    for (int ti = 0; ti < nt; ++ti)
      for (int d = 0; d < D; ++d)
        x[static_cast<size_t>(fi * nt + ti) * D + d] += w.time_pos[d * c.time_patches + ti] + w.freq_pos[d * nf + fi];

  const int H = static_cast<int>(c.heads), dh = D / H, Fd = static_cast<int>(c.ffn);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // Sized once and reused by each block; att holds one head's token-by-token scores at a time.
  std::vector<float> h(x.size()), qkv(static_cast<size_t>(n) * 3 * D), att(static_cast<size_t>(n) * n),
      ctx(x.size()), proj(x.size()), up(static_cast<size_t>(n) * Fd);
  for (const Block& b : w.blocks) {
    layer_norm(x.data(), n, D, b.n1w, b.n1b, c.eps, h.data());
    linear(h.data(), n, D, b.qkv_w, b.qkv_b, 3 * D, qkv.data());
    for (int hd = 0; hd < H; ++hd) {
      // A row of qkv is D queries, D keys, then D values. The offset hd * dh with stride 3D picks
      // out one head without copying: with D 768 and dh 64, head 2 starts at 128, 896 and 1664.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, dh, scale, qkv.data() + hd * dh, 3 * D,
                  qkv.data() + D + hd * dh, 3 * D, 0.0f, att.data(), n);
      for (int r = 0; r < n; ++r) {
        float* row = att.data() + static_cast<size_t>(r) * n;
        // Subtracting the row's maximum makes the largest exponent 0, so exp cannot overflow and
        // the sum is at least 1.
        const float mx = *std::max_element(row, row + n);
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += (row[j] = std::exp(row[j] - mx));
        const float inv = static_cast<float>(1.0 / sum);
        for (int j = 0; j < n; ++j) row[j] *= inv;
      }
      // Each head overwrites its own dh columns of ctx, so after the loop the heads lie side by
      // side and nothing remains of the previous block.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, n, 1.0f, att.data(), n,
                  qkv.data() + 2 * D + hd * dh, 3 * D, 0.0f, ctx.data() + hd * dh, D);
    }
    linear(ctx.data(), n, D, b.out_w, b.out_b, D, proj.data());
    // The residual is added to the unnormalised x; h is just the normed input of the sublayer.
    for (size_t i = 0; i < x.size(); ++i) x[i] += proj[i];
    layer_norm(x.data(), n, D, b.n2w, b.n2b, c.eps, h.data());
    linear(h.data(), n, D, b.up_w, b.up_b, Fd, up.data());
    // Exact GELU, v times the normal distribution function at v: an input of 1 gives about 0.841.
    for (float& v : up) v = 0.5f * v * (1.0f + std::erf(v * static_cast<float>(M_SQRT1_2)));
    linear(up.data(), n, Fd, b.down_w, b.down_b, D, proj.data());
    for (size_t i = 0; i < x.size(); ++i) x[i] += proj[i];
  }
  layer_norm(x.data(), n, D, w.norm_w, w.norm_b, c.eps, h.data());
  std::vector<float> pooled(static_cast<size_t>(D), 0.0f), normed(static_cast<size_t>(D));
  for (int r = 0; r < n; ++r)
    for (int d = 0; d < D; ++d) pooled[d] += h[static_cast<size_t>(r) * D + d];
  for (float& v : pooled) v /= static_cast<float>(n);
  layer_norm(pooled.data(), 1, D, w.head_norm_w, w.head_norm_b, c.eps, normed.data());
  std::vector<float> scores(c.classes);
  linear(normed.data(), 1, D, w.head_w, w.head_b, static_cast<int>(c.classes), scores.data());
  // Classes are scored independently, so several can be high at once and the scores need not sum
  // to 1.
  for (float& v : scores) v = 1.0f / (1.0f + std::exp(-v));
  return scores;
}

}  // namespace brelvo::analysis
