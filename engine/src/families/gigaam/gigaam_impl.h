// The GigaAM context and the family's internal C++ interface: front end,
// encoder, decoders and results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/transducer.h"
#include "core/files/gguf_loader.h"
#include "families/gigaam/gigaam.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr {

using gigaam_decoded_token = fc_decoded_token;

}  // namespace orvikasr

struct gigaam_context {
  gigaam_context_params params{};
  int32_t n_threads = 4;

  uint32_t sample_rate = 16000, n_mels = 64, n_fft = 320, win_length = 320, hop_length = 160;
  uint32_t d_model = 768, n_layers = 16, n_heads = 16, head_dim = 48, ff_dim = 3072;
  uint32_t subsampling_factor = 4, subs_kernel = 5, conv_kernel = 5;
  float rope_base = 5000.0f;
  uint32_t num_classes = 1025, blank_id = 1024, vocab_size = 1024, frame_dur_cs = 4;
  uint32_t pred_hidden = 320, joint_hidden = 320;
  bool is_rnnt = true;
  bool is_spm = true;
  int32_t max_symbols = 10;
  std::vector<std::string> vocab;

  // Released in reverse order: scheduler, prepared weights, file weights,
  // then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;  // the GPU choice's backend, null when the CPU backend serves
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  ggml_backend_sched_ptr sched;

  std::vector<float> fb;      // n_mels x (n_fft/2 + 1)
  std::vector<float> window;  // win_length
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  std::vector<orvikasr::fc_layer> layers;
  orvikasr::core_transducer::pred_weights pred_w;
  orvikasr::core_transducer::joint_weights joint_w;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  int32_t n_out = 0;  // outputs of the head, blank included

  std::vector<uint8_t> graph_meta;  // 16 MiB metadata arena of the encoder graph
  // The encoder's output (the storage a transcription passes it) and
  // positions, sized at open.
  orvikasr::fc_call_buffers encoder_calls;
  orvikasr::core_transducer::pred_cache pred_c;
  orvikasr::core_transducer::joint_cache joint_c;
  std::vector<float> ctc_wf, ctc_bf;  // host copies of the CTC head, made on first use
};

namespace orvikasr {

void gigaam_fft(const float* in, int n, float* out);
// n_mels rows of t_mel values (band-major); empty when no frame fits.
std::vector<float> gigaam_compute_mel(gigaam_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel);
// Encoder frames: T_enc x d_model, frame after frame (out's storage reused:
// ctx->encoder_calls.frames allocates nothing for a length the session has
// seen).
bool gigaam_encode(gigaam_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel, std::vector<float>& out,
                   int32_t& t_enc, int32_t& width);
// The same through the subsampler and the first `layers` layers only.
bool gigaam_encode_layers(gigaam_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                          std::vector<float>& out, int32_t& t_enc, int32_t& width, size_t layers);
// Creates the scheduler and makes its compute buffer for an encoding of
// 30 s at open; false when it cannot be allocated.
bool gigaam_warm_encoder(gigaam_context* ctx);
std::vector<gigaam_decoded_token> gigaam_decode_rnnt(gigaam_context* ctx, const float* frames, int32_t T, int32_t D);
std::vector<gigaam_decoded_token> gigaam_decode_ctc(gigaam_context* ctx, const float* frames, int32_t T, int32_t D);
gigaam_result* gigaam_build_result(const gigaam_context* ctx, const std::vector<gigaam_decoded_token>& toks,
                                   int64_t t_offset_cs);

}  // namespace orvikasr
