// The model-file side the FastConformer recognisers share beside the block's
// binder (`fastconformer.h`): the context's creation around a family's load,
// the encoder dimensions a context's keys give, the encoder's front end over
// the file's tables, the shape checks of the heads' vectors and matrices and
// of the transducer's prediction and joint networks, and the encoder keys as
// rows of the recognisers' key table (`core/files/key_table.h`): the front
// end's sample rate, mel bins, FFT, window and hop, the encoder's width,
// layers, heads, feed-forward width, subsampling and convolution kernel, with
// the ranges the shared block supports. A family's context names the members
// as the keys do after its prefix ("parakeet.d_model" fills `d_model`); a
// context whose encoder members carry "enc_" ("enc_n_layers") takes those
// names, and one without subsampling channels has no such row. The family
// appends its own rows and narrows a shared one where its graphs differ.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"

namespace orvikasr {

// A family's init_from_file: the parameters and the thread count (4 when
// not above 0) into a new context, then `load` and, when given, `warm` (the
// encoder's compute buffer made before the first call: "<tag>: cannot
// allocate the encoder's compute buffer" when it cannot be); when either
// fails "<tag>: <failed> '<path>'" (nothing when `failed` is null) and the
// context is deleted (null).
template <typename Ctx, typename Params>
Ctx* fc_init_from_file(const char* path, const Params& params, const char* tag, const char* failed,
                       bool (*load)(Ctx&, const char*), bool (*warm)(Ctx*) = nullptr) {
  return core_frame::init_from_file<Ctx>(
      path, tag,
      [&](Ctx& c) {
        c.params = params;
        c.n_threads = params.n_threads < 1 ? 4 : params.n_threads;
      },
      [&](Ctx& c, const char* p) {
        if (!load(c, p)) return false;
        if (warm != nullptr && !warm(&c)) {
          std::fprintf(stderr, "%s: cannot allocate the encoder's compute buffer\n", tag);
          return false;
        }
        return true;
      },
      [&](Ctx* c) {
        if (failed != nullptr) std::fprintf(stderr, "%s: %s '%s'\n", tag, failed, path);
        delete c;
      });
}

// "<tag>: <key> <v> is not a power of two" / "... is not odd"; true when it is.
bool fc_check_pow2(const char* tag, const char* key, uint32_t v);
bool fc_check_odd(const char* tag, const char* key, uint32_t v);

// The encoder layers' dimensions from a context's keys (the members named
// as in fc_encoder_keys, "enc_" ones first); `ff_dim` 0 leaves the
// feed-forward width to the tensors.
template <typename C>
fc_dims fc_encoder_dims(const C& c, int64_t ff_dim = 0) {
  fc_dims d;
  if constexpr (requires { &C::enc_d_model; }) {
    d.d_model = static_cast<int32_t>(c.enc_d_model);
  } else {
    d.d_model = static_cast<int32_t>(c.d_model);
  }
  if constexpr (requires { &C::enc_n_heads; }) {
    d.n_heads = static_cast<int32_t>(c.enc_n_heads);
    d.head_dim = static_cast<int32_t>(c.enc_head_dim);
  } else {
    d.n_heads = static_cast<int32_t>(c.n_heads);
    d.head_dim = static_cast<int32_t>(c.head_dim);
  }
  d.conv_kernel = static_cast<int32_t>(c.conv_kernel);
  d.ff_dim = static_cast<int32_t>(ff_dim);
  return d;
}

// The encoder's own front end over a context's window and filterbank
// (fc_compute_mel: floor(n / hop) frames, frame-major); empty after
// "<tag>: missing preprocessor.fb / window" when the file lacks either.
template <typename C>
std::vector<float> fc_context_mel(const C& c, const float* pcm, int32_t n_samples, int32_t& t_mel, const char* tag) {
  t_mel = 0;
  if (c.fb.empty() || c.window.empty()) {
    std::fprintf(stderr, "%s: missing preprocessor.fb / window\n", tag);
    return {};
  }
  return fc_compute_mel(pcm, n_samples, c.window, c.fb, static_cast<int32_t>(c.n_fft),
                        static_cast<int32_t>(c.hop_length), static_cast<int32_t>(c.n_mels), false, t_mel);
}

// A vector the graphs add or multiply element by element: F32, one
// dimension and, when `n` is not negative, n values; false after the line
// naming the tensor and its shape or "<tag>: tensor '<name>' holds <m>
// values, expected <n>".
bool fc_check_vector(const ggml_tensor* t, int64_t n, const char* tag);

// A matrix of rows of `cols` values in a type `use` takes: exactly
// `rows_exact` rows when it is above 0, else at least `rows_min` (and at
// least one); false after the line naming the tensor, its shape and the one
// expected.
bool fc_check_matrix(const ggml_tensor* t, int64_t cols, int64_t rows_min, int64_t rows_exact, const char* tag,
                     core_gguf::TensorUse use = core_gguf::TensorUse::kMatrix);

// The widths the transducer's heads are checked against (fc_binder::transducer
// binds them).
struct fc_transducer_dims {
  int64_t d_model = 0;         // the encoder's width
  int64_t pred_hidden = 0;     // the prediction network's width
  int64_t joint_hidden = 0;    // the joint's width
  int64_t min_out = 1;         // the joint's outputs at the least
  int64_t embed_min_rows = 1;  // the embedding's rows at the least; 0: one per joint output
  core_gguf::TensorUse embed_use = core_gguf::TensorUse::kMatrix;
  core_gguf::TensorUse lstm_use = core_gguf::TensorUse::kMatrix;
};

// The embedding's rows of H, each LSTM layer bound (w_ih and w_hh [H, 4H],
// b_ih and b_hh 4H values), the joint's encoder [d_model, J] and prediction
// [H, J] projections with their J biases and its output [J, n] (n at least
// `min_out`) with n biases, in this order; then, when `embed_min_rows` is 0,
// the embedding's n rows. n, or 0 after the line naming the first tensor that
// does not fit.
int64_t fc_check_transducer(const core_transducer::pred_weights& pred, const core_transducer::joint_weights& joint,
                            const fc_transducer_dims& dims, const char* tag);

template <typename C>
std::vector<core_keys::Key<C>> fc_encoder_keys(const std::string& prefix) {
  using core_keys::ints;
  using core_keys::up_to;
  std::vector<core_keys::Key<C>> k;
  k.push_back({prefix + "sample_rate", &C::sample_rate});
  k.push_back({prefix + "n_mels", &C::n_mels, ints<C>(1, 4096)});
  k.push_back({prefix + "n_fft", &C::n_fft, ints<C>(2, 1u << 16)});
  k.push_back({prefix + "win_length", &C::win_length, up_to<C>(1, &C::n_fft)});
  k.push_back({prefix + "hop_length", &C::hop_length, ints<C>(1, 1u << 16)});
  if constexpr (requires { &C::enc_d_model; }) {
    k.push_back({prefix + "enc_d_model", &C::enc_d_model, ints<C>(2, 16384)});
  } else {
    k.push_back({prefix + "d_model", &C::d_model, ints<C>(2, 16384)});
  }
  if constexpr (requires { &C::enc_n_layers; }) {
    k.push_back({prefix + "enc_n_layers", &C::enc_n_layers, ints<C>(0, 1024)});
  } else {
    k.push_back({prefix + "n_layers", &C::n_layers, ints<C>(0, 1024)});
  }
  if constexpr (requires { &C::enc_n_heads; }) {
    k.push_back({prefix + "enc_n_heads", &C::enc_n_heads, ints<C>(1, 1024)});
    k.push_back({prefix + "enc_head_dim", &C::enc_head_dim, ints<C>(1, 16384)});
    k.push_back({prefix + "enc_ff_dim", &C::enc_ff_dim});
  } else {
    k.push_back({prefix + "n_heads", &C::n_heads, ints<C>(1, 1024)});
    k.push_back({prefix + "head_dim", &C::head_dim, ints<C>(1, 16384)});
    k.push_back({prefix + "ff_dim", &C::ff_dim});
  }
  k.push_back({prefix + "subsampling_factor", &C::subsampling_factor, ints<C>(1, 64)});
  if constexpr (requires { &C::subsampling_channels; }) {
    k.push_back({prefix + "subsampling_channels", &C::subsampling_channels, ints<C>(1, 16384)});
  }
  k.push_back({prefix + "conv_kernel", &C::conv_kernel, ints<C>(1, 255)});
  return k;
}

// A row that is read but not range-checked.
template <typename C>
void fc_unchecked(std::vector<core_keys::Key<C>>& keys, const std::string& name) {
  core_keys::narrow(keys, name, core_keys::Bounds<C>{});
}

}  // namespace orvikasr
