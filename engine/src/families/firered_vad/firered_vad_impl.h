// Internals of the FireRed voice-activity detector behind engine/include/
// firered_vad.h: the loaded context, the filterbank front end, the DFSMN
// forward pass on host float arrays, and the span decision.
//
// A detection streams the recording in chunks of frames. Every memory stage
// of the network sees S1*(N1-1) frames back and S2*N2 frames ahead, so a
// chunk is computed with R times that much real context on each side and
// only its centre is kept: the probabilities equal those of one pass over
// the whole recording, while the working arrays stay a few megabytes however
// long the recording is.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "firered_vad.h"

namespace orvikasr::firered_vad {

// One block of the memory stack after the first stage.
struct Block {
  std::vector<float> dense_w;    // H x P
  std::vector<float> dense_b;    // H
  std::vector<float> proj_w;     // P x H, no bias
  std::vector<float> lookback;   // P x N1
  std::vector<float> lookahead;  // P x N2
};

inline constexpr int32_t kFeatureDim = 80;    // bands of the front end
inline constexpr int32_t kFrameLength = 400;  // samples (25 ms)
inline constexpr int32_t kFrameShift = 160;   // samples (10 ms)

// Frames of n samples: 0 up to 240 samples, then (n - 400) / 160 + 1 rounded
// toward zero, so 241 .. 399 samples give one zero-padded frame.
int64_t frame_count(int64_t n_samples);

// Raw log-mel features (before CMVN) of frames [first, first + count) of the
// recording, frame-major count x 80. Samples at or beyond n read as zero.
std::vector<float> features(const float* pcm, int64_t n_samples, int64_t first, int64_t count);

// y[t][o] = sum_i x[t][i] * W[o][i] (+ b[o]); BLAS unless the scalar path is
// forced (FIRERED_VAD_FORCE_SCALAR present, read once per process).
void linear(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out);
// The two paths, for tests and for the forced switch.
void linear_blas(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out);
void linear_scalar(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out);

// The memory stage; x read as zero outside frames 0 .. T-1. y must not be x.
void fsmn_memory(const float* x, float* y, const float* lookback, const float* lookahead, int64_t T, int32_t P,
                 int32_t N1, int32_t S1, int32_t N2, int32_t S2);

// Frames of real context a chunk needs on each side for exact results.
int64_t context_back(const firered_vad_context& ctx);
int64_t context_ahead(const firered_vad_context& ctx);

// Milestones of one forward pass (20, 28, 36, 36 + 48 i / max(1, R-1), 90, 96).
using Milestone = std::function<void(int32_t)>;

// Speech probabilities of T frames of normalised features (T x idim). The
// working arrays live in `scratch`, reused from call to call.
struct Scratch {
  std::vector<float> h, p, x, mem;
};
std::vector<float> forward(const firered_vad_context& ctx, const float* feats, int64_t T, const Milestone& report);
std::vector<float> forward(const firered_vad_context& ctx, const float* feats, int64_t T, const Milestone& report,
                           Scratch& scratch);

// The milestones of a detection between the start and the span decision:
// 8 (features), 12 (normalisation), then those of one forward pass.
std::vector<int32_t> milestones(const firered_vad_context& ctx);

// Probabilities of a whole recording, computed chunk by chunk (chunk_frames
// <= 0: the default). `report` receives the milestones in order, each once,
// whatever the chunk count: each when its share of the work is done.
// `first_feats` (may be null) receives frame 0's first three normalised features.
std::vector<float> probabilities(const firered_vad_context& ctx, const float* pcm, int64_t n_samples,
                                 int64_t chunk_frames, const Milestone& report, float* first_feats, double* feature_ms);

// The span state machine over per-frame probabilities, fed frame by frame
// in recording order, so a detection in pieces decides as one pass does.
class SpanDecider {
 public:
  SpanDecider(float threshold, float min_speech_s, float min_silence_s);
  // Frames [next, next + count) of the recording.
  void push(const float* prob, int64_t count);
  // The spans once all T frames are pushed; a span still open ends at T.
  std::vector<firered_vad_segment> finish();

 private:
  float threshold_, min_speech_s_;
  int64_t min_speech_frames_, min_silence_frames_;
  std::vector<firered_vad_segment> spans_;
  bool in_speech_ = false;
  int64_t speech_run_ = 0, silence_run_ = 0, t_ = 0;
  float start_ = 0.0f;
};

std::vector<firered_vad_segment> decide_spans(const float* prob, int64_t T, float threshold, float min_speech_s,
                                              float min_silence_s);

// Chunk k of a recording of T frames: its frames [c0, c1) and the window
// [w0, w1) of frames computed for them (context on both sides, ends on row
// blocks of the recording, or the recording's end).
struct ChunkWindow {
  int64_t c0, c1, w0, w1;
};
ChunkWindow chunk_window(const firered_vad_context& ctx, int64_t T, int64_t k, int64_t chunk);
// The first frame chunk k's window needs, whatever T is.
int64_t chunk_window_start(const firered_vad_context& ctx, int64_t k, int64_t chunk);
// Features normalised in place by the model's CMVN (frame-major, `frames` x idim).
void normalise(const firered_vad_context& ctx, std::vector<float>& feats, int64_t frames);

inline constexpr int64_t kDefaultChunkFrames = 8192;

namespace detail {
// Test hooks: -1 follows FIRERED_VAD_FORCE_SCALAR, 0 forces BLAS, 1 the scalar path.
void set_force_scalar_for_tests(int32_t mode);
// Chunk length of the public detection (<= 0: the default).
void set_chunk_frames_for_tests(int64_t frames);
}  // namespace detail

}  // namespace orvikasr::firered_vad

// The loaded model: hyper-parameters and host copies of every weight.
struct firered_vad_context {
  int32_t R = 8;
  int32_t H = 256;
  int32_t P = 128;
  int32_t N1 = 20;
  int32_t N2 = 20;
  int32_t S1 = 1;
  int32_t S2 = 1;
  int32_t idim = 80;
  int32_t odim = 1;
  std::vector<float> fc1_w, fc1_b, fc2_w, fc2_b, fsmn1_lookback, fsmn1_lookahead;
  std::vector<orvikasr::firered_vad::Block> blocks;
  std::vector<float> dnns_w, dnns_b, out_w, out_b, cmvn_mean, cmvn_std;
};
