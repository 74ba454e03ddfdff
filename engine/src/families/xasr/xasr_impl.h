// XASR internals shared by the family's source file and its tests: the
// derived streaming settings, the stream, the host-side pieces of the
// encoder inputs, the decoder and joiner, the text assembly, and one encoder
// layer run on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "families/xasr/xasr.h"

namespace orvikasr::xasr_detail {

struct Settings {
  int32_t chunk_ms = 0;
  int32_t chunk_frames = 0;   // 10 ms feature frames per chunk
  int32_t window_frames = 0;  // feature frames of one chunk graph
  int32_t enc_chunk = 0;      // encoder frames per chunk at 20 ms
  int32_t left_frames = 0;    // left context at 20 ms
  int32_t tail_ms = 0;
  int32_t out_ds = 1;  // output downsampling factor
};
Settings settings(const xasr_context* ctx);

struct CacheEntry {
  std::string name;
  std::vector<float> values;
};

struct Stream {
  xasr_context* ctx = nullptr;
  std::vector<float> samples;
  std::vector<float> features;
  int32_t n_frames = 0;
  int32_t consumed = 0;
  std::vector<CacheEntry> caches;
  int32_t processed = 0;
  std::vector<int32_t> history;
  std::vector<float> dec_out;
  std::vector<int32_t> tokens;
  std::vector<uint8_t> meta;
  bool finished = false;
  int32_t chunks_run = 0;      // chunk graphs computed over the stream's life
  std::vector<float> last_enc;  // the encoder frames of the last call
};

void stream_init(Stream& s, xasr_context* ctx);
void stream_reset(Stream& s);
// Malloc'd text of every token so far, or null when the encoder failed.
char* stream_accept(Stream& s, const float* samples, int32_t n, bool final_call);

// Positional rows (pos_dim values each, L + 2C - 1 rows) and the key mask of
// one stack (L + C values) for `processed` encoder frames so far.
std::vector<float> positional_rows(int32_t pos_dim, int32_t L, int32_t C);
std::vector<float> key_mask(int32_t L, int32_t C, int32_t d, int32_t left_frames, int32_t processed);

// The decoder output for the last context_size entries of `history`.
std::vector<float> decoder_output(const xasr_context* ctx, const std::vector<int32_t>& history);
// Greedy search over n encoder frames (joiner_dim values each).
void greedy_decode(const xasr_context* ctx, const float* frames, int32_t n, Stream& s);
std::string tokens_to_text(const std::vector<std::string>& pieces, const std::vector<int32_t>& ids);
const std::vector<std::string>& vocabulary(const xasr_context* ctx);

// One layer (stack `stack`, layer `layer` of it) on x (D values per frame, C
// frames at the stack's rate) with the given caches (empty: zeros) and the
// stack's positional rows and key mask; writes the output and the six new
// caches in the order ck, cn, cv1, cv2, cc1, cc2. False when a graph fails.
struct LayerIo {
  std::vector<float> x;
  std::vector<std::vector<float>> caches;
  std::vector<float> pe;
  std::vector<float> mask;
  std::vector<float> out;
  std::vector<std::vector<float>> new_caches;
};
bool run_layer(xasr_context* ctx, int32_t stack, int32_t layer, int32_t C, int32_t L, LayerIo& io);

}  // namespace orvikasr::xasr_detail

// The exported stream is the family's stream state.
struct xasr_stream : orvikasr::xasr_detail::Stream {};
