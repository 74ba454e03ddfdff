/*
 * Builds everything a worker test needs and runs the executable on it. Model files are written
 * once and shared by all callers, while speech, WAV files and request text are made anew on each
 * call. A test usually turns text into samples and spans, writes the samples to disk, puts the
 * path and spans into a request and hands that to the child process. Failures come back as empty
 * paths, empty speech or an exit code of -1, so callers check those before relying on the rest.
 */
#include "worker_fixture.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "engine/kit/speech.hpp"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"
#include "vad_model.hpp"
#include "w2v_model.hpp"

namespace worker_test {
namespace fs = std::filesystem;

const Models& models() {
  static brelvo::testkit::TempDir* dir = new brelvo::testkit::TempDir();
  static Models m = [] {
    Models out;
    out.dir = dir->path();
    const fs::path asr = dir->path() / "qwen3-asr-tiny.gguf";
    const fs::path vad = dir->path() / "firered-vad.gguf";
    const fs::path w2v = dir->path() / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf";
    // A path is filled in only after its write succeeded, so a non-empty path means the file was
    // written. The static initialiser runs once, and a failed write is not tried again in the same
    // process.
    if (qwen3_asr_test::tiny_model().gguf.write(asr)) out.asr = asr;
    if (vad_test::energy_model().write(vad)) out.vad = vad;
    if (w2v_test::model().write(w2v)) out.alignment = w2v;
    return out;
  }();
  return m;
}

void write_wav_header(std::ostream& out, uint64_t samples) {
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) {
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>(v >> 8));
  };
  const uint32_t bytes = static_cast<uint32_t>(samples * 2);
  out.write("RIFF", 4);
  // The RIFF size counts all that follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
  // data chunk's header, then the samples. One second is 16000 samples, so 32000 data bytes and a
  // size of 32036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
}

bool write_wav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  write_wav_header(out, samples.size());
  for (float s : samples) {
    // Clamping comes first because a value beyond full scale would not fit int16_t. With the
    // factor 32767, 1.0 becomes 32767, -1.0 becomes -32767 and 0.3 becomes 9830.
    const float c = std::max(-1.0f, std::min(1.0f, s));
    const auto q = static_cast<uint16_t>(static_cast<int16_t>(std::lround(c * 32767.0f)));
    out.put(static_cast<char>(q & 0xFF));
    out.put(static_cast<char>(q >> 8));
  }
  return static_cast<bool>(out);
}

Speech speech_parts(const std::vector<std::string>& texts, double gap_s, const fs::path& work_dir) {
  Speech s;
  const auto gap = static_cast<size_t>(gap_s * 16000);
  s.samples.assign(gap, 0.0f);
  for (const auto& t : texts) {
    std::vector<float> pcm = orvikasr_testkit::espeak_pcm(t, work_dir);
    if (pcm.empty()) return {};
    // Only the span is trimmed to the non-zero samples; the part itself is appended whole. With a
    // 3 s gap the first part starts at sample 48000, and 800 leading zeros move its span start to
    // 48800 / 16000 = 3.05 s.
    size_t a = 0, b = pcm.size();
    while (a < b && pcm[a] == 0.0f) ++a;
    while (b > a && pcm[b - 1] == 0.0f) --b;
    const double base = static_cast<double>(s.samples.size());
    s.spans.emplace_back((base + static_cast<double>(a)) / 16000.0, (base + static_cast<double>(b)) / 16000.0);
    s.samples.insert(s.samples.end(), pcm.begin(), pcm.end());
    s.samples.insert(s.samples.end(), gap, 0.0f);
  }
  return s;
}

WorkerRun run_worker(const std::string& request, const WorkerOptions& options) {
  WorkerRun run;
  brelvo::process::Options o;
  o.stdin_mode = brelvo::process::Stdio::Pipe;
  o.stdout_mode = brelvo::process::Stdio::Pipe;
  o.stderr_tail_bytes = 4 << 20;
  // Model and grammar settings of the calling shell must not decide a test's result. A test that
  // wants one of these variables passes it in options.env, as the detector test does.
  o.unset_env = {"ZEBONE_FIRERED_VAD_MODEL_PATH",
                 "ZEBONE_VAD_MODEL_PATH",
                 "VAD_MODEL_PATH",
                 "BRELVO_MODEL_DIR",
                 "ZEBONE_MODEL_DIR",
                 "WETEXT_FSTS_DIR"};
  if (!options.tmpdir.empty()) o.env.emplace_back("TMPDIR", options.tmpdir.string());
  for (const auto& e : options.env) o.env.push_back(e);
  o.cwd = options.cwd;
  auto child = brelvo::process::Child::spawn({BRELVO_APP_PATH, "orvikasr-worker"}, o);
  // A child that could not be started leaves exit_code at -1 and no lines.
  if (!child) return run;
  auto status = child->communicate(request);
  if (status) {
    run.exit_code = status->code;
    run.signal = status->signal;
  }
  // The result event holds a whole transcript.
  const brelvo::Status read =
      child->for_each_line(std::size_t{256} << 20, [&](std::string_view line) { run.lines.emplace_back(line); });
  EXPECT_TRUE(read.ok()) << read.error();
  run.stderr_text = child->stderr_tail();
  return run;
}

std::string request_json(const std::string& audio, const std::string& model,
                         const std::optional<std::string>& alignment, const std::string& language,
                         const std::vector<std::pair<double, double>>* spans) {
  std::string out;
  brelvo::json::Writer w(out);
  w.begin_object();
  w.key("audio_path");
  w.string(audio);
  w.key("model_path");
  w.string(model);
  w.key("alignment_model_path");
  if (alignment) {
    w.string(*alignment);
  } else {
    w.null();
  }
  w.key("backend");
  w.string("qwen3");
  w.key("language");
  w.string(language);
  w.key("use_gpu");
  w.boolean(false);
  w.key("hotwords");
  w.begin_array();
  w.end_array();
  w.key("vad_segments");
  // No spans gives null, while an empty vector gives an empty array. Tests use the two for
  // different cases, so they must stay distinct.
  if (spans) {
    w.begin_array();
    for (const auto& [a, b] : *spans) {
      w.begin_object();
      w.key("start");
      w.f64(a);
      w.key("end");
      w.f64(b);
      w.end_object();
    }
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms make a missing folder give an empty list instead of an exception.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

}  // namespace worker_test
