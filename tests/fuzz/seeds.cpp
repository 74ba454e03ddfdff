// Writes the seed corpus of every fuzz target into <out>/<target>/: JSON
// texts of the shapes the application exchanges, GGUF files from the
// engine's test kit, and Windows Media and ADTS files made by ffmpeg. The
// replay tests and scripts/fuzz both start from these folders.
//
//   fuzz_seeds OUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "engine/kit/gguf_model.hpp"
#include "qwen3_asr_model.hpp"

namespace fs = std::filesystem;

namespace {

// A path that cannot be opened leaves the stream failed; the write then does nothing and the
// result is false.
bool write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Besides ordinary settings texts, the list has edge cases: escapes with a surrogate pair, a
// repeated key, deep nesting, and numbers at the limits, such as 18446744073709551615, the largest
// unsigned 64-bit value, and a 30-digit integer that fits no 64-bit type.
bool json_seeds(const fs::path& dir) {
  const std::vector<std::string> texts = {
      R"({"cmd":"delete_workspace_tree_entry","args":{"workspaceId":1,"relativePath":"clips/a.mp4"}})",
      R"({"theme":"dark","compact_window_width":500,"quick_pane_shortcut":null,"language":"en"})",
      R"({"workspace.recentFiles":["a.mp4","b.mov"],"settings.indexing":{"autoVideoUnderstanding":false}})",
      R"(["\u0000","\ud83d\ude00","\u00e9\t\n\"\\\/",""])",
      R"([0,-0,1e308,-1.5e-308,123456789012345678901234567890,0.1,18446744073709551615,-9223372036854775808])",
      R"({"a":{"b":{"c":[[[[[[[[[[]]]]]]]]]]}},"a":1})",
      R"(  true  )",
      "null",
      R"({"key":"value","nested":{"list":[1,2.5,"three",null,false]}})",
  };
  // File names follow the position in the list, so inserting a text in the middle renames the
  // seeds after it.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!write_bytes(dir / ("seed-" + std::to_string(i) + ".json"), texts[i])) return false;
  }
  return true;
}

// Each write stands to the left of "&& good", so it runs even after an earlier one failed, and a
// single failure still makes the result false.
bool gguf_seeds(const fs::path& dir) {
  using orvikasr_testkit::GgufModel;
  qwen3_asr_test::TinyOptions options;
  options.matrix_type = GGML_TYPE_Q8_0;
  bool good = qwen3_asr_test::tiny_model(options).gguf.write(dir / "qwen3-asr-tiny.gguf");
  // Carries metadata but no tensors, so the loader meets a known family name with no weights
  // behind it.
  good = GgufModel("qwen3-asr").set_u32("qwen3.block_count", 1).write(dir / "qwen3-asr-keys-only.gguf") && good;
  good = GgufModel("no-such-family")
             .set_str("general.name", "seed")
             .set_f32_array("values", {1.0f, 2.0f})
             .add_tensor("weight", {8, 2}, GGML_TYPE_F32)
             .write(dir / "unknown-family.gguf") &&
         good;
  good = GgufModel("")
             .set_u32("general.alignment", 32)
             .add_tensor("t", {32}, GGML_TYPE_F16)
             .write(dir / "no-architecture.gguf") &&
         good;
  return good;
}

bool ffmpeg(const std::vector<std::string>& args) {
  // With -nostdin ffmpeg does not read the terminal, -y overwrites without asking, and the log
  // level limits stderr to errors, which is what the failure message below prints.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = brelvo::process::run_capture(argv);
  // An empty result holds an error text and no process status, so it has to be tested before the
  // status is read.
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "fuzz_seeds: ffmpeg failed: %s\n", out ? out->stderr_text.c_str() : out.error().c_str());
    return false;
  }
  return true;
}

bool asf_seeds(const fs::path& dir) {
  // Ten frames per second for 0.2 s make two video frames, which keeps the seed small.
  const std::string video = "testsrc=size=32x24:rate=10:duration=0.2";
  const std::string tone = "sine=frequency=440:duration=0.2:sample_rate=22050";
  return ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "wmv2", "-c:a", "wmav2", "-shortest",
                 "-f", "asf", (dir / "video.wmv").string()}) &&
         ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "wmav2", "-f", "asf", (dir / "audio.wma").string()});
}

// The two files differ in sample rate and channel count, and so in their ADTS headers. AAC-LC
// packs 1024 samples per channel into a frame, so 0.3 s at 44.1 kHz (13230 samples) gives the
// walker a run of about 13 frames.
bool adts_seeds(const fs::path& dir) {
  return ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3:sample_rate=44100", "-c:a", "aac", "-ac", "2",
                 "-f", "adts", (dir / "stereo-44k.aac").string()}) &&
         ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=0.2:sample_rate=8000", "-c:a", "aac", "-f", "adts",
                 (dir / "mono-8k.aac").string()});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out(argv[1]);
  struct Target {
    const char* name;
    bool (*make)(const fs::path&);
  };
  // Each name becomes the folder of its fuzz target, so it must match the one the replay and fuzz
  // runs look for.
  const Target targets[] = {
      {"json_reader", json_seeds}, {"gguf_open", gguf_seeds}, {"asf_header", asf_seeds}, {"adts_frames", adts_seeds}};
  bool good = true;
  for (const Target& t : targets) {
    const fs::path dir = out / t.name;
    std::error_code ec;
    // Clearing the target's folder first removes seeds that an earlier run wrote under names no
    // longer used; other folders in OUT_DIR are left alone.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    // A failing target is reported and the loop goes on, so one run names every target that failed
    // before exiting with 1.
    if (ec || !t.make(dir)) {
      std::fprintf(stderr, "fuzz_seeds: cannot write the seeds of %s\n", t.name);
      good = false;
    }
  }
  return good ? 0 : 1;
}
