#include "engine/kit/session_run.hpp"

#include <gtest/gtest.h>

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
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  run.text = "<no session>";
  if (s != nullptr) {
    run.backend = orvikasr_session_backend(s);
    const bool codec_taken =
        options.codec_path.empty() || orvikasr_session_set_codec_path(s, options.codec_path.c_str()) == 0;
    orvikasr_session_result* r =
        codec_taken ? orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size())) : nullptr;
    run.text = codec_taken ? "<no result>" : "<codec refused>";
    if (r != nullptr) {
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

}  // namespace orvikasr_testkit
