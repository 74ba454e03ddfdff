// The worker's shared engine session on the synthetic Qwen3-ASR file, the
// voice-activity helpers (the detection read a block at a time against the
// one pass, and its memory on a long file under an address cap), the generic model lookup and the parent side's
// model search and audio normalisation.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/wav.hpp"
#include "core/worker/ffmpeg.hpp"
#include "core/worker/local_transcribe.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/run_folder.hpp"
#include "core/worker/session.hpp"
#include "core/worker/transcribe.hpp"
#include "core/worker/vad_blocks.hpp"
#include "core/worker/voice_activity.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/speech.hpp"
#include "testkit/shared_media.hpp"
#include "testkit/testkit.hpp"
#include "worker_fixture.hpp"

namespace brelvo::worker {
namespace {
namespace fs = std::filesystem;

TEST(SharedSession, OneSessionPerModelBackendAndGpuFlag) {
  const auto& m = worker_test::models();
  ASSERT_FALSE(m.asr.empty());
  testkit::TempDir dir;
  const auto pcm = orvikasr_testkit::espeak_pcm("hello world", dir.path());
  ASSERT_FALSE(pcm.empty()) << "espeak-ng or sox failed";
  auto a = get_or_create_shared_orvikasr_session(m.asr, "qwen3", false);
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = get_or_create_shared_orvikasr_session(m.asr, "qwen3", false);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(shared_orvikasr_session_count(), 1u);
  auto gpu = get_or_create_shared_orvikasr_session(m.asr, "qwen3", true);
  if (gpu.ok()) {
    EXPECT_NE(gpu->get(), a->get());
    EXPECT_EQ(shared_orvikasr_session_count(), 2u);
    clear_shared_orvikasr_session(m.asr, "qwen3", true);
  }
  EXPECT_EQ(*(*a)->transcribe_text(pcm, " AUTO "), "hello world");
  EXPECT_EQ(*(*a)->transcribe_text({}, "auto"), "");
  auto segs = (*a)->transcribe_segments(pcm, "auto");
  ASSERT_TRUE(segs.ok()) << segs.error();
  ASSERT_FALSE(segs->empty());
  EXPECT_EQ((*segs)[0].text, "hello world");
  EXPECT_LE((*segs)[0].start, (*segs)[0].end);
  EXPECT_TRUE((*a)->set_hotwords({"alpha", "beta"}).ok());
  clear_shared_orvikasr_session(m.asr, "qwen3", false);
  EXPECT_EQ(shared_orvikasr_session_count(), 0u);
  // A holder keeps its session usable after the cache let it go.
  EXPECT_EQ(*(*b)->transcribe_text(pcm, "auto"), "hello world");

  auto bad = get_or_create_shared_orvikasr_session(dir / "missing.gguf", "qwen3", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("模型执行错误: 返回空指针; model=", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("exists=false"), std::string::npos);
  EXPECT_EQ(shared_orvikasr_session_count(), 0u);
}

TEST(VoiceActivity, EnergyDetectorKeepsBurstsOfTenFrames) {
  auto bursts = [](size_t frames_on, size_t gap_frames) {
    std::vector<float> s(320 * 20, 0.0f);
    for (size_t i = 0; i < 320 * frames_on; ++i) s.push_back(0.5f);
    s.insert(s.end(), 320 * gap_frames, 0.0f);
    for (size_t i = 0; i < 320 * 15; ++i) s.push_back(0.5f);
    s.insert(s.end(), 320 * 20, 0.0f);
    return get_vads::detect_energy_segments(s);
  };
  EXPECT_EQ(bursts(9, 30).size(), 1u);   // 180 ms burst dropped
  EXPECT_EQ(bursts(10, 30).size(), 2u);  // 200 ms kept
  EXPECT_EQ(bursts(10, 9).size(), 1u);   // 9 silent frames do not split
  EXPECT_EQ(bursts(10, 10).size(), 2u);
  EXPECT_TRUE(get_vads::detect_energy_segments({}).empty());
}

TEST(VoiceActivity, DurationLoaderAndModelSearch) {
  testkit::TempDir dir;
  ASSERT_TRUE(worker_test::write_wav(dir / "a.wav", std::vector<float>(24000, 0.0f)));
  EXPECT_DOUBLE_EQ(*get_vads::get_audio_duration(dir / "a.wav"), 1.5);
  EXPECT_EQ(get_vads::get_audio_duration(dir / "a.mp3").error(), "VAD 目前仅支持 WAV 格式，当前文件扩展名：mp3");
  EXPECT_EQ(get_vads::get_audio_duration(dir / "noext").error(), "VAD 目前仅支持 WAV 格式，当前文件扩展名：(无)");
  testkit::write_file(dir / "bad.wav", "RIFF");
  EXPECT_EQ(get_vads::load_audio_as_mono_16k_f32(dir / "bad.wav").error().rfind("WAV 打开失败: ", 0), 0u);
  // A header that declares no channels has its own wording in both loaders.
  {
    std::ifstream in(dir / "a.wav", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes[22] = bytes[23] = 0;  // fmt chunk: channel count
    testkit::write_file(dir / "mute.wav", bytes);
  }
  EXPECT_EQ(get_vads::load_audio_as_mono_16k_f32(dir / "mute.wav").error(), "WAV 通道数为零");
  EXPECT_EQ(get_vads::get_audio_duration(dir / "mute.wav").error(), "WAV 读取失败: 通道数为零");
  testkit::ScopedEnv e1("ZEBONE_FIRERED_VAD_MODEL_PATH", dir.path().c_str());  // a folder: skipped
  testkit::ScopedEnv e2("ZEBONE_VAD_MODEL_PATH", (dir / "a.wav").c_str());
  EXPECT_EQ(*get_vads::find_firered_vad_model(), dir / "a.wav");
}

// An input longer than the detector's 32-bit count is refused as such, also
// where no detector model is installed; one sample less goes on to the model
// search. The samples are a read-only mapping nothing ever touches.
TEST(VoiceActivity, SampleLimitComesBeforeTheModelSearch) {
  testkit::TempDir dir;
  testkit::ScopedEnv e1("ZEBONE_FIRERED_VAD_MODEL_PATH", (dir / "none.gguf").c_str());
  testkit::ScopedEnv e2("ZEBONE_VAD_MODEL_PATH", nullptr);
  testkit::ScopedEnv e3("VAD_MODEL_PATH", nullptr);
  testkit::ScopedEnv e4("BRELVO_MODEL_DIR", dir.path().c_str());
  testkit::ScopedEnv e5("ZEBONE_MODEL_DIR", nullptr);
  ASSERT_FALSE(find_firered_vad_model_file());
  const size_t limit = static_cast<size_t>(kMaxVadSamples);
  const size_t bytes = (limit + 1) * sizeof(float);
  void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const float* samples = static_cast<const float*>(mapped);
  const std::string model_missing = find_firered_vad_model_file().error();
  struct Case {
    size_t count;
    std::string error;
  };
  const Case cases[] = {
      {limit + 1, "输入样本过长：2147483648，超过 firered_vad i32 长度上限"},
      {limit, model_missing},
  };
  for (const auto& c : cases) {
    auto detected = detect_firered_vad_segments(std::span<const float>(samples, c.count));
    ASSERT_FALSE(detected) << c.count;
    EXPECT_EQ(detected.error(), c.error) << c.count;
    auto once = run_firered_vad(std::span<const float>(samples, c.count));
    ASSERT_FALSE(once) << c.count;
    EXPECT_EQ(once.error(), c.error) << c.count;
  }
  ::munmap(mapped, bytes);
}

// 16-bit mono 16 kHz WAV of `total` samples written as they are made, so a
// long file never exists in memory: noise bursts where `sound(i)` holds.
template <typename Sound>
bool write_long_wav(const fs::path& path, uint64_t total, Sound sound) {
  std::ofstream out(path, std::ios::binary);
  worker_test::write_wav_header(out, total);
  std::vector<char> buf;
  uint32_t noise = 1;
  for (uint64_t i = 0; i < total; ++i) {
    noise = noise * 1103515245u + 12345u;
    const double v = sound(i) ? static_cast<double>(noise >> 8) / 16777216.0 - 0.5 : 0.0;
    const auto q = static_cast<int16_t>(std::lround(v * 32767.0));
    buf.push_back(static_cast<char>(q & 0xFF));
    buf.push_back(static_cast<char>((q >> 8) & 0xFF));
    if (buf.size() >= (1u << 20) || i + 1 == total) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  return static_cast<bool>(out);
}

Result<std::vector<transcript::VadSegment>> spans_in_blocks(const fs::path& wav, size_t block) {
  BRELVO_TRY(auto reader, wav::Mono16kReader::open(wav));
  return run_firered_vad_blocks(
      reader.size(), [&](std::span<float> out) { return reader.read(out); }, nullptr, block);
}

// Bursts and silences of 12 to 51 frames over 200 s (three of the
// detector's own chunks): read in blocks cut on a frame boundary, inside
// speech and inside silence, the detection gives the spans of the one pass
// over the whole file to the bit, as does the index run's entry.
TEST(VoiceActivity, BlockPassGivesTheSpansOfTheWholePass) {
  testkit::TempDir dir;
  testkit::ScopedEnv model("ZEBONE_FIRERED_VAD_MODEL_PATH", worker_test::models().vad.c_str());
  const uint64_t total = 200 * 16000;
  std::vector<bool> sound_frames;
  uint32_t x = 99;
  bool on = false;
  while (sound_frames.size() * 160 < total) {
    x = x * 1103515245u + 12345u;
    sound_frames.insert(sound_frames.end(), 12 + (x >> 16) % 40, on);
    on = !on;
  }
  const fs::path wav = dir / "bursts.wav";
  ASSERT_TRUE(write_long_wav(wav, total, [&](uint64_t i) { return static_cast<bool>(sound_frames[i / 160]); }));

  auto samples = get_vads::load_audio_as_mono_16k_f32(wav);
  ASSERT_TRUE(samples) << samples.error();
  auto whole = run_firered_vad(*samples);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_GT(whole->size(), 100u);

  auto inside_a_span = [&](double t) {
    return std::any_of(whole->begin(), whole->end(), [&](const auto& s) { return s.start < t && t < s.end; });
  };
  bool edge_in_speech = false, edge_in_silence = false;
  for (size_t block : {size_t{160 * 3000}, size_t{160 * 3000 + 37}, size_t{100003}, size_t{1234567}}) {
    for (uint64_t at = block; at < total; at += block) {
      (inside_a_span(static_cast<double>(at) / 16000.0) ? edge_in_speech : edge_in_silence) = true;
    }
    auto blocks = spans_in_blocks(wav, block);
    ASSERT_TRUE(blocks) << blocks.error();
    ASSERT_EQ(blocks->size(), whole->size()) << block;
    for (size_t i = 0; i < whole->size(); ++i) {
      ASSERT_EQ((*blocks)[i].start, (*whole)[i].start) << "block " << block << " span " << i;
      ASSERT_EQ((*blocks)[i].end, (*whole)[i].end) << "block " << block << " span " << i;
    }
  }
  EXPECT_TRUE(edge_in_speech);
  EXPECT_TRUE(edge_in_silence);

  auto entry = get_vads::detect_vad_segments_from_wav(wav);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->size(), whole->size());
  for (size_t i = 0; i < std::min(entry->size(), whole->size()); ++i) {
    EXPECT_EQ((*entry)[i].start, (*whole)[i].start) << i;
    EXPECT_EQ((*entry)[i].end, (*whole)[i].end) << i;
  }
}

// The growth of this process's peak resident memory over what it holds now
// while `body` runs, in MiB (at most 255, for an exit code), from a child's
// body; 255 too when the peak cannot be read or set back.
int peak_growth_mib(const std::function<bool()>& body) {
  auto field_kib = [](const char* key) -> std::int64_t {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
  };
  // "5" sets the peak back to what is resident now.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) return 255;
  const std::int64_t before = field_kib("VmRSS:");
  if (before < 0 || !body()) return 255;
  const std::int64_t peak = field_kib("VmHWM:");
  if (peak < 0) return 255;
  return static_cast<int>(std::clamp<std::int64_t>((peak - before) / 1024, 0, 254));
}

// An hour of audio (230 MB as floats) with a 1 s burst each minute: the
// whole read raises the peak resident memory by all of it, while the
// detection in blocks finds every burst in a few blocks' worth.
TEST(VoiceActivity, BlockPassMemoryStaysBoundedOnALongFile) {
  testkit::TempDir dir;
  testkit::ScopedEnv model("ZEBONE_FIRERED_VAD_MODEL_PATH", worker_test::models().vad.c_str());
  const uint64_t total = uint64_t{3600} * 16000;
  const fs::path wav = dir / "hour.wav";
  ASSERT_TRUE(write_long_wav(wav, total, [](uint64_t i) { return i % (60 * 16000) >= 30 * 16000 &&
                                                                  i % (60 * 16000) < 31 * 16000; }));
  const auto whole = orvikasr_testkit::run_in_child(dir / "whole.err", [&] {
    return peak_growth_mib([&] { return get_vads::load_audio_as_mono_16k_f32(wav).ok(); });
  });
  ASSERT_TRUE(whole.exited) << whole.signal;
  EXPECT_GE(whole.code, 200) << "the whole read holds every sample";
  // The detection's model and BLAS's work memory come with its first call:
  // a short file first, so the figure is what the long one adds.
  const fs::path warm = dir / "warm.wav";
  ASSERT_TRUE(write_long_wav(warm, uint64_t{5} * 16000, [](uint64_t i) { return i >= 16000 && i < 2 * 16000; }));
  const auto blocks = orvikasr_testkit::run_in_child(dir / "blocks.err", [&] {
    if (!get_vads::detect_vad_segments_from_wav(warm)) return 254;
    return peak_growth_mib([&] {
      auto spans = get_vads::detect_vad_segments_from_wav(wav);
      if (!spans || spans->size() != 60) return false;
      for (size_t i = 0; i < spans->size(); ++i) {
        if (std::fabs((*spans)[i].start - (60.0 * static_cast<double>(i) + 30.0)) > 0.05) return false;
      }
      return true;
    });
  });
  ASSERT_TRUE(blocks.exited) << blocks.signal;
  // Some 55 MiB: a block of samples read, the same pushed, one chunk of
  // the detector with its context and its network's rows.
  EXPECT_LT(blocks.code, 128) << "MiB above the short file's (255: the spans were wrong)" << blocks.err.substr(0, 2000);
}

// A video whose sound starts half a second after its picture: the audio the
// speaker, analysis and transcription runs decode keeps that half second as
// silence, so the times read from it are the times of the picture.
TEST(DecodedAudio, ASoundThatStartsAfterThePictureKeepsItsLead) {
  const fs::path video = testkit::shared_media(testkit::late_sound_video_args(3.0, 0.5), ".mp4");
  ASSERT_FALSE(video.empty());
  std::optional<files::TempDir> temp;
  auto decoded = decoded_wav(video, kSpeakerAudioPrefix, temp);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  auto normalised = local_transcribe::normalize_audio_cli(video);
  ASSERT_TRUE(normalised.ok()) << normalised.error();
  for (const fs::path& wav : {*decoded, normalised->wav}) {
    SCOPED_TRACE(wav.string());
    auto samples = wav::read_wav_mono_16k_f32(wav);
    ASSERT_TRUE(samples.ok()) << samples.error();
    EXPECT_NEAR(static_cast<double>(samples->size()) / 16000.0, 3.0, 0.05);
    // The encoder's first frame may start a few milliseconds early.
    EXPECT_NEAR(testkit::leading_silence_seconds(*samples), 0.5, 0.05);
  }
}

TEST(ModelLookup, CandidatesInOrderAndTriedPaths) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root" / "sub");
  testkit::write_file(dir / "root" / "sub" / "m.gguf", "x");
  testkit::ScopedEnv env("MY_MODEL_PATH", dir.path().c_str());  // a folder: not a file candidate
  ModelPathRequest r{"sub", "m.gguf", "[test]", "not found", {"MY_MODEL_PATH"}, {dir / "root"}, false};
  EXPECT_EQ(*find_model_path(r), dir / "root" / "sub" / "m.gguf");
  r.want_directory = true;  // now the variable's folder is a candidate, and the first
  EXPECT_EQ(*find_model_path(r), dir.path());
  r.env_vars.clear();
  EXPECT_EQ(*find_model_path(r), dir / "root" / "sub");
  r.subdirectory = "none";
  EXPECT_EQ(find_model_path(r).error(), "not found");
  EXPECT_EQ(join_model_candidate_path("/r", "", "f", false), fs::path("/r/f"));
}

TEST(LocalTranscribe, CandidatesRootsAndNestedModels) {
  EXPECT_EQ(local_transcribe::build_model_filename_candidates("  Qwen3-ASR-0.6B "),
            (std::vector<std::string>{"Qwen3-ASR-0.6B", "Qwen3-ASR-0.6B.gguf", "ggml-qwen3-asr-0.6b-q8_0.bin",
                                      "qwen3-asr-0.6b-q8_0.gguf", "qwen3-asr-0.6b.gguf"}));
  EXPECT_EQ(local_transcribe::build_model_filename_candidates("Qwen3-ASR-1.7B"),
            (std::vector<std::string>{"Qwen3-ASR-1.7B.gguf"}));
  testkit::TempDir a, b;
  testkit::ScopedEnv e1("BRELVO_MODEL_DIR", b.path().c_str());
  testkit::ScopedEnv e2("ZEBONE_MODEL_DIR", a.path().c_str());
  auto roots = local_transcribe::model_search_roots(nullptr);
  std::vector<fs::path> expected = {a.path(), b.path()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(roots, expected);
  testkit::write_file(b / "Qwen3-ASR-0.6B" / "qwen3-asr-0.6b.gguf", "x");
  EXPECT_EQ(*local_transcribe::find_model_path(nullptr, "Qwen3-ASR-0.6B"),
            b / "Qwen3-ASR-0.6B" / "qwen3-asr-0.6b.gguf");
  EXPECT_EQ(local_transcribe::find_model_path(nullptr, "other").error(),
            "Download or add the transcription model first: other");
  testkit::ScopedEnv same("ZEBONE_MODEL_DIR", b.path().c_str());
  EXPECT_EQ(local_transcribe::model_search_roots(nullptr).size(), 1u);
}

TEST(LocalTranscribe, NormalisedAudioLivesInAPrivateFolder) {
  testkit::TempDir dir, tmp;
  testkit::ScopedEnv env("TMPDIR", tmp.path().c_str());
  ASSERT_TRUE(worker_test::write_wav(dir / "in.wav", std::vector<float>(48000, 0.2f)));
  {
    auto first = local_transcribe::normalize_audio_cli(dir / "in.wav");
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = local_transcribe::normalize_audio_cli(dir / "in.wav");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first->wav, second->wav);
    EXPECT_EQ(first->wav.filename(), second->wav.filename());
    struct stat st {};
    ASSERT_EQ(::stat(first->folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(load_audio_as_mono_16k_f32(first->wav)->size(), 48000u);
  }
  EXPECT_TRUE(worker_test::folder_entries(tmp.path()).empty());
  testkit::write_file(dir / "not-audio.wav", "nothing");
  auto bad = local_transcribe::normalize_audio_cli(dir / "not-audio.wav");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("The audio of " + (dir / "not-audio.wav").string() + " could not be read: ", 0), 0u)
      << bad.error();
  EXPECT_EQ(bad.error().find('\n'), std::string::npos) << bad.error();
  EXPECT_TRUE(worker_test::folder_entries(tmp.path()).empty());
}

// A test binary has no "fsts" beside it: without the grammars the worker
// keeps the transcript as recognised.
TEST(WorkerNumbers, MissingGrammarsKeepTheTranscript) {
  testkit::ScopedEnv none("WETEXT_FSTS_DIR", "/nonexistent/fsts");
  transcript::Segment s;
  s.text = "一千二百";
  s.start = 0.0;
  s.end = 1.0;
  auto kept = default_worker_services().normalize_numbers({s}, "zh");
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].text, "一千二百");
}

}  // namespace
}  // namespace brelvo::worker
