/*
 * Runs one online transcription from start to end: ffmpeg cuts the audio into a temporary MP3, a
 * task is opened, an upload slot is obtained, the MP3 is posted to storage, and a form naming the
 * task and the stored object asks for the transcript. Each step needs what the previous ones
 * returned, so the order is fixed and the first failure ends the exchange. The service's own
 * endpoints go through service_call, which attaches the account token and unwraps the reply, while
 * the storage upload is sent directly. transcribe wraps the whole exchange so that credentials
 * gathered along the way are blanked from a failure's text.
 */
#include "core/remote_transcribe/client.hpp"

#include <charconv>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "core/export/ffmpeg_render.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/worker/run_folder.hpp"
#include "locales/locales.hpp"
#include "servers/service_error.hpp"
#include "servers/url.hpp"
#include "servers/web_services.hpp"

namespace brelvo::remote_transcription {
namespace {

constexpr std::string_view kModel = "qwen-audio-3.1-asr-flash-filetrans";

std::string status_code(long status) { return std::to_string(status); }

struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
};

// Each part opens with "--" and the boundary, and an empty line separates its headers from its
// value. The closing delimiter has a further "--" at the end, which tells the receiver that no
// part follows.
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n\r\n";
    body += p.value;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

servers::HttpRequest multipart_request(const std::string& url, const std::vector<Part>& parts) {
  // The same boundary must appear in the header and in the body. A fresh UUID makes it practically
  // impossible for the MP3 bytes to contain it.
  const std::string boundary = "brelvo-" + uuid::new_v4();
  servers::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = multipart_body(parts, boundary);
  return req;
}

// The bearer header, only for the service's own endpoints over an allowed
// transport.
Result<servers::HttpRequest> with_token(servers::HttpRequest req, const std::string& token) {
  // An address that cannot be parsed is refused in the same way as a disallowed transport, before
  // the token is put into the request.
  const auto url = servers::parse_url(req.url);
  if (!url || !servers::credential_transport_allowed(*url)) return err(failure("https is required: " + req.url));
  req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

Result<json::Value> service_call(servers::HttpRequest req, const std::string& token,
                                 const std::atomic<bool>* cancel) {
  req.cancel = cancel;
  auto authorised = with_token(std::move(req), token);
  if (!authorised) return err(authorised.error());
  auto response = servers::send_http(*authorised);
  // Cancellation is recognised by its marker error and gets its own text, so a stopped call does
  // not read as a failed one.
  if (!response) return err(response.error() == servers::kRequestCancelled ? cancelled_text() : failure(response.error()));
  return read_api_response(*response);
}

servers::HttpRequest json_request(const std::string& url, const json::Value& body, std::chrono::milliseconds timeout) {
  servers::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::to_string(body);
  req.timeout = timeout;
  return req;
}

}  // namespace

std::string failure(std::string_view detail) {
  return locales::message_with_args("remote_transcription.failed", {{"error", std::string(detail)}});
}

Result<TemporaryAudio> TemporaryAudio::create() {
  // Named after this process, so that the next start sweeps it when the
  // process is killed before it could remove it.
  auto dir = worker::create_owned_temp_folder(worker::kRemoteAudioPrefix);
  if (!dir) return err(failure(dir.error()));
  std::filesystem::path path = *dir / ("brelvo-remote-" + uuid::new_v4() + ".mp3");
  return TemporaryAudio(std::move(*dir), std::move(path));
}

// The payload is returned when three things hold: a 2xx status, an object body, and "success"
// being the boolean true. A 200 reply with {"success":false,"message":"busy"} therefore fails with
// "busy". A body that is not JSON fails with the parser's error, whatever the status was.
Result<json::Value> read_api_response(const servers::HttpResponse& response) {
  if (response.body_error) return err(failure(*response.body_error));
  auto body = json::parse(response.body);
  if (!body) return err(failure(body.error()));
  const json::Value& v = *body;
  const bool good = response.status >= 200 && response.status <= 299;
  if (good && v.is_object()) {
    auto success = v.find("success");
    if (success != v.end() && success->is_boolean() && success->get<bool>()) {
      auto result = v.find("result");
      if (result == v.end()) return err(failure("result"));
      return *result;
    }
  }
  if (v.is_object()) {
    // "error" wins over "message"; if it is present but not a string, the status code is reported
    // and "message" is not consulted.
    if (auto e = v.find("error"); e != v.end())
      return err(failure(e->is_string() ? e->get<std::string>() : status_code(response.status)));
    if (auto m = v.find("message"); m != v.end() && m->is_string()) return err(failure(m->get<std::string>()));
  }
  return err(failure(status_code(response.status)));
}

std::string seconds_text(double seconds) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters, so 400 leaves room for any finite value.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// call_nums counts started blocks of 180 seconds: 400 seconds gives 400 / 180 = 2.22, rounded up
// to "3", and exactly 360 gives "2". A negative duration counts as zero and gives "0".
std::vector<std::pair<std::string, std::string>> transcription_form(const remote_transcribe::RemoteTranscriptionOptions& options,
                                                                    std::string_view task_id,
                                                                    std::string_view upload_key, double duration,
                                                                    const std::vector<std::string>& hot_words) {
  json::Value words = json::Value::array();
  for (const auto& w : hot_words) words.push_back(w);
  return {
      {"mainLanguage", options.language},
      {"audio_file_format", ".mp3"},
      {"task_id", std::string(task_id)},
      {"upload_key", std::string(upload_key)},
      {"call_nums", seconds_text(std::ceil(std::max(duration, 0.0) / 180.0))},
      {"maxLineLenght", std::to_string(options.max_line_length)},
      {"model", std::string(kModel)},
      {"os", "mac"},
      {"hot_words", json::to_string(words)},
      {"forced_split", "false"},
      {"davinci_version", "20"},
  };
}

std::vector<std::string> ffmpeg_arguments(const brelvo::workspace::WorkspaceFile& media,
                                          const remote_transcribe::RemoteTranscriptionOptions& options,
                                          const std::filesystem::path& output) {
  // No banner or stream listing: a failure's standard error is ffmpeg's
  // reason alone.
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
  // Placed before "-i", the seek applies to the input, so output begins at the start time.
  if (options.start_time) {
    args.push_back("-ss");
    args.push_back(seconds_text(*options.start_time));
  }
  args.push_back("-i");
  args.push_back(media.path().string());
  // "-t" takes a length, not an end position: a range from 30 to 90 seconds passes "60", and an
  // end of 90 without a start passes "90".
  if (options.end_time) {
    args.push_back("-t");
    args.push_back(seconds_text(*options.end_time - options.start_time.value_or(0.0)));
  }
  // Video is dropped and the sound becomes mono at 16 kHz. At 64 kbit/s a minute takes about 480
  // KB, which matters because the whole MP3 is later held in memory for the upload.
  for (const char* a : {"-vn", "-af", brelvo::ffmpeg::kAudioOnMediaClock, "-ac", "1", "-ar", "16000", "-codec:a",
                        "libmp3lame", "-b:a", "64k"}) {
    args.push_back(a);
  }
  args.push_back(output.string());
  return args;
}

std::string cancelled_text() { return locales::message("remote_transcription.cancelled"); }

namespace {

// The credentials an exchange has carried so far: the account token, then
// the storage slot's token and signed address once the service gave them.
struct CarriedSecrets {
  std::vector<std::string> values;
};

// Credentials are added to secrets as they become known, through the reference, so the caller has
// them even when a later step fails.
Result<json::Value> run_exchange(const brelvo::workspace::WorkspaceFile& media, const TranscribeRequest& request,
                                 CarriedSecrets& secrets) {
  const auto progress = [&](std::uint32_t p) {
    if (request.progress) request.progress(p);
  };
  // The base address and the HTTP client are checked first, so a setup problem is reported before
  // any folder is created or ffmpeg started.
  const std::string base = servers::trim_base_address(request.base_url);
  if (base.empty()) return err(failure(servers::kApiBaseUrlKey));
  if (auto status = servers::check_http_client(); !status) return err(failure(status.error()));
  auto audio = TemporaryAudio::create();
  if (!audio) return err(audio.error());
  progress(1);

  std::vector<std::string> argv{request.ffmpeg_path.string()};
  for (auto& a : ffmpeg_arguments(media, request.options, audio->path())) argv.push_back(std::move(a));
  process::Options popts;
  popts.stdout_mode = process::Stdio::Null;
  popts.die_with_parent = true;
  auto child = process::Child::spawn(argv, popts);
  if (!child) return err(failure(child.error()));
  const auto cancelled = [&] { return request.cancel && request.cancel->load(); };
  // The flag is looked at while ffmpeg runs; a stopped call kills it.
  while (request.cancel && !child->try_wait()) {
    if (cancelled()) {
      // The wait after the kill collects the ended process before the temporary folder is removed
      // on return.
      child->kill();
      (void)child->wait();
      return err(cancelled_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without a cancel flag the loop above is skipped and this call blocks until ffmpeg ends.
  auto exit = child->wait();
  if (!exit) return err(failure(exit.error()));
  if (!exit->success()) {
    const std::string why = ffmpeg_render::failure_line(text::from_utf8_lossy(child->stderr_tail()));
    return err(failure(why.empty() ? "ffmpeg exited with a non-zero status" : why));
  }
  progress(5);

  auto bytes = files::read_file(audio->path());
  if (!bytes) return err(failure(bytes.error()));

  json::Value start_body = {{"app", "brelvo"}, {"type", "new_transcribe"}, {"model_name", kModel}, {"new_task", true}};
  auto started = service_call(json_request(base + "/api/task/start_v2", start_body, request.timeouts.start),
                              request.token, request.cancel);
  if (!started) return err(started.error());
  std::string task_id;
  // The id may arrive as text or as a number; 42 becomes "42", since the form carries text.
  if (started->is_object() && started->contains("id") && ((*started)["id"].is_string() || (*started)["id"].is_number())) {
    const json::Value& id = (*started)["id"];
    task_id = id.is_string() ? id.get<std::string>() : json::to_string(id);
  } else {
    return err(failure("task_id"));
  }

  json::Value slot_body = {{"key", "brelvo_audio_upload_" + uuid::new_v4() + ".mp3"}};
  auto slot = service_call(json_request(base + "/api/upload_url/v1", slot_body, request.timeouts.slot),
                           request.token, request.cancel);
  if (!slot) return err(slot.error());
  for (const char* member : {"key", "token", "url"})
    if (!slot->is_object() || !slot->contains(member) || !(*slot)[member].is_string()) return err(failure(member));
  const std::string slot_key = (*slot)["key"].get<std::string>();
  const std::string upload_url = (*slot)["url"].get<std::string>();
  // Recorded before the address check and the upload, so that failures of either are already
  // covered by the blanking.
  secrets.values.push_back((*slot)["token"].get<std::string>());
  secrets.values.push_back(upload_url);
  if (auto query = upload_url.find('?'); query != std::string::npos) secrets.values.push_back(upload_url.substr(query + 1));

  // The storage token travels in the form: only over https or to loopback.
  const auto parsed_upload = servers::parse_url(upload_url);
  // The refusal names the origin and leaves out the path and the signed query.
  if (!parsed_upload || !servers::credential_transport_allowed(*parsed_upload))
    return err(failure("https is required: " + (parsed_upload ? parsed_upload->origin() : std::string("storage"))));
  // The audio bytes are moved into the form, so bytes must not be read after this.
  auto upload_req = multipart_request(upload_url, {{"key", slot_key, {}},
                                                   {"token", (*slot)["token"].get<std::string>(), {}},
                                                   {"x-qn-meta-deleteAfterDays", "2", {}},
                                                   {"file", std::move(*bytes), slot_key}});
  upload_req.timeout = request.timeouts.upload;
  upload_req.cancel = request.cancel;
  // Sent without service_call: the account token stays out of this request, and the storage reply
  // has no "success" wrapper to unwrap.
  auto uploaded = servers::send_http(upload_req);
  if (!uploaded)
    return err(uploaded.error() == servers::kRequestCancelled ? cancelled_text() : failure(uploaded.error()));
  if (uploaded->status < 200 || uploaded->status > 299) return err(failure(servers::status_text(uploaded->status)));
  if (uploaded->body_error) return err(failure(*uploaded->body_error));
  auto upload_reply = json::parse(uploaded->body);
  if (!upload_reply) return err(failure(upload_reply.error()));
  // The storage may answer with a different key from the one requested; the transcription must
  // name the key under which the object was stored.
  std::string upload_key = slot_key;
  if (upload_reply->is_object() && upload_reply->contains("key") && (*upload_reply)["key"].is_string())
    upload_key = (*upload_reply)["key"].get<std::string>();
  progress(15);

  std::vector<Part> parts;
  for (auto& [name, value] :
       transcription_form(request.options, task_id, upload_key, request.duration, request.hot_words))
    parts.push_back({name, value, {}});
  auto transcribe_req = multipart_request(base + "/api/transcribe/v12", parts);
  transcribe_req.timeout = request.timeouts.transcribe;
  auto result = service_call(std::move(transcribe_req), request.token, request.cancel);
  if (!result) return err(result.error());
  progress(80);
  return result;
}

}  // namespace

Result<json::Value> transcribe(const brelvo::workspace::WorkspaceFile& media, const TranscribeRequest& request) {
  CarriedSecrets secrets;
  // Added before the exchange starts, so even the earliest service error is covered.
  secrets.values.push_back(request.token);
  auto result = run_exchange(media, request, secrets);
  if (result) return result;
  // A service may echo what it was sent, and may say a lot: the text that
  // is stored and shown has every credential blanked and is a few KB.
  std::vector<std::string_view> views(secrets.values.begin(), secrets.values.end());
  // The views point into secrets.values, which must stay alive and unchanged until this call
  // returns.
  return err(servers::service_error_text(result.error(), views));
}

}  // namespace brelvo::remote_transcription
