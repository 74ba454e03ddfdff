// Small XASR, Moonshine and Moonshine streaming model files for this suite:
// random weights at tiny widths, and decoders whose embeddings and heads
// follow a planned chain of tokens whatever the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

struct xasr_context;

namespace streaming_test {

std::vector<float> noise(size_t n, uint32_t seed = 7, float amp = 0.1f);
bool has_numpy();
std::vector<float> read_floats(const std::filesystem::path& p);
void write_floats(const std::filesystem::path& p, const std::vector<float>& v);
float max_abs(const std::vector<float>& v);
float max_diff(const std::vector<float>& a, const std::vector<float>& b);
// Runs reference_streaming.py with the arguments; true on success.
bool run_reference(const std::string& args);

// The word-start marker of the vocabularies.
inline const std::string kMark = "\xE2\x96\x81";

struct XasrOptions {
  int32_t feature_dim = 16;
  std::vector<int32_t> dims = {8, 12};
  std::vector<int32_t> downsample = {1, 2};
  std::vector<int32_t> n_layers = {1, 1};
  std::vector<int32_t> n_heads = {2, 2};
  std::vector<int32_t> qd = {4, 4};
  std::vector<int32_t> vd = {4, 4};
  std::vector<int32_t> pd = {2, 2};
  std::vector<int32_t> kernel = {5, 3};
  std::vector<int32_t> chunk_ms = {480, 500, 490};
  std::vector<int32_t> left = {16, 16, 16};
  int32_t out_ds = 2;
  int32_t ffn = 16;
  int32_t pos_dim = 6;
  int32_t joiner = 12;
  int32_t decoder = 12;
  int32_t context = 2;
  int32_t unk_id = 1;
  // Pieces by id: 0 blank, 1 "<unk>", 5 "▁hello", 9 "▁world", 7 ",".
  std::vector<std::string> vocab;
  // With a chain the encoder projection is zero and the decoder names its
  // last token: greedy search writes `chain` (ids after the blank).
  std::vector<int32_t> chain;
  ggml_type matrix_type = GGML_TYPE_F32;  // the layers' projections
  uint32_t seed = 3;
};
orvikasr_testkit::GgufModel xasr_model(const XasrOptions& o);
xasr_context* open_xasr(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& path, int32_t chunk_ms = 480,
                        int32_t tail_ms = -1);

// A token file: each piece as one or two length bytes and its bytes.
std::string token_file_bytes(const std::vector<std::string>& pieces);
bool write_bytes(const std::filesystem::path& p, const std::string& bytes);

struct MoonshineOptions {
  uint32_t d = 16;
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t enc_layers = 1;
  uint32_t dec_layers = 2;
  uint32_t enc_ff = 24;
  uint32_t dec_ff = 12;
  float rotary = 0.5f;
  // The stem: kernel and stride of the first two convolutions (the third is 3 / 2).
  uint32_t k1 = 32, s1 = 16, k2 = 3, s2 = 2, c2 = 24;
  uint32_t bos = 1;
  uint32_t eos = 2;
  // Pieces by id; 20 by default ("<unk>", "<s>", "</s>", then "▁w3" ... "▁w19").
  std::vector<std::string> vocab;
  // A decoder that writes `chain` after the start token whatever the audio
  // (one-hot embeddings, near-zero block outputs, the head mapping each
  // token's unit to its successor).
  std::vector<int32_t> chain;
  bool tied = false;  // no decoder.output.weight
  ggml_type matrix_type = GGML_TYPE_F32;  // the layers' projections
  uint32_t seed = 21;
};
orvikasr_testkit::GgufModel moonshine_model(const MoonshineOptions& o);
std::vector<std::string> moonshine_vocab(const MoonshineOptions& o);

struct StreamingOptions {
  uint32_t d_enc = 8;
  uint32_t d_dec = 16;
  uint32_t enc_layers = 2;
  uint32_t dec_layers = 2;
  uint32_t enc_heads = 2;
  uint32_t dec_heads = 2;
  uint32_t dec_kv = 1;
  uint32_t dec_ff = 12;
  float rotary = 0.7f;  // 5 of 8 head values: an odd count
  bool windows = true;  // layer 1 gets 2 frames back, 1 ahead; layer 0 keeps the defaults
  bool pos_emb = true;
  int64_t pos_rows = 1600;
  bool enc_proj = true;
  std::vector<int32_t> chain;  // as MoonshineOptions::chain
  uint32_t seed = 31;
};
orvikasr_testkit::GgufModel streaming_model(const StreamingOptions& o);

}  // namespace streaming_test
