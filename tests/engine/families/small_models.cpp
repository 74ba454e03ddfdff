/*
 * Builds tiny in-memory GGUF models, one function per model family, for tests to edit or write to
 * disk. Each builder names the architecture, sets its metadata keys, adds its tensors through
 * chained calls and returns the model by value, so a test can alter its copy without touching
 * another's. Nothing is shared between builders. Keys and tensor shapes repeat the same small
 * sizes as plain literals, so a size changed in one place has to be changed in the other.
 */
#include "engine/families/small_models.hpp"

#include <string>
#include <vector>

namespace small_models {

using orvikasr_testkit::GgufModel;

GgufModel mt3_model() {
  GgufModel m("mt3");
  // Two heads of width 4 give 2 * 4 = 8, equal to d_model, which is why the attention matrices
  // below are square {8, 8}.
  m.set_u32("mt3.d_model", 8).set_u32("mt3.d_kv", 4).set_u32("mt3.d_ff", 16).set_u32("mt3.n_heads", 2);
  m.set_u32("mt3.encoder.n_layers", 1).set_u32("mt3.decoder.n_layers", 1).set_u32("mt3.vocab_size", 32);
  m.set_str("mt3.pos_embed", "sinusoidal").set_u32("mt3.use_relative_attention_bias", 0);
  m.set_f32("mt3.attn_logit_scale", 1.0f);
  m.set_u32("mt3.spectrogram.n_fft", 16).set_u32("mt3.spectrogram.num_mel_bins", 4);
  m.set_str_array("mt3.codec.event_types", {"shift", "pitch"});
  // These arrays run parallel to event_types by index: "shift" spans 0 to 99 and "pitch" 21 to
  // 108. Adding an event type means extending all three.
  m.set_i32_array("mt3.codec.event_min_values", {0, 21}).set_i32_array("mt3.codec.event_max_values", {99, 108});
  m.add_tensor("pos_embd.weight", {8, 16}).add_tensor("token_embd.weight", {8, 32});
  m.add_tensor("lm_head.weight", {8, 32}).add_tensor("enc.inp_proj.weight", {4, 8});
  m.add_tensor("enc.final_rms.weight", {8}).add_tensor("dec.final_rms.weight", {8});
  for (const char* s : {"attn_rms", "ffn_rms"}) m.add_tensor(std::string("enc.blk.0.") + s + ".weight", {8});
  for (const char* s : {"attn_q", "attn_k", "attn_v", "attn_o", "ffn_gate", "ffn_up", "ffn_down"}) {
    m.add_tensor(std::string("enc.blk.0.") + s + ".weight", {8, 8});
  }
  for (const char* s : {"attn_rms", "cross_rms", "ffn_rms"}) m.add_tensor(std::string("dec.blk.0.") + s + ".weight", {8});
  for (const char* s : {"attn_q", "attn_k", "attn_v", "attn_o", "cross_q", "cross_k", "cross_v", "cross_o", "ffn_gate",
                        "ffn_up", "ffn_down"}) {
    m.add_tensor(std::string("dec.blk.0.") + s + ".weight", {8, 8});
  }
  return m;
}

GgufModel tabcnn_model() {
  GgufModel m("tabcnn");
  m.set_u32("tabcnn.n_bins", 8).set_u32("tabcnn.bins_per_octave", 4).set_f32("tabcnn.fmin_hz", 220.0f);
  m.set_u32("tabcnn.sample_rate", 8000);
  for (const char* n : {"conv0", "conv1", "conv2", "dense0"}) {
    m.add_tensor(std::string(n) + ".weight", {4, 4}).add_tensor(std::string(n) + ".bias", {4});
  }
  // The 4 inputs match the 4-wide layers above, and the bias length follows the 126 outputs.
  m.add_tensor("head.weight", {4, 126}).add_tensor("head.bias", {126});
  return m;
}

GgufModel piano_model() {
  GgufModel m("piano");
  m.set_u32("piano.n_fft", 32).set_u32("piano.n_mels", 6).set_u32("piano.fmax", 7000);
  m.add_tensor("piano.note.frame.fc.weight", {4, 4});
  return m;
}

GgufModel htdemucs_model() {
  GgufModel m("htdemucs");
  // With t_layers at 0 no transformer tensors are needed here.
  m.set_u32("htdemucs.depth", 1).set_u32("htdemucs.nfft", 16).set_u32("htdemucs.t_layers", 0);
  m.add_tensor("encoder.0.conv.weight", {2, 2, 4, 4}).add_tensor("encoder.0.conv.bias", {4});
  m.add_tensor("decoder.0.conv_tr.weight", {4, 4, 4});
  return m;
}

GgufModel beat_this_model() {
  GgufModel m("beat-this");
  m.add_tensor("aux.mel_filterbank", {8, 4});
  return m;
}

GgufModel btc_model() {
  GgufModel m("btc");
  // Zero layers leaves just the input and output projections to supply.
  m.set_u32("btc.n_layers", 0);
  m.add_tensor("embedding_proj.weight", {4, 4}).add_tensor("output.proj.weight", {4, 4});
  return m;
}

GgufModel mel_band_model() {
  GgufModel m("mel-band-roformer");
  m.set_u32("mel-band-roformer.num_bands", 1).set_u32("mel-band-roformer.stft_n_fft", 2);
  // An FFT of 2 has 2 / 2 + 1 = 2 frequency bins. The single band holds bin 0 only, so the per-bin
  // band counts are {1, 0} and the per-band bin count is {1}; both sum to 1, the length of
  // freq_indices.
  m.add_tensor("aux.freq_indices", {1}, GGML_TYPE_I32, std::vector<float>{0});
  m.add_tensor("aux.num_bands_per_freq", {2}, GGML_TYPE_I32, std::vector<float>{1, 0});
  m.add_tensor("aux.num_freqs_per_band", {1}, GGML_TYPE_I32, std::vector<float>{1});
  return m;
}

GgufModel crepe_model(ggml_type kernel_type) {
  constexpr int64_t kCh = kCrepeChannels;
  GgufModel m("crepe", 77);
  m.set_str("crepe.capacity", "tiny").set_u32("crepe.pitch_bins", kCrepeBins);
  for (int i = 1; i <= 6; ++i) {
    const std::string n = "conv" + std::to_string(i);
    // The first kernel is 512 wide over one input channel, {512, 1, 3}; the other five are {64, 3,
    // 3}. Only these kernels take kernel_type, while biases and batch-norm tensors stay F32.
    m.add_tensor(n + ".weight", {i == 1 ? 512 : 64, i == 1 ? 1 : kCh, kCh}, kernel_type, i == 1 ? 0.08f : 0.15f);
    m.add_tensor(n + ".bias", {kCh}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(n + "_BN.scale", {kCh}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(n + "_BN.offset", {kCh}, GGML_TYPE_F32, 0.2f);
  }
  // CREPE's first stride of 4 and six halvings reduce 1024 samples to 4 steps, so the classifier
  // reads 4 * 3 = 12 values.
  m.add_tensor("classifier.weight", {4 * kCh, kCrepeBins}).add_tensor("classifier.bias", {kCrepeBins});
  return m;
}

}  // namespace small_models
