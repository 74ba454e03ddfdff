// The engine calls behind wav2vec2_logits, replaceable as a whole so that a
// test can count session opens or script the logits. The default is the
// engine's own C interface.
#pragma once

#include "orvikasr.h"

namespace brelvo::alignment {

struct Wav2vec2EngineCalls {
  orvikasr_session* (*open)(const char* model_path, const char* backend, const orvikasr_session_params* params);
  const char* (*backend)(const orvikasr_session* session);
  float* (*logits_copy)(orvikasr_session* session, const float* pcm, int32_t n_samples, int32_t* out_frames,
                        int32_t* out_vocab, int32_t* out_pad_id, float* out_frame_dur);
  void (*close)(orvikasr_session* session);
};

// The engine's own calls.
const Wav2vec2EngineCalls& default_wav2vec2_engine_calls();

// Replaces the calls for the sessions opened from now on (null: the default).
// `calls` must outlive every session opened through it.
void set_wav2vec2_engine_calls(const Wav2vec2EngineCalls* calls);

}  // namespace brelvo::alignment
