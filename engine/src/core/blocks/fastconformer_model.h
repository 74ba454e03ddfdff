// The model-file side the FastConformer recognisers share beside the block's
// binder (`fastconformer.h`): the context's creation around a family's load,
// and the encoder keys as rows of the recognisers' key table (`core/files/key_table.h`): the front end's
// sample rate, mel bins, FFT, window and hop, the encoder's width, layers,
// heads, feed-forward width, subsampling and convolution kernel, with the
// ranges the shared block supports. A family's context names the members
// as the keys do after its prefix ("parakeet.d_model" fills `d_model`); a
// context whose encoder members carry "enc_" ("enc_n_layers") takes those
// names, and one without subsampling channels has no such row. The family
// appends its own rows and narrows a shared one where its graphs differ.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
