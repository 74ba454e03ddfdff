/*
 * Runs one transcription worker: it reads a request from standard input, recognises the audio and
 * writes progress, log and result events. `run_worker_main` parses the request,
 * `transcribe_in_worker` checks the audio and resolves the model, and `transcribe_with_vad_blocks`
 * cuts the audio into blocks and recognises them in waves of threads. The model session is then
 * released before the texts go through CTC alignment, sentence splitting, number normalisation and
 * clean-up. One model family takes a shorter path that recognises each VAD span directly and skips
 * the alignment. Failures travel as `Result` values up to the entry point, which turns them into a
 * result event and an exit code.
 */
#include "core/worker/transcribe.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/media_probe/media_probe.hpp"
#include "core/model_files/model_probe.hpp"
#include "core/text/numbers/number_normalisation.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/run_folder.hpp"
#include "core/worker/segment_hygiene.hpp"
#include "core/worker/sentence_split.hpp"
#include "core/worker/vad_blocks.hpp"

namespace brelvo::worker {
namespace fs = std::filesystem;
using transcript::Segment;
using transcript::Transcript;
using transcript::VadSegment;

namespace {

void worker_diag(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

void info(const std::string& message) { emit_log(nullptr, "info", message); }

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Counts decoded characters rather than bytes, so a Chinese character in UTF-8 counts as one and
// not three.
size_t char_count(std::string_view s) { return text::decode(s).size(); }

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What one block's recognition yields. An empty `text` is not an error: the two flags tell the
// collector which attempts were made, so that it can log them. `start` is the block file's start
// and serves later as the offset for alignment.
struct BlockResult {
  std::string text;
  fs::path file;
  std::vector<VadSegment> spans;
  double start = 0.0;
  double end = 0.0;
  size_t fallback_recognitions = 0;
  bool fallback_ran = false;
  bool retried = false;
};

// Input for one block. `file_start` comes from the splitter together with the file, while
// `block_start` and `block_end` come from merging the spans again; the fallback uses the latter
// two.
struct BlockTask {
  fs::path file;
  std::vector<VadSegment> spans;
  double block_start = 0.0;
  double block_end = 0.0;
  double file_start = 0.0;
};

// Makes up to three attempts: the whole block, the same samples again, then the block split along
// its VAD spans. Only blank text leads to the next attempt; an engine error returns at once.
// Blankness is judged after normalisation, so raw text that normalises to nothing also triggers a
// retry. If all three stay blank the function still succeeds, with empty text.
Result<BlockResult> recognize_block(const BlockTask& task, RecognitionSession& session, const VadBlocksRun& run) {
  auto samples = load_audio_as_mono_16k_f32(task.file);
  if (!samples) return err(fmt::format("读取切段音频样本失败：{}", samples.error()));
  BlockResult r;
  r.file = task.file;
  r.spans = task.spans;
  r.start = task.file_start;
  r.end = task.block_end;
  BRELVO_TRY(std::string raw, session.transcribe_text(*samples, run.language));
  r.text = normalize_orvikasr_block_text(raw, run.backend, run.language, run.hotwords);
  if (blank(r.text)) {
    BRELVO_TRY(std::string again, session.transcribe_text(*samples, run.language));
    r.text = normalize_orvikasr_block_text(again, run.backend, run.language, run.hotwords);
    r.retried = true;
  }
  if (blank(r.text)) {
    BRELVO_TRY(auto fb,
               transcribe_empty_vad_block_with_split_fallback(session, *samples, task.spans, run.language, run.backend,
                                                              task.block_start, task.block_end, run.hotwords));
    r.text = std::move(fb.text);
    r.fallback_recognitions = fb.recognitions;
    r.fallback_ran = true;
  }
  return r;
}

// Runs `work(i)` for i in [0, count) in waves of `lanes`, each on a thread
// of its own, and hands the outcomes to `on_done` in order; a task that throws
// ends with `failure_template` filled with what it threw. `on_done`
// returning false stops after the current wave.
template <class T, class Work, class Done>
void run_in_waves(size_t count, size_t lanes, std::string_view failure_template, Work work, Done on_done) {
  // `lanes` must be at least 1, or the loop would not advance. With a count of 5 and 2 lanes the
  // waves are 0-1, 2-3 and 4, and a wave starts only after the one before it has been joined and
  // reported.
  for (size_t first = 0; first < count; first += lanes) {
    const size_t last = std::min(count, first + lanes);
    // Sized before any thread starts, so the slots don't move and each thread writes only its own.
    std::vector<std::optional<Result<T>>> outcomes(last - first);
    std::vector<std::thread> threads;
    for (size_t i = first; i < last; ++i) {
      threads.emplace_back([&, i] {
        // An exception leaving a thread's function would end the process, so it is turned into
        // that task's error here.
        try {
          outcomes[i - first].emplace(work(i));
        } catch (const std::exception& e) {
          outcomes[i - first].emplace(err(fmt::format(fmt::runtime(failure_template), e.what())));
        }
      });
    }
    bool go_on = true;
    for (size_t i = first; i < last; ++i) {
      threads[i - first].join();
      // `on_done` stands left of `&&` so that it still runs for the rest of the wave after one
      // call has returned false. It runs on the calling thread, one outcome at a time, and needs
      // no lock for what it changes.
      go_on = on_done(i, std::move(*outcomes[i - first])) && go_on;
    }
    if (!go_on) return;
  }
}

// Numbers are rewritten first, so the sanitising step works on the final text.
Result<std::vector<Segment>> finish_segments(std::vector<Segment> segments, const VadBlocksRun& run,
                                             const WorkerServices& services) {
  BRELVO_TRY(segments, services.normalize_numbers(std::move(segments), run.language));
  sanitize_transcript_segments(segments);
  return segments;
}

Transcript assemble(std::vector<Segment> segments, const VadBlocksRun& run, const std::vector<VadSegment>& spans,
                    size_t chars) {
  info("ZEB-ASR 转录完成");
  info(fmt::format("转录耗时: {:.2f}s", seconds_since(run.started)));
  info(fmt::format("转录字符数: {}", chars));
  debug_print_segments("所有片段", segments);
  Transcript t;
  t.segments = std::move(segments);
  t.vad_segments = spans;
  t.last_updated = rfc3339_utc_now();
  // The cast drops the fraction, so 12.9 seconds are stored as 12.
  t.processing_time_sec = static_cast<std::uint64_t>(seconds_since(run.started));
  return t;
}

// Aligns each block's text with its audio file in waves, then reshapes the sorted segments:
// sentence ends, Japanese line splits, cuts from the aligner, and finally numbers and clean-up.
// `results` must not be empty, since the progress figure divides by its size; the caller returns
// earlier when no text was found. `joined` is used only when the alignment leaves nothing.
Result<Transcript> align_and_assemble(std::vector<BlockResult> results, const std::string& joined, size_t chars,
                                      const std::vector<VadSegment>& spans, double duration, const BlockFiles& files,
                                      const VadBlocksRun& run, const WorkerServices& services) {
  info("执行分段 CTC 对齐...");
  const size_t lanes = static_cast<size_t>(calculate_wav2vec2_parallel_count(results.size(), duration));
  std::vector<Segment> kept;
  std::optional<std::string> failure;
  size_t m = 0;
  const BlockAligner& aligner = services.aligner;
  for (size_t first = 0; first < results.size() && !failure; first += lanes) {
    const size_t last = std::min(results.size(), first + lanes);
    std::vector<std::optional<Result<Segment>>> outcomes(last - first);
    std::vector<std::optional<std::thread>> threads(last - first);
    for (size_t i = first; i < last; ++i) {
      BlockAlignmentJob job;
      job.text = results[i].text;
      job.block_file = results[i].file;
      job.model = run.alignment_model;
      job.index = i;
      job.use_gpu = run.use_gpu;
      job.spans = results[i].spans;
      job.offset = results[i].start;
      // Taken from a vector that is not resized after this, so the reference stays valid until the
      // thread is joined.
      auto& slot = outcomes[i - first];
      auto t = start_named_thread(fmt::format("zebone-ctc-align-{}", i), [&slot, job = std::move(job), &aligner] {
        try {
          slot.emplace(align_block_with_ctc(job, aligner));
        } catch (const std::exception& e) {
          slot.emplace(err(fmt::format("分段 CTC 任务执行失败：{}", e.what())));
        }
      });
      // A thread that could not be started leaves its error in the slot and no entry in `threads`,
      // so the loop below handles it like a failed alignment.
      if (!t) {
        slot.emplace(std::move(t).take_error());
      } else {
        threads[i - first].emplace(std::move(*t));
      }
    }
    for (size_t i = first; i < last; ++i) {
      // Joined even after a failure, because the running threads still refer to `outcomes` and
      // `aligner`, and destroying a joinable thread ends the process. Only the first error in
      // block order is kept.
      if (threads[i - first]) threads[i - first]->join();
      if (failure) continue;
      auto& outcome = *outcomes[i - first];
      if (!outcome) {
        failure = outcome.error();
        continue;
      }
      Segment seg = std::move(*outcome);
      extend_ctc_word_tails_to_vad_ends(seg, results[i].spans);
      if (!blank(seg.text)) kept.push_back(std::move(seg));
      // Covers 70 to 95 percent. With four blocks the values are 76, 82, 88 and 95, as the integer
      // division rounds down.
      const int q = std::min<int>(95, static_cast<int>((m * 25 + 25) / results.size()) + 70);
      ++m;
      std::fprintf(stderr, "====转录中 %d%%====\n", q);
      emit_progress(nullptr, q);
    }
  }
  if (failure) {
    cleanup_temp_audio_segments(files, run.audio);
    return err(*failure);
  }
  // The alignment jobs are handed the block files by path, so these are removed only once every
  // thread has been joined.
  cleanup_temp_audio_segments(files, run.audio);
  std::stable_sort(kept.begin(), kept.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  info(fmt::format("CTC 对齐后结果：\n{}", format_segment_summaries_with_timestamps(kept)));
  // If no aligned segment has any text, the recognised text is kept as one segment over the whole
  // audio instead of being lost.
  if (kept.empty()) {
    Segment whole;
    whole.text = joined;
    whole.start = 0.0;
    whole.end = duration;
    kept.push_back(std::move(whole));
  }
  // Goes before the sentence split, which places its cuts by the words' times.
  ensure_ctc_word_timestamps(kept);
  const size_t before = kept.size();
  kept = split_segments_at_sentence_ends(kept);
  if (kept.size() != before) info(fmt::format("CTC 句末标点拆分完成，段落数: {} -> {}", before, kept.size()));
  emit_progress(nullptr, 95);
  if (is_japanese_language(run.language)) {
    info(fmt::format("按顿号重切日语字幕，原始段落数: {}", kept.size()));
    const size_t n = kept.size();
    kept = split_japanese_segments_by_vad_boundaries(std::move(kept), spans, run.language);
    info(fmt::format("日语顿号拆行完成，段落数: {} -> {}", n, kept.size()));
    debug_print_segments("[日语顿号拆行后片段]", kept);
  }
  // Every segment goes through the aligner's own splitting, whatever the language. The comparison
  // below decides only what is logged; `cut` is used either way.
  std::vector<Segment> cut;
  for (const auto& s : kept) {
    auto parts = aligner.resegment(s, run.language);
    cut.insert(cut.end(), parts.begin(), parts.end());
  }
  if (cut.size() != kept.size()) {
    info(fmt::format("CTC 词间气口长句拆分完成，段落数: {} -> {}", kept.size(), cut.size()));
    info(fmt::format("CTC 词间气口长句拆分后结果：\n{}", format_segment_summaries_with_timestamps(cut)));
    debug_print_segments("[CTC 词间气口长句拆分后片段]", cut);
  }
  BRELVO_TRY(auto finished, finish_segments(std::move(cut), run, services));
  return assemble(std::move(finished), run, spans, chars);
}

// Recognises each VAD span from the original audio and keeps the segments that recognition
// returns, without CTC alignment. The block files made earlier are not read here, only cleaned up.
// `joined` serves just for the character count.
Result<Transcript> single_span_path(RecognitionSession& session, const std::vector<VadSegment>& spans,
                                    const BlockFiles& files, const VadBlocksRun& run, const WorkerServices& services) {
  info("parakeet-tdt-0.6b-ja 使用单 VAD 逐段转录");
  auto samples = load_audio_as_mono_16k_f32(run.audio);
  if (!samples) return err(fmt::format("读取原始音频样本失败，无法执行单 VAD 转录：{}", samples.error()));
  BRELVO_TRY(auto records, collect_single_vad_transcripts(nullptr, session, *samples, spans, run.language, true));
  std::string joined;
  std::vector<Segment> segments;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) joined += '\n';
    joined += records[i].text;
    for (auto& s : records[i].segments) segments.push_back(std::move(s));
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  // The block path reports the same message and progress when it finds no text, so both paths end
  // alike for the parent.
  if (segments.empty()) {
    cleanup_temp_audio_segments(files, run.audio);
    info("无转录结果");
    emit_progress(nullptr, 95);
    return err(std::string("无转录结果"));
  }
  info(fmt::format("按顿号重切日语字幕，原始段落数: {}，VAD 段落数: {}", segments.size(), spans.size()));
  const size_t n = segments.size();
  segments = split_japanese_segments_by_vad_boundaries(std::move(segments), spans, run.language);
  info(fmt::format("日语顿号拆行完成，段落数: {} -> {}", n, segments.size()));
  BRELVO_TRY(auto finished, finish_segments(std::move(segments), run, services));
  cleanup_temp_audio_segments(files, run.audio);
  emit_progress(nullptr, 95);
  return assemble(std::move(finished), run, spans, char_count(joined));
}

}  // namespace

// Wires the worker to the shared session cache, the CTC aligner and the number grammars. The
// grammar folder is looked up only when `classify_language` recognises the language; for others
// the segments go straight to the normaliser.
WorkerServices default_worker_services() {
  WorkerServices s;
  s.sessions = engine_sessions();
  s.aligner = ctc_alignment();
  s.normalize_numbers = [](std::vector<Segment> segments, std::string_view language) -> Result<std::vector<Segment>> {
    // Without the grammar files a transcript is kept as recognised rather
    // than lost; a failure of the grammars themselves still ends the run.
    if (numbers::classify_language(language)) {
      auto dir = numbers::find_fst_dir(numbers::process_fst_dir(), numbers::current_fst_search_places());
      if (!dir) {
        emit_log(nullptr, "warn", fmt::format("跳过数字标准化：{}", dir.error()));
        return segments;
      }
    }
    return numbers::normalize_numbers(std::move(segments), language);
  };
  return s;
}

// Carries a run from the audio file to the finished transcript. The alignment model and the
// duration are settled before any recognition, so a failure in either costs no transcription time.
// The run folder is a local object and outlives every step that uses the block files.
Result<Transcript> transcribe_with_vad_blocks(const VadBlocksRun& run_in, const WorkerServices& services) {
  // Copied because the alignment model may be filled in below while the caller's run stays
  // unchanged.
  VadBlocksRun run = run_in;
  if (run.alignment_model && !blank(run.alignment_model->string())) {
    worker_diag(fmt::format("[zebASR][model-debug] native using worker alignment model path: {}",
                     run.alignment_model->string()));
  } else {
    BRELVO_TRY(run.alignment_model, resolve_alignment_model_kind(nullptr, run.language));
  }
  BRELVO_TRY(const double duration, get_audio_duration(run.audio));
  worker_diag(fmt::format("音频时长：{:.2f}s", duration));
  worker_diag(fmt::format("后端：{}", run.backend));
  info(fmt::format("后端: {}", run.backend));
  if (run.backend == "parakeet" && is_japanese_language(run.language)) {
    info("parakeet 日语已关闭原生时间戳输出，改用日语对齐模型做 CTC 对齐");
  }
  info("使用 VAD 检测语音段落...");
  info(fmt::format("加速: {}", run.use_gpu ? "GPU" : "CPU"));

  // The block files live in a folder of this run alone, removed however the
  // run ends.
  BRELVO_TRY(RunFolder folder, RunFolder::create());
  BRELVO_TRY(auto split,
             split_audio_by_vad_for_alignment(nullptr, run.audio, run.request_spans, kMaxBlockSeconds, folder.path()));
  auto& [files, spans] = split;
  if (files.empty()) return err(std::string("没有识别出语音片段"));
  emit_progress(nullptr, 20);
  worker_diag("====转录中 20%====");
  info(fmt::format("VAD 检测到 {} 个语音段落，按 {:.0f} 秒合并为 {} 个转录块", spans.size(), kMaxBlockSeconds,
                   files.size()));
  const size_t lanes = static_cast<size_t>(calculate_orvikasr_parallel_count(files.size(), run.backend, duration));
  info(fmt::format("并行转录数: {}", lanes));
  info(fmt::format("复用模型 session: {}", run.model.string()));
  BRELVO_TRY(std::shared_ptr<RecognitionSession> session, services.sessions.get(run.model, run.backend, run.use_gpu));
  // Called even with no hotwords, so the session gets this run's list before its first block.
  BRELVO_CHECK(configure_orvikasr_hotwords(*session, run.hotwords));
  if (!run.hotwords.empty()) info(fmt::format("zebASR 原生热词: {} 个", run.hotwords.size()));

  // Either the requested name or the resolved path may identify the model. This path returns
  // without clearing the session; `transcribe_in_worker` does that afterwards.
  if (is_parakeet_tdt_0_6b_ja_model(run.model_name) || is_parakeet_tdt_0_6b_ja_model(run.model.string())) {
    return single_span_path(*session, spans, files, run, services);
  }

  // Blocks are matched to files by index, so this merge must use the same length limit as the
  // split above. A file without a matching block falls back to its own start for both bounds.
  const auto blocks = merge_vad_segments_for_alignment(spans, kMaxBlockSeconds);
  std::vector<BlockTask> tasks;
  for (size_t j = 0; j < files.size(); ++j) {
    BlockTask t;
    t.file = files[j].first;
    t.file_start = files[j].second;
    t.block_start = j < blocks.size() ? blocks[j].start : files[j].second;
    t.block_end = j < blocks.size() ? blocks[j].end : files[j].second;
    t.spans = member_spans(spans, t.block_start, t.block_end);
    tasks.push_back(std::move(t));
  }
  std::vector<BlockResult> kept;
  std::optional<std::string> failure;
  size_t done = 0;
  run_in_waves<BlockResult>(
      tasks.size(), lanes, "zebASR 分段任务执行失败：{}",
      [&](size_t i) { return recognize_block(tasks[i], *session, run); },
      [&](size_t, Result<BlockResult> outcome) {
        ++done;
        // Covers 20 to 70 percent: three blocks give 36, 53 and 70.
        const int p = static_cast<int>(done * 50 / tasks.size()) + 20;
        if (!outcome) {
          emit_progress(nullptr, p);
          // Outcomes arrive in block order, so this keeps the earliest failure. Returning false
          // lets the current wave finish and prevents the next one.
          if (!failure) failure = outcome.error();
          return false;
        }
        std::fprintf(stderr, "====转录中 %d%%====\n", p);
        emit_progress(nullptr, p);
        BlockResult r = std::move(*outcome);
        const bool has_text = !blank(r.text);
        if (r.retried && !r.fallback_ran && has_text) {
          info(fmt::format("第 {} 个 VAD 合并转录块首次返回空文本，重试后已恢复", done));
        }
        if (r.fallback_ran && has_text) {
          info(fmt::format("VAD 合并转录块 [{:.3f}-{:.3f}] 整块为空，按 VAD 边界拆分补录后已恢复（{} 次子块转录）",
                           r.start, r.end, r.fallback_recognitions));
        }
        if (has_text) {
          if (!failure) kept.push_back(std::move(r));
        } else {
          if (r.fallback_ran) {
            emit_log(nullptr, "warn",
                     fmt::format("VAD 合并转录块 [{:.3f}-{:.3f}] 拆分补录 {} 次后仍为空", r.start, r.end,
                                 r.fallback_recognitions));
          }
          worker_diag(fmt::format("[zebASR] 分段未提取到文本，已跳过: {}", r.file.string()));
        }
        return true;
      });
  if (failure) {
    cleanup_temp_audio_segments(files, run.audio);
    return err(*failure);
  }
  // Both this and the reset below are needed: the cache and the local pointer each hold a
  // reference, and the session closes only when the last is gone. That gives up the recognition
  // model before alignment begins.
  services.sessions.clear(run.model, run.backend, run.use_gpu);
  session.reset();
  info("已释放转录模型 session，准备执行 CTC 对齐");
  std::stable_sort(kept.begin(), kept.end(),
                   [](const BlockResult& a, const BlockResult& b) { return a.start < b.start; });
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i].text;
  }
  // Blocks with blank text were not kept, so an empty string here means that no block produced
  // text.
  if (joined.empty()) {
    cleanup_temp_audio_segments(files, run.audio);
    info("无转录结果");
    emit_progress(nullptr, 95);
    return err(std::string("无转录结果"));
  }
  info(fmt::format("VAD 合并块转录结果:\n{}", joined));
  emit_progress(nullptr, 70);
  return align_and_assemble(std::move(kept), joined, char_count(joined), spans, duration, files, run, services);
}

// Checks the request in order of cost and fills in the run, then hands over. The clock starts
// before the model lookup, so the reported processing time includes it.
Result<Transcript> transcribe_in_worker(const OrvikAsrWorkerRequest& request, const WorkerServices& services) {
  BRELVO_CHECK(write_worker_event(progress_event_json(5)));
  BRELVO_CHECK(write_worker_event(log_event_json(
      "info", fmt::format("ZEB-ASR worker 启动，backend={}, model={}", request.backend, request.model_path))));
  VadBlocksRun run;
  run.started = std::chrono::steady_clock::now();
  run.model_name = blank(request.model_path) ? std::string(kDefaultWorkerModel) : request.model_path;
  run.hotwords = normalize_orvikasr_hotwords(request.hotwords);
  info(fmt::format("开始转录，模型：{}", run.model_name));
  emit_progress(nullptr, 10);
  worker_diag("====开始执行转录 10%====");
  std::error_code ec;
  const auto audio_status = fs::symlink_status(request.audio_path, ec);
  if (ec || request.audio_path.empty() || audio_status.type() == fs::file_type::not_found)
    return err(fmt::format("音频文件不存在：{}", request.audio_path));
  fs::path resolved;
  // A name that is itself an existing file is used as it stands; any other goes through the model
  // lookup.
  if (fs::is_regular_file(run.model_name, ec)) {
    resolved = run.model_name;
  } else {
    BRELVO_TRY(resolved, find_orvikasr_model_path_for_app(nullptr, run.model_name));
  }
  worker_diag(fmt::format("[zebASR][model-debug] native resolved model '{}' to '{}'", run.model_name, resolved.string()));
  const auto model_status = fs::status(resolved, ec);
  if (ec || model_status.type() == fs::file_type::not_found) return err(std::string("请先下载转录模型"));
  if ((is_parakeet_tdt_0_6b_ja_model(run.model_name) || is_parakeet_tdt_0_6b_ja_model(resolved.string())) &&
      !is_japanese_language(request.language)) {
    return err(std::string("该模型只支持日语"));
  }
  // Inferred from the resolved file, not taken from `request.backend`, which appears only in the
  // start message.
  run.backend = infer_orvikasr_backend_for_file(resolved);
  run.audio = request.audio_path;
  run.language = request.language;
  run.use_gpu = request.use_gpu;
  run.request_spans = request.vad_segments;
  run.model = resolved;
  if (request.alignment_model_path && !blank(*request.alignment_model_path)) {
    run.alignment_model = fs::path(*request.alignment_model_path);
  }
  auto outcome = transcribe_with_vad_blocks(run, services);
  // Runs on success and failure alike. After the block path the entry is usually gone already and
  // the engine cache's erase does nothing; after the single-span path or an early error this is
  // what drops it.
  services.sessions.clear(run.model, run.backend, run.use_gpu);
  if (services.aligner.release) services.aligner.release();
  if (!outcome) return outcome;
  BRELVO_CHECK(write_worker_event(progress_event_json(95)));
  return outcome;
}

// Returns 0 on success, 1 when the work failed or the parent has gone, and 2 when the request
// can't be parsed.
int run_worker_main(const WorkerServices& services) {
  claim_event_stream();
  install_termination_cleanup();
  // The worker ends with the thread that started it (which waits for it for
  // the whole run): SIGTERM, caught above, so the run folder goes too.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;  // the parent ended before that
  remove_stale_run_folders(temp_root());
  std::string input;
  char buf[65536];
  for (;;) {
    // Reads until end of file, so the request counts as complete only when the parent closes its
    // end. A read interrupted by a signal is repeated; any other read error ends the input like
    // end of file.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  // A media file's inspection for a parent that bounds it in time and
  // memory (media_probe/media_probe.hpp).
  if (auto answer = media_probe::answer_probe_request(input)) {
    (void)write_worker_event(*answer);
    return 0;
  }
  // The check of a model file the user adds (model_files/model_probe.hpp):
  // the file opened as the features would open it, nothing transcribed.
  if (auto probe_request = model_files::probe_request_of(input)) {
    auto probe = model_files::probe_model_file_here(probe_request->path, probe_request->name);
    (void)write_worker_event(model_files::probe_event_json(probe));
    return probe ? 0 : 1;
  }
  // Reached only when the input was neither kind of probe request, as both of those are tried
  // first and return.
  auto request = json::read_record<OrvikAsrWorkerRequest>(input);
  if (!request) {
    const std::string message = fmt::format("解析 ZEB-ASR worker 请求失败：{}", request.error());
    (void)write_worker_event(result_event_json(err(message)));
    worker_diag(message);
    return 2;
  }
  set_worker_jsonl_mode(true);
  // Starts as an error because a `Result` needs a value; both the call and the handler below
  // replace it. Catching here means that a standard exception still reaches the parent as a result
  // event.
  Result<Transcript> outcome = err(std::string());
  try {
    outcome = transcribe_in_worker(*request, services);
  } catch (const std::exception& e) {
    outcome = err(fmt::format("zebASR 转录异常：{}", e.what()));
  }
  (void)write_worker_event(result_event_json(outcome));
  return outcome ? 0 : 1;
}

}  // namespace brelvo::worker
