// The transcription worker's wire protocol: the one request it reads on
// standard input and the events it writes on standard output, one compact
// JSON object per line ({"type":"progress"|"log"|"result", ...}).
//
// Inside the worker (`set_worker_jsonl_mode(true)`, done by the worker main
// before any work) `emit_progress` and `emit_log` write event lines; with an
// application context they raise the front-end events
// "transcription-progress" and "transcription-log" instead; otherwise
// progress does nothing and a log line only goes to standard error.
//
// Every event line is written whole under one lock and flushed, so lines
// from several threads never interleave. The event stream is a descriptor
// of its own (`claim_event_stream`), and the worker main points standard
// output at standard error for everything else, so a stray print of any
// library can never break the line protocol.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::worker {

struct OrvikAsrWorkerRequest {
  std::string audio_path;
  std::string model_path;
  std::optional<std::string> alignment_model_path;
  std::string backend;
  std::string language;
  bool use_gpu = false;
  std::vector<std::string> hotwords;
  std::optional<std::vector<transcript::VadSegment>> vad_segments;
};
BRELVO_JSON_RECORD(OrvikAsrWorkerRequest, json::field<&Self::audio_path>("audio_path"),
                   json::field<&Self::model_path>("model_path"),
                   json::field<&Self::alignment_model_path>("alignment_model_path"),
                   json::field<&Self::backend>("backend"), json::field<&Self::language>("language"),
                   json::field<&Self::use_gpu>("use_gpu"), json::field<&Self::hotwords>("hotwords"),
                   json::field<&Self::vad_segments>("vad_segments"));

// The compact line texts (without the line feed) of the three events.
std::string progress_event_json(int value);
std::string log_event_json(std::string_view level, std::string_view message);
std::string result_event_json(const Result<transcript::Transcript>& outcome);

// Makes the event stream a private duplicate of the current standard output
// and points descriptor 1 at standard error. Idempotent.
void claim_event_stream();

// Writes one event line; "写入 worker 输出失败：{}" when the write fails.
Status write_worker_event(std::string_view event_json);

void set_worker_jsonl_mode(bool on);
bool worker_jsonl_mode();

void emit_progress(const AppContext* app, int value);
void emit_log(const AppContext* app, std::string_view level, std::string_view message);

// {"level":…,"message":…,"timestamp":<RFC 3339 UTC>}: the payload of the
// front end's log events.
std::string log_payload_json(std::string_view level, std::string_view message);

// "status=<status text>", plus ", signal=N" when a signal ended the process.
std::string format_worker_exit_status(const process::ExitStatus& status);

// The current UTC time as RFC 3339 text with a numeric zero offset and the
// fraction of the second as 3, 6 or 9 digits as needed (none when whole).
std::string rfc3339_utc_now();

}  // namespace brelvo::worker
