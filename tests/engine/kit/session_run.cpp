/*
 * Runs one transcription per call through the orvikasr session functions and boils the outcome
 * down to plain values a test can compare. The order is open, optional codec path, transcribe,
 * free the result, close the session. One path reports a failure as a marker in place of the text
 * and collects stderr; the other returns a bare number and leaves stderr alone.
 */
#include "engine/kit/session_run.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvikasr.h"

namespace orvikasr_testkit {

SessionRun transcribe_once(const std::filesystem::path& model, const char* backend, const std::vector<float>& pcm,
                           const SessionRunOptions& options) {
  orvikasr_session_params p{};
  p.version = 2;
  p.n_threads = options.threads;
  p.use_gpu = 0;
  p.verbosity = 0;
  p.flash_attn = options.flash_attn;
  p.gpu_device = -1;
  SessionRun run;
  // Capturing starts before the session opens, so that loading messages reach the log. googletest
  // allows one stderr capture at a time, so the function must not return before the capture is
  // collected at the end.
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  // The marker is replaced as the run gets further, so the final text tells which step stopped it.
  run.text = "<no session>";
  if (s != nullptr) {
    run.backend = orvikasr_session_backend(s);
    // An empty path skips the call and counts as accepted. After a refusal nothing is transcribed,
    // but the session is still closed.
    const bool codec_taken =
        options.codec_path.empty() || orvikasr_session_set_codec_path(s, options.codec_path.c_str()) == 0;
    orvikasr_session_result* r =
        codec_taken ? orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size())) : nullptr;
    run.text = codec_taken ? "<no result>" : "<codec refused>";
    if (r != nullptr) {
      // Zero segments and several segments both end in the "<segments>" marker.
      if (orvikasr_session_result_n_segments(r) == 1) {
        run.text = orvikasr_session_result_segment_text(r, 0);
        run.words = orvikasr_session_result_n_words(r, 0);
      } else {
        run.text = "<segments>";
      }
      orvikasr_session_result_free(r);
    }
    orvikasr_session_close(s);
  }
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

void expect_each_name_answers(const std::filesystem::path& model, const std::vector<const char*>& names,
                              const std::string& backend, const std::string& text, const std::vector<float>& pcm,
                              const SessionRunOptions& options) {
  // EXPECT does not stop the loop, so one failing name does not hide the others; the captured log
  // is printed with a failure.
  for (const char* name : names) {
    const SessionRun run = transcribe_once(model, name, pcm, options);
    EXPECT_EQ(run.backend, backend) << name << run.log;
    EXPECT_EQ(run.text, text) << name << run.log;
  }
}

// A sine of amplitude 0.3 with a period of 2π / 0.05, about 126 samples. It has no random part, so
// repeated calls give the same input.
std::vector<float> tone_pcm(size_t samples) {
  std::vector<float> pcm(samples);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return pcm;
}

// Returns 0 for a result, 1 when transcription gave none, and 2 when the session did not open.
int transcription_code(const std::filesystem::path& model, const char* backend, int32_t threads,
                       const std::vector<float>& pcm) {
  // The values are positional, so they depend on the order of the struct's members.
  const orvikasr_session_params p{threads, 1, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  if (s == nullptr) return 2;
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  const int code = r == nullptr ? 1 : 0;
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return code;
}

}  // namespace orvikasr_testkit
