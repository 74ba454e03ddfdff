// The audio-tagging transformer of sound-event recognition: a log-mel
// spectrogram (Hann STFT, mel filterbank from the file, decibels with a
// dynamic-range floor), a per-band affine norm, 16 x 16 patches embedded by
// one convolution with separate time and frequency position embeddings,
// pre-norm transformer blocks (exact GELU), a final norm, the mean over
// tokens, a normed linear head and one sigmoid per class (527 AudioSet
// classes in the shipped model). It runs on host arrays, its products
// through the system's BLAS.
//
// GGUF layout (architecture "audio-tagger"; shapes in ggml order, fastest
// first): keys audio_tagger.{sample_rate, n_fft, hop_length, n_mels,
// patch_size, embedding_length, block_count, head_count, feed_forward_length,
// time_patches, class_count} (u32) and audio_tagger.{layer_norm_epsilon,
// top_db} (f32); tensors mel_filters [n_mels, n_fft/2+1], init_bn.scale and
// init_bn.shift [n_mels], patch_embed.weight [p, p, 1, D] (time fastest),
// patch_embed.bias [D], time_pos_embed [time_patches, D], freq_pos_embed
// [n_mels/p, D], blk.N.{norm1,norm2}.{weight,bias} [D], blk.N.attn_qkv.weight
// [D, 3D] (+ bias [3D]; rows q, k, v), blk.N.attn_out.weight [D, D] (+ bias),
// blk.N.ffn_up.weight [D, F] (+ bias), blk.N.ffn_down.weight [F, D]
// (+ bias), norm.{weight,bias}, head_norm.{weight,bias} [D], head.weight
// [D, classes], head.bias [classes].
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace brelvo::analysis {

struct TaggerConfig {
  std::uint32_t sample_rate = 16000, n_fft = 512, hop = 160, n_mels = 64, patch = 16;
  std::uint32_t embed = 768, layers = 12, heads = 12, ffn = 3072, time_patches = 63, classes = 527;
  float eps = 1e-6f, top_db = 120.0f;
};

class AudioTagger {
 public:
  static Result<std::unique_ptr<AudioTagger>> load(const std::string& path);
  ~AudioTagger();

  const TaggerConfig& config() const;
  // n_mels x frames, band-major: the decibel spectrogram before the norm.
  std::vector<float> log_mel(std::span<const float> samples, std::uint32_t* frames) const;
  // One sigmoid score per class for one window of samples at sample_rate;
  // empty for an empty window.
  std::vector<float> window_scores(std::span<const float> samples) const;
  // Multiply-adds x 2 of window_scores on a window of n samples.
  double window_flops(std::size_t n_samples) const;

  struct Weights;

 private:
  AudioTagger();
  std::unique_ptr<Weights> w_;
};

}  // namespace brelvo::analysis
