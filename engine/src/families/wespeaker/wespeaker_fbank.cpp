// The WeSpeaker front end: the engine's Kaldi filterbank with the model's
// own frame sizes (no rescaling to the 16-bit range, Povey window, DC
// removal, pre-emphasis), laid out mel-major and mean-normalised per bin.
#include <vector>

#include "core/audio/kaldi.h"
#include "families/wespeaker/wespeaker_impl.h"

namespace orvikasr {

namespace wespeaker {

std::vector<float> compute_fbank(const wespeaker_context& c, const float* pcm, int32_t n, int32_t& n_frames) {
  n_frames = 0;
  if (pcm == nullptr || n < c.win_length) return {};
  core_kaldi::FbankParams p;
  p.sample_rate = c.sample_rate;
  p.num_mel_bins = c.n_mels;
  p.low_freq = c.low_freq;
  p.high_freq = c.high_freq > 0.0f ? c.high_freq : static_cast<float>(c.sample_rate) * 0.5f;
  p.preemph_coeff = c.preemph;
  p.energy_floor = 1.1920929e-7f;
  p.remove_dc_offset = true;
  p.scale_to_int16 = false;
  p.window_type = 0;
  p.snip_edges = true;
  p.mel_domain_banks = true;
  p.frame_length_samples = c.win_length;
  // A hop of 0 gives one frame: any shift longer than the rest of the input.
  p.frame_shift_samples = c.hop_length > 0 ? c.hop_length : n;
  p.fft_size = c.n_fft;
  int frames = 0;
  const std::vector<float> fm = core_kaldi::compute_fbank(pcm, n, p, frames);
  if (fm.empty() || frames < 1) return {};
  const int32_t M = c.n_mels, T = frames;
  std::vector<float> out(static_cast<size_t>(M) * T);
  for (int32_t m = 0; m < M; ++m) {
    float* row = out.data() + static_cast<size_t>(m) * T;
    double sum = 0.0;
    for (int32_t t = 0; t < T; ++t) {
      row[t] = fm[static_cast<size_t>(t) * M + m];
      sum += row[t];
    }
    if (c.cmn) {
      const float mean = static_cast<float>(sum / T);
      for (int32_t t = 0; t < T; ++t) row[t] -= mean;
    }
  }
  n_frames = T;
  return out;
}

}  // namespace wespeaker

}  // namespace orvikasr
