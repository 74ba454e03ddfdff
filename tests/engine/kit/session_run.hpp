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

// The file opened under each of `names` answers as the family `backend`
// with `text` (a failure names the name and carries the engine's log).
void expect_each_name_answers(const std::filesystem::path& model, const std::vector<const char*>& names,
                              const std::string& backend, const std::string& text, const std::vector<float>& pcm,
                              const SessionRunOptions& options = {});

// A tone of `samples` at 16 kHz, for a run whose words do not matter.
std::vector<float> tone_pcm(size_t samples = 16000);

// One transcription of `pcm` through a session opened on the CPU with
// `threads`, as a child's exit code tells it: 0 a result, 1 no result, 2
// not opened.
int transcription_code(const std::filesystem::path& model, const char* backend, int32_t threads,
                       const std::vector<float>& pcm);

}  // namespace orvikasr_testkit
