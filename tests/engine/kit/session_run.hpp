// One transcription through the engine's public session, as the family
// suites check that a model file opens under each of its backend names and
// gives its planned text: the session opened on the CPU with the tests' usual
// parameters, the audio transcribed once, the answer read back as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvikasr_testkit {

struct SessionRunOptions {
  int32_t threads = 2;
  // The session's flash-attention switch (some families read it).
  int32_t flash_attn = 0;
  // Handed to orvikasr_session_set_codec_path before the transcription
  // (empty: none); a refusal there reads as "<codec refused>".
  std::filesystem::path codec_path;
};

struct SessionRun {
  // The session's canonical backend name; empty when it did not open.
  std::string backend;
  // The single segment's text, or "<no session>", "<codec refused>",
  // "<no result>", or
  // "<segments>" when the result holds another number of segments.
  std::string text;
  // Words of that single segment (0 otherwise).
  int32_t words = 0;
  // What the engine printed on standard error meanwhile.
  std::string log;
};

// `backend` may be null (or "") for the family the file's header names.
SessionRun transcribe_once(const std::filesystem::path& model, const char* backend, const std::vector<float>& pcm,
                           const SessionRunOptions& options = {});

}  // namespace orvikasr_testkit
