// Fixtures of the worker suite: the engine's synthetic model files written
// once per process (a tiny Qwen3-ASR whose decoder always writes "hello
// world", the energy-following FireRed VAD and a small wav2vec2 model),
// espeak-ng speech written as 16 kHz WAV files, and the real executable run
// in worker mode as a child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace worker_test {

struct Models {
  std::filesystem::path dir;
  std::filesystem::path asr;        // qwen3-asr-tiny.gguf
  std::filesystem::path vad;        // firered-vad.gguf
  std::filesystem::path alignment;  // wav2vec2 model
};
// Written on first use into a folder removed at exit; empty paths on failure.
const Models& models();

// The header of a 16-bit mono 16 kHz WAV of `samples` samples.
void write_wav_header(std::ostream& out, uint64_t samples);
// 16-bit mono 16 kHz WAV.
bool write_wav(const std::filesystem::path& path, const std::vector<float>& samples);
// espeak-ng saying each text, with `gap_s` of digital silence between the
// parts and around them; the spans of the sound in seconds.
struct Speech {
  std::vector<float> samples;
  std::vector<std::pair<double, double>> spans;
};
Speech speech_parts(const std::vector<std::string>& texts, double gap_s, const std::filesystem::path& work_dir);

struct WorkerRun {
  int exit_code = -1;
  int signal = 0;
  std::vector<std::string> lines;  // standard output, one event each
  std::string stderr_text;
};

struct WorkerOptions {
  std::filesystem::path tmpdir;  // the child's TMPDIR
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

WorkerRun run_worker(const std::string& request, const WorkerOptions& options);

// A request JSON in the parent's form.
std::string request_json(const std::string& audio, const std::string& model,
                         const std::optional<std::string>& alignment, const std::string& language,
                         const std::vector<std::pair<double, double>>* spans = nullptr);

// Entries of a folder (recursively), as relative paths.
std::vector<std::string> folder_entries(const std::filesystem::path& dir);

}  // namespace worker_test
