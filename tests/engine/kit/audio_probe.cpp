/*
 * Plans a linear probe that tells speech rows from silence rows. Each input is reduced to a mean
 * row, their difference is limited to the free units and stripped of its silence part, and the
 * gain is sized from what remains of speech. A caller must check `ok` first, since a refused plan
 * may be partly filled.
 */
#include "engine/kit/audio_probe.hpp"

#include <cmath>

namespace orvikasr_testkit {

std::vector<float> normalised_mean(const std::vector<float>& rows, int32_t n, int32_t w) {
  std::vector<float> m(static_cast<size_t>(w), 0.0f);
  for (int32_t t = 0; t < n; ++t) {
    const float* r = rows.data() + static_cast<size_t>(t) * w;
    double ss = 0.0;
    for (int32_t i = 0; i < w; ++i) ss += static_cast<double>(r[i]) * r[i];
    // The 1e-6 keeps an all-zero row finite: it adds zeros. A row (3, 4) has mean square 12.5 and
    // becomes about (0.85, 1.13).
    const double inv = 1.0 / std::sqrt(ss / w + 1e-6);
    for (int32_t i = 0; i < w; ++i) m[static_cast<size_t>(i)] += static_cast<float>(r[i] * inv / n);
  }
  return m;
}

AudioProbe plan_audio_probe(const std::vector<float>& speech, const std::vector<float>& silence, int32_t n_rows,
                            int32_t w, const std::vector<bool>& free_units, int32_t n_prompt, float margin) {
  AudioProbe probe;
  if (n_rows < 1 || w < 1 || n_prompt < 1 || free_units.size() != static_cast<size_t>(w) ||
      speech.size() < static_cast<size_t>(n_rows) * w || silence.size() < static_cast<size_t>(n_rows) * w) {
    return probe;
  }
  const std::vector<float> m_sp = normalised_mean(speech, n_rows, w);
  const std::vector<float> m_si = normalised_mean(silence, n_rows, w);
  std::vector<float>& p = probe.direction;
  p.assign(static_cast<size_t>(w), 0.0f);
  double si_si = 0.0, d_si = 0.0;
  for (int32_t i = 0; i < w; ++i) {
    if (!free_units[static_cast<size_t>(i)]) continue;
    p[static_cast<size_t>(i)] = m_sp[static_cast<size_t>(i)] - m_si[static_cast<size_t>(i)];
    si_si += static_cast<double>(m_si[static_cast<size_t>(i)]) * m_si[static_cast<size_t>(i)];
    d_si += static_cast<double>(p[static_cast<size_t>(i)]) * m_si[static_cast<size_t>(i)];
  }
  double p_sp = 0.0;
  for (int32_t i = 0; i < w; ++i) {
    if (!free_units[static_cast<size_t>(i)]) continue;
    // One Gram-Schmidt step: speech (2, 1) and silence (1, 1) differ by (1, 0), which becomes
    // (0.5, -0.5), with product 0 on silence and 0.5 on speech.
    if (si_si > 0.0) p[static_cast<size_t>(i)] -= static_cast<float>(d_si / si_si * m_si[static_cast<size_t>(i)]);
    p_sp += static_cast<double>(p[static_cast<size_t>(i)]) * m_sp[static_cast<size_t>(i)];
  }
  for (int32_t i = w - 1; i >= 0 && probe.unit < 0; --i) {
    if (free_units[static_cast<size_t>(i)]) probe.unit = i;
  }
  if (p_sp <= 1e-6 || probe.unit < 0) return probe;
  // The speech probe's mean over the prompt, and a gain four times the
  // chain's margin at it.
  const double s_sp = p_sp * n_rows / n_prompt;
  // With p_sp 0.5, 10 audio rows in a prompt of 20 and margin 8, s_sp is 0.25 and the gain 128.
  probe.gain = static_cast<float>(4.0 * margin / s_sp);
  probe.ok = true;
  return probe;
}

}  // namespace orvikasr_testkit
