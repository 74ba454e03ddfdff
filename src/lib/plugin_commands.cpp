/*
 * Answers the calls a page makes to the shell's plugins: events, dialogs, files, HTTP, windows,
 * clipboard and the rest. `run_plugin_command` switches on the command and either answers in place
 * or hands on to a runner for files, HTTP, dialogs or the operating system; true means the call is
 * taken care of, false that nothing was answered. Paths named by a page pass `scoped_path` first,
 * and dialogs widen that scope by what the user picks. An HTTP fetch spans several calls, tied
 * together by ids in one mutex-guarded table. Dialogs and fetches answer later, through a
 * responder moved out of the call.
 */
#include "lib/plugin_commands.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "core/stores/config_store.hpp"
#include "env/app_env.hpp"

namespace brelvo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using context::PluginCommand;

constexpr log::Target kPageLog{"brelvo::webview"};
// A response body larger than this is cut off and the fetch fails.
constexpr std::size_t kMaxFetchBody = 64u * 1024u * 1024u;

// Failures are JSON as well, so a plain reason reaches the page as a quoted string and both
// outcomes are parsed the same way.
void plugin_answer(bindings::Responder& r, bool ok, const json& v) {
  r.send(ok ? bindings::Reply::success(::brelvo::json::to_string(v))
            : bindings::Reply::failure(::brelvo::json::to_string(v)));
}

// For results whose value converts to JSON as it stands; a result holding an optional needs its
// own unwrapping, as the clipboard and dialog commands do.
template <class T>
void answer_result(bindings::Responder& r, const Result<T>& v) {
  if (v)
    plugin_answer(r, true, *v);
  else
    plugin_answer(r, false, v.error());
}

// Success without a value is the JSON null, not an empty reply, so the page can still parse it.
void answer_status(bindings::Responder& r, const Status& s) {
  if (s)
    plugin_answer(r, true, nullptr);
  else
    plugin_answer(r, false, s.error());
}

// A window command without a string `label` acts on the window that made the call.
std::string target_label(const FrontEndCall& call) {
  auto it = call.args.find("label");
  if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  return call.window;
}

// A missing key and a value of another type both give the empty string, so callers cannot tell
// them from an empty argument. For paths that is enough: `scoped_path` refuses an empty one.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Options that are null, a list or anything else but an object count as none given, so the lookups
// that follow can rely on an object.
json options_of(const FrontEndCall& call) {
  json o = call.args.value("options", json::object());
  return o.is_object() ? o : json::object();
}

// --- file system ----------------------------------------------------------

json file_info(const fs::path& p, bool follow) {
  // With `follow` the type, size and time are those of a link's target; without it, those of the
  // link itself. `isSymlink` asks about the link in both cases.
  std::error_code ec;
  fs::file_status st = follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  json out{{"isFile", fs::is_regular_file(st)},
           {"isDirectory", fs::is_directory(st)},
           {"isSymlink", fs::is_symlink(fs::symlink_status(p, ec))},
           {"size", nullptr},
           {"mtime", nullptr}};
  // Only a regular file has a size here; for a directory the field stays null.
  if (fs::is_regular_file(st)) out["size"] = fs::file_size(p, ec);
  struct stat sb {};
  if ((follow ? ::stat(p.c_str(), &sb) : ::lstat(p.c_str(), &sb)) == 0) {
    // Milliseconds since the epoch, fractions cut off: 12 s and 345678901 ns give 12 * 1000 + 345
    // = 12345. If the stat call fails the field stays null.
    out["mtime"] = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
  }
  return out;
}

// A plugin reads files of the workspace; its answer spells every byte out,
// so a file larger than this is refused rather than turned into an answer
// several times its size.
constexpr std::size_t kPluginReadBytes = std::size_t{64} << 20;
// Window geometry: a few numbers per window.
constexpr std::size_t kWindowStateBytes = std::size_t{1} << 20;

// Adds the path to the reader's error, since the page sees only this text. A file over `max_bytes`
// comes back as such an error too.
Result<std::string> read_whole(const fs::path& p, std::size_t max_bytes) {
  auto data = files::read_file(p, max_bytes);
  if (!data) return Error{fmt::format("failed to read file at path: {}: {}", p.string(), data.error())};
  return data;
}

// Going through unsigned char keeps the high bytes positive: 0xFF becomes 255, where a signed char
// would give -1.
json bytes_json(std::string_view data) {
  json out = json::array();
  for (unsigned char c : data) out.push_back(c);
  return out;
}

// File contents and request bodies arrive either as a string, taken byte for byte, or as a list of
// numbers from 0 to 255. One bad element refuses the whole list, so nothing is written or sent in
// part. Null is refused too: a caller for whom the data is optional must test for that first.
Result<std::string> bytes_arg(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return Error{"data must be a list of bytes"};
  std::string out;
  out.reserve(v.size());
  for (const json& b : v) {
    if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255) return Error{"data must be a list of bytes"};
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

// Each branch resolves its paths with `scoped_path` and then works on the resolved path, never on
// the text the page sent. `return plugin_answer(...), true` sends the answer and reports the
// command as handled in one statement.
bool run_fs_command(ShellApp& app, PluginCommand c, FrontEndCall& call) {
  bindings::Responder& r = call.responder;
  json options = options_of(call);
  auto path_arg = [&](const char* key) { return scoped_path(app, text_arg(call.args, key)); };
  std::error_code ec;
  if (c == PluginCommand::FsExists) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    // A path inside the scope that does not exist is a successful false; only a path outside it is
    // a failure.
    plugin_answer(r, true, fs::exists(fs::symlink_status(*p, ec)));
  } else if (c == PluginCommand::FsStat || c == PluginCommand::FsLstat) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    // Needed because `file_info` does not fail: for a missing path it would answer with every flag
    // false instead of an error.
    if (!fs::exists(fs::symlink_status(*p, ec)))
      return plugin_answer(r, false, fmt::format("failed to get metadata of path: {}", p->string())), true;
    plugin_answer(r, true, file_info(*p, c == PluginCommand::FsStat));
  } else if (c == PluginCommand::FsReadDir) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    json out = json::array();
    // The error code overloads keep the walk from throwing. A directory that cannot be opened
    // skips the loop, and a failing step ends it; the check after the loop then answers with an
    // error rather than a partial list.
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
      fs::file_status st = it->symlink_status(ec);
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", fs::is_directory(st)},
                     {"isFile", fs::is_regular_file(st)},
                     {"isSymlink", fs::is_symlink(st)}});
    }
    if (ec) return plugin_answer(r, false, fmt::format("failed to read directory at path: {}", p->string())), true;
    plugin_answer(r, true, out);
  } else if (c == PluginCommand::FsReadFile || c == PluginCommand::FsReadTextFile) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    auto data = read_whole(*p, kPluginReadBytes);
    if (!data) return plugin_answer(r, false, data.error()), true;
    // The bytes go out as a list of numbers, the text as one JSON string; both are held to the
    // same size limit.
    plugin_answer(r, true, c == PluginCommand::FsReadFile ? bytes_json(*data) : json(*data));
  } else if (c == PluginCommand::FsWriteFile || c == PluginCommand::FsWriteTextFile) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    // A missing `data` becomes null here, which `bytes_arg` refuses, so a call that forgot its
    // data does not empty the file.
    auto data = bytes_arg(call.args.value("data", json()));
    if (!data) return plugin_answer(r, false, data.error()), true;
    bool append = options.value("append", false);
    if (append) {
      // Appending opens the file in place and creates it if it is missing; without `append` the
      // whole content is replaced through the atomic write.
      std::ofstream out(*p, std::ios::binary | std::ios::app);
      out << *data;
      answer_status(r, out ? Status{} : Status{Error{fmt::format("failed to write file at path: {}", p->string())}});
    } else {
      answer_status(r, files::write_file_atomic(*p, *data));
    }
  } else if (c == PluginCommand::FsMkdir) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    // `create_directories` returns false when the folder is already there, so the recursive form
    // goes by the error code and succeeds. The plain form goes by the return value, so an existing
    // folder is answered as a failure.
    bool ok = options.value("recursive", false) ? (fs::create_directories(*p, ec), !ec) : fs::create_directory(*p, ec);
    answer_status(r, ok ? Status{} : Status{Error{fmt::format("failed to create directory at path: {}", p->string())}});
  } else if (c == PluginCommand::FsRemove) {
    auto p = path_arg("path");
    if (!p) return plugin_answer(r, false, p.error()), true;
    // `fs::remove` returns false without an error when there was nothing to remove, and that is
    // turned into "no such file". The condition relies on its order: the removal sets `ec` before
    // `!ec` reads it. A recursive removal of a missing path succeeds.
    if (options.value("recursive", false))
      fs::remove_all(*p, ec);
    else if (!fs::remove(*p, ec) && !ec)
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    answer_status(
        r, ec ? Status{Error{fmt::format("failed to remove path: {}: {}", p->string(), ec.message())}} : Status{});
  } else if (c == PluginCommand::FsRename || c == PluginCommand::FsCopyFile) {
    bool rename = c == PluginCommand::FsRename;
    // Both ends are resolved and checked before anything is touched, so a refused target leaves
    // the source as it was.
    auto from = path_arg(rename ? "oldPath" : "fromPath");
    if (!from) return plugin_answer(r, false, from.error()), true;
    auto to = path_arg(rename ? "newPath" : "toPath");
    if (!to) return plugin_answer(r, false, to.error()), true;
    // An existing file at the target is replaced either way: a POSIX rename does so by itself, the
    // copy needs the option.
    if (rename)
      fs::rename(*from, *to, ec);
    else
      fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
    answer_status(r, ec ? Status{Error{fmt::format("failed to {} {} to {}: {}", rename ? "rename" : "copy",
                                                   from->string(), to->string(), ec.message())}}
                        : Status{});
  } else {
    return false;
  }
  return true;
}

// --- HTTP -----------------------------------------------------------------

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Used when the page gives no `connectTimeout`; a given one is capped at 300000 when the request
  // is registered.
  long connect_timeout_ms = 30000;
};
struct FetchResponse {
  long status = 0;
  std::string url;
  // A list and not a map, so headers that repeat, such as Set-Cookie, all survive in the order
  // they arrived.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The fetches in progress, shared by the command handlers and the worker threads; `mu` guards
// every other field. A request waits here between HttpFetch and HttpFetchSend, a response between
// HttpFetchSend and HttpFetchReadBody. An entry stays until it is taken or cancelled.
struct FetchTable {
  std::mutex mu;
  // One counter numbers both maps, so a request and a response do not share an id, and cancelling
  // can erase the same id from both. If the first fetch gets 1 and is sent, its response gets 2.
  std::uint32_t next = 1;
  std::map<std::uint32_t, FetchRequest> requests;
  std::map<std::uint32_t, FetchResponse> responses;
};
FetchTable& fetches() {
  static FetchTable t;
  return t;
}

// The base addresses that fetches may go to, read anew for each HttpFetch, so a changed supplier
// setting counts from the next request on. A source that is missing or cannot be read is passed on
// as absent.
std::vector<std::string> fetch_bases(const ShellApp& app) {
  std::optional<std::string> service;
  if (auto v = app_env::get_env_value("PUBLIC_API_BASE_URL"); v && *v) service = **v;
  std::optional<json> suppliers;
  if (!app.app_context.app_data_dir.empty()) {
    if (auto v = config_store::get_config_value(app.app_context, "model_supplier"); v && *v) {
      // The stored value goes through text into the JSON type used here. With exceptions off, a
      // text that does not parse gives a discarded value instead of throwing.
      suppliers = json::parse(::brelvo::json::to_string(**v), nullptr, false);
    }
  }
  return context::http_fetch_bases(service, suppliers);
}

// Blocks until the transfer ends, so it belongs on a worker thread. Any HTTP status counts as
// success, 404 and 500 included; an error means the transfer itself failed or the body was too
// large. It does not check the address: HttpFetch did so before storing the request.
Result<FetchResponse> perform_fetch(const FetchRequest& req) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error{"the HTTP client could not start"};
  FetchResponse resp;
  bool too_large = false;
  // curl takes plain function pointers, which cannot capture, so the write callback reaches its
  // two targets through this struct. It must live until the transfer is over.
  struct Sink {
    FetchResponse* resp;
    bool* too_large;
  } sink{&resp, &too_large};
  curl_slist* headers = nullptr;
  // `curl_slist_append` copies the text, so the temporary string may go at once.
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the verb; without NOBODY curl would wait for a body that the answer
  // to a HEAD does not have.
  if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    // curl keeps the pointer without copying, so `req` must outlive the transfer. The explicit
    // size lets a body contain zero bytes, at which curl would otherwise stop counting.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A redirect could leave the allowed services: it is answered as is.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  // Seconds for the whole transfer, connecting and body included, so a server that stalls cannot
  // hold a worker for longer than that.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  // Keeps curl from using signals for its timeouts, which does not go with transfers on worker
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* d) -> size_t {
        auto* s = static_cast<Sink*>(d);
        // Tested before appending, so the stored body never passes the limit: exactly 67108864
        // bytes are accepted, one more is not. Returning 0 for a non-empty chunk makes curl abort
        // the transfer.
        if (s->resp->body.size() + n > kMaxFetchBody) {
          *s->too_large = true;
          return 0;
        }
        s->resp->body.append(p, n);
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* d) -> size_t {
        std::string_view line(p, n);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
          static_cast<FetchResponse*>(d)->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
        }
        // The full length also for lines that were passed over; any other number would make curl
        // abort.
        return n;
      });
  CURLcode rc = curl_easy_perform(curl);
  // The code has to be read before the cleanup frees the handle. The header list is freed after
  // the transfer, since curl only borrows it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Comes before the test of `rc`: an oversized body also ends as a curl write error, whose text
  // would hide the actual reason.
  if (too_large) return Error{"the response body is larger than 64 MiB"};
  if (rc != CURLE_OK)
    return Error{fmt::format("error sending request for url ({}): {}", req.url, curl_easy_strerror(rc))};
  resp.url = req.url;
  return resp;
}

// The page goes through HttpFetch (check and store, answers an id), HttpFetchSend (transfer,
// answers the status, the headers and a second id) and HttpFetchReadBody (the body for that second
// id). Each id works once.
bool run_http_command(ShellApp& app, PluginCommand c, FrontEndCall& call) {
  bindings::Responder& r = call.responder;
  FetchTable& t = fetches();
  // An id that is missing, negative or not a whole number gives nothing, which the commands below
  // treat like an unknown id.
  auto rid_of = [&]() -> std::optional<std::uint32_t> {
    auto it = call.args.find("rid");
    if (it == call.args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint32_t>();
  };
  if (c == PluginCommand::HttpFetch) {
    json cfg = call.args.value("clientConfig", json::object());
    if (!cfg.is_object()) return plugin_answer(r, false, "clientConfig must be an object"), true;
    FetchRequest req;
    req.url = text_arg(cfg, "url");
    if (std::string m = text_arg(cfg, "method"); !m.empty()) req.method = m;
    // Upper-cases ASCII letters without regard to the locale: 'g' (103) becomes 'G' (71). Whatever
    // is not a letter then fails the check that follows, which also keeps spaces and line breaks
    // out of the request line.
    for (char& c : req.method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (req.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
      return plugin_answer(r, false, "invalid HTTP method"), true;
    }
    if (auto h = cfg.find("headers"); h != cfg.end() && h->is_array()) {
      for (const json& pair : *h) {
        // An entry that is not a pair of strings is skipped, while a pair with a forbidden
        // character refuses the whole request.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
        std::string k = pair[0], v = pair[1];
        // A line break would end the header and start another one, and a colon in the name would
        // shift where the value begins.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
          return plugin_answer(r, false, "invalid header"), true;
        }
        req.headers.emplace_back(k, v);
      }
    }
    if (auto d = cfg.find("data"); d != cfg.end() && !d->is_null()) {
      auto body = bytes_arg(*d);
      if (!body) return plugin_answer(r, false, body.error()), true;
      req.body = std::move(*body);
    }
    if (auto ct = cfg.find("connectTimeout"); ct != cfg.end() && ct->is_number_unsigned()) {
      // The cap is applied to the 64-bit number before the cast, so a huge value becomes 300000
      // rather than wrapping.
      req.connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(ct->get<std::uint64_t>(), 300000));
    }
    // The only check of the address on the way to the network: whatever is in `requests` has
    // passed it, and HttpFetchSend relies on that. It runs before the lock is taken, so reading
    // the settings does not hold up other fetches.
    if (!context::http_fetch_allowed(req.url, fetch_bases(app))) {
      return plugin_answer(r, false, fmt::format("url not allowed on the configured scope: {}", req.url)), true;
    }
    std::lock_guard lock(t.mu);
    std::uint32_t rid = t.next++;
    t.requests[rid] = std::move(req);
    plugin_answer(r, true, rid);
  } else if (c == PluginCommand::HttpFetchSend) {
    auto rid = rid_of();
    std::optional<FetchRequest> req;
    {
      std::lock_guard lock(t.mu);
      // Moves the request out and erases its entry under the lock, so a second send with the same
      // id finds nothing. The lock is released before the transfer, which may take minutes.
      if (auto it = rid ? t.requests.find(*rid) : t.requests.end(); it != t.requests.end()) {
        req = std::move(it->second);
        t.requests.erase(it);
      }
    }
    if (!req) return plugin_answer(r, false, "invalid request id"), true;
    // The answer comes from the worker after this function has returned, so the responder leaves
    // the call and is owned by the lambda. `r` refers to the moved-from responder and must not be
    // used below this line.
    auto responder = std::make_shared<bindings::Responder>(std::move(call.responder));
    runtime().spawn_blocking([responder, req = std::move(*req)] {
      auto resp = perform_fetch(req);
      if (!resp) return plugin_answer(*responder, false, resp.error());
      FetchTable& table = fetches();
      std::lock_guard lock(table.mu);
      std::uint32_t body_rid = table.next++;
      json headers = json::array();
      for (const auto& [k, v] : resp->headers) headers.push_back({k, v});
      // Built before the response is moved into the table, as it still reads the status and the
      // address from it. The body is left out; the page fetches it with `rid`.
      json meta{
          {"status", resp->status}, {"statusText", ""}, {"url", resp->url}, {"headers", headers}, {"rid", body_rid}};
      table.responses[body_rid] = std::move(*resp);
      plugin_answer(*responder, true, meta);
    });
  } else if (c == PluginCommand::HttpFetchReadBody) {
    auto rid = rid_of();
    std::lock_guard lock(t.mu);
    auto it = rid ? t.responses.find(*rid) : t.responses.end();
    if (it == t.responses.end()) return plugin_answer(r, false, "invalid response id"), true;
    json body = bytes_json(it->second.body);
    // The body is handed out once and its memory freed; a second read is answered as an invalid
    // id.
    t.responses.erase(it);
    plugin_answer(r, true, body);
  } else if (c == PluginCommand::HttpFetchCancel || c == PluginCommand::HttpFetchCancelBody) {
    auto rid = rid_of();
    std::lock_guard lock(t.mu);
    // Cancelling succeeds even if the id is missing, unknown or already used, so the page may
    // cancel without knowing how far the fetch got.
    if (rid) {
      t.requests.erase(*rid);
      t.responses.erase(*rid);
    }
    plugin_answer(r, true, nullptr);
  } else {
    return false;
  }
  return true;
}

// --- dialogs ----------------------------------------------------------------

void allow_picked(ShellApp& app, const std::vector<std::string>& paths, bool directories) {
  // The paths are resolved before they enter the scope because `scoped_path` compares resolved
  // ones; a pick reached through a link would otherwise not match. The weak form also takes a save
  // target that does not exist yet. A path that cannot be resolved is left out, and later commands
  // on it are refused.
  for (const std::string& p : paths) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (!ec) (void)app.fs_scope->allow_directory(c, directories);
  }
}

// A name typed in a save dialog without the extension of the format it was
// asked for is completed by the page, so the file written is the picked one
// with that extension: it is allowed as well, and nothing else beside it.
void allow_saved_with_extensions(ShellApp& app, const std::string& picked, const Desktop::FileDialog& dialog) {
  const std::string name = fs::path(picked).filename().string();
  if (name.empty()) return;
  auto lower = [](std::string v) {
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return v;
  };
  const std::string lowered = lower(name);
  for (const auto& [label, extensions] : dialog.filters) {
    (void)label;
    for (const std::string& ext : extensions) {
      // Only a plain extension: no pattern, no separator, no second dot.
      if (ext.empty() || ext.find_first_of("/\\*?[]. ") != std::string::npos || ext.find('\0') != std::string::npos) {
        continue;
      }
      const std::string suffix = "." + lower(ext);
      // The comparison ignores case, so "clip.MP4" already has the extension "mp4". With filters
      // for mp4 and mov, "clip" adds "clip.mp4" and "clip.mov". The size must be strictly larger,
      // so a bare ".mp4" counts as a name without the extension.
      if (lowered.size() > suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0) {
        continue;
      }
      allow_picked(app, {picked + "." + ext}, false);
    }
  }
}

bool run_dialog_command(ShellApp& app, PluginCommand c, FrontEndCall& call) {
  Desktop& d = *app.desktop;
  json options = options_of(call);
  // The dialogs answer from callbacks, so the responder is shared with them. They also hold `app`
  // by reference, so it must outlive any open dialog.
  auto responder = std::make_shared<bindings::Responder>(std::move(call.responder));
  if (c == PluginCommand::DialogOpen || c == PluginCommand::DialogSave) {
    Desktop::FileDialog fd;
    fd.save = c == PluginCommand::DialogSave;
    fd.directory = options.value("directory", false);
    fd.multiple = options.value("multiple", false);
    fd.title = text_arg(options, "title");
    fd.default_path = text_arg(options, "defaultPath");
    if (auto f = options.find("filters"); f != options.end() && f->is_array()) {
      for (const json& filter : *f) {
        if (!filter.is_object()) continue;
        std::vector<std::string> ext;
        for (const json& e : filter.value("extensions", json::array())) {
          if (e.is_string()) ext.push_back(e.get<std::string>());
        }
        fd.filters.emplace_back(text_arg(filter, "name"), std::move(ext));
      }
    }
    // A save dialog gives one path whatever `multiple` says. This also fixes the shape of the
    // answer: a string for one path, a list for several.
    bool single = fd.save || !fd.multiple;
    bool dirs = fd.directory;
    // One folder goes to the folder chooser; several folders go through the general file dialog
    // below.
    if (dirs && single) {
      d.choose_folder(call.window, fd.title, [&app, responder](Result<std::optional<std::string>> chosen) {
        if (!chosen) return plugin_answer(*responder, false, chosen.error());
        // Closing the dialog without a choice is a success with null, not a failure.
        if (!*chosen) return plugin_answer(*responder, true, nullptr);
        // Allowed before the answer goes out, so the page can use the path in its very next
        // command.
        allow_picked(app, {**chosen}, true);
        plugin_answer(*responder, true, **chosen);
      });
      return true;
    }
    d.file_dialog(call.window, fd,
                  [&app, responder, single, dirs, fd](Result<std::optional<std::vector<std::string>>> chosen) {
                    if (!chosen) return plugin_answer(*responder, false, chosen.error());
                    if (!*chosen || (*chosen)->empty()) return plugin_answer(*responder, true, nullptr);
                    allow_picked(app, **chosen, dirs);
                    if (fd.save && !dirs) allow_saved_with_extensions(app, (*chosen)->front(), fd);
                    if (single)
                      plugin_answer(*responder, true, (*chosen)->front());
                    else
                      plugin_answer(*responder, true, **chosen);
                  });
    return true;
  }
  Desktop::MessageDialog m;
  if (c == PluginCommand::DialogMessage)
    m.buttons = Desktop::MessageDialog::Buttons::kOk;
  else if (c == PluginCommand::DialogAsk)
    m.buttons = Desktop::MessageDialog::Buttons::kYesNo;
  else if (c == PluginCommand::DialogConfirm)
    m.buttons = Desktop::MessageDialog::Buttons::kOkCancel;
  else {
    // Nothing was answered, so the responder goes back into the call and the caller can still
    // reply.
    call.responder = std::move(*responder);
    return false;
  }
  m.message = text_arg(call.args, "message");
  m.title = text_arg(call.args, "title");
  // Other kinds are ignored and the dialog keeps its default.
  if (std::string kind = text_arg(call.args, "kind"); kind == "warning" || kind == "error") m.kind = kind;
  m.ok_label = text_arg(call.args, "okButtonLabel");
  m.cancel_label = text_arg(call.args, "cancelButtonLabel");
  bool message_only = c == PluginCommand::DialogMessage;
  // A plain message has nothing to decide and answers null; the asking forms answer which button
  // was pressed as a boolean.
  d.message_dialog(call.window, m, [responder, message_only](Result<bool> ok) {
    if (!ok)
      plugin_answer(*responder, false, ok.error());
    else if (message_only)
      plugin_answer(*responder, true, nullptr);
    else
      plugin_answer(*responder, true, *ok);
  });
  return true;
}

// --- operating system -------------------------------------------------------

bool run_os_command(PluginCommand c, FrontEndCall& call) {
  // Zeroed first, so a failing `uname` leaves empty strings and not stray memory.
  utsname u{};
  ::uname(&u);
  json v;
  if (c == PluginCommand::OsArch)
    v = std::string_view(u.machine) == "x86_64" ? "x86_64" : u.machine;
  else if (c == PluginCommand::OsExeExtension)
    v = "";
  else if (c == PluginCommand::OsFamily)
    v = "unix";
  else if (c == PluginCommand::OsOsType || c == PluginCommand::OsPlatform)
    v = "linux";
  else if (c == PluginCommand::OsVersion)
    v = u.release;
  else if (c == PluginCommand::OsLocale) {
    // LC_ALL overrides LANG, and a variable set to nothing counts as unset.
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang) lang = std::getenv("LANG");
    std::string l = lang && *lang ? lang : "";
    // Cuts off the encoding and turns the rest into a language tag: "en_US.UTF-8" becomes "en_US",
    // then "en-US". "C.UTF-8" becomes "C", which names no language and is answered as null.
    l = l.substr(0, l.find('.'));
    for (char& c : l) c = c == '_' ? '-' : c;
    v = l.empty() || l == "C" || l == "POSIX" ? json(nullptr) : json(l);
  } else {
    return false;
  }
  plugin_answer(call.responder, true, v);
  return true;
}

// --- window state -------------------------------------------------------------

Result<fs::path> window_state_path(const ShellApp& app) {
  if (app.app_context.app_data_dir.empty()) return Error{"the application data folder is not known"};
  return app.app_context.app_data_dir / std::string(kWindowStateFile);
}

// A file that is missing, too large, unreadable or not a JSON object counts as empty: a restore
// then changes nothing, and the next save writes a new one.
json read_window_states(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return json::object();
  auto text = read_whole(file, kWindowStateBytes);
  json v = text ? json::parse(*text, nullptr, false) : json();
  return v.is_object() ? v : json::object();
}

}  // namespace

bool window_state_excluded(std::string_view label) {
  return label == context::kQuickPaneWindow || label == context::kSelectorWindow;
}

// Starts from the states already in the file, so entries under other labels survive. A window that
// is not open, or whose geometry cannot be read, keeps its earlier entry.
Status save_window_state(ShellApp& app) {
  BRELVO_TRY(fs::path file, window_state_path(app));
  json states = read_window_states(file);
  for (std::string_view label : {context::kMainWindow}) {
    if (window_state_excluded(label) || !app.desktop->has_window(label)) continue;
    auto g = app.desktop->window_geometry(label);
    if (!g) continue;
    states[std::string(label)] = {{"width", g->width},
                                  {"height", g->height},
                                  {"maximized", g->maximized},
                                  {"fullscreen", g->fullscreen},
                                  {"decorated", g->decorated}};
  }
  return files::write_file_atomic(file, ::brelvo::json::to_string(states));
}

// An excluded window or one without a saved state is a success that changes nothing, so a first
// start is no error.
Status restore_window_state(ShellApp& app, std::string_view label) {
  if (window_state_excluded(label)) return {};
  BRELVO_TRY(fs::path file, window_state_path(app));
  json states = read_window_states(file);
  auto it = states.find(std::string(label));
  if (it == states.end() || !it->is_object()) return {};
  Desktop::WindowGeometry g;
  auto dim = [&](const char* key) {
    auto v = it->find(key);
    // The file can hold anything, so sizes are forced into range: 40000 becomes 32768 and -5
    // becomes 0. A missing or fractional size also gives 0.
    return v != it->end() && v->is_number_integer() ? std::clamp(v->get<int>(), 0, 32768) : 0;
  };
  g.width = dim("width");
  g.height = dim("height");
  g.maximized = it->value("maximized", false);
  g.fullscreen = it->value("fullscreen", false);
  // Nothing in the application takes the title bar away, so a state saved
  // without one (by a build whose main window had none) does not bring
  // that back: the window keeps its platform frame.
  g.decorated = true;
  return app.desktop->apply_window_geometry(label, g);
}

// Turns a path from a page into the one to work on: absolute, links resolved and inside the scope.
// Callers must go on with the returned path, as that is the one that was checked. All refusals
// read the same, so the page does not learn which test failed.
Result<fs::path> scoped_path(const ShellApp& app, std::string_view path) {
  auto forbidden = [&] { return Error{fmt::format("forbidden path: {}", path)}; };
  fs::path p(path);
  if (path.empty() || !p.is_absolute()) return forbidden();
  std::error_code ec;
  fs::path resolved;
  // Asks about the link itself, so a dangling link counts as existing; `canonical` then fails on
  // it and the path is refused. The other branch would take it for an ordinary missing name and
  // not see where it points.
  if (fs::exists(fs::symlink_status(p, ec))) {
    resolved = fs::canonical(p, ec);
  } else {
    // The existing part with its links resolved, the rest made normal.
    resolved = fs::weakly_canonical(p, ec);
  }
  if (ec || resolved.empty() || p.filename() == ".." || !app.fs_scope->allows(resolved)) return forbidden();
  return resolved;
}

// Every command of the declaration has its case here: a row added to the
// run list without one does not build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
bool run_plugin_command(ShellApp& app, PluginCommand command, FrontEndCall& call) {
  Desktop& d = *app.desktop;
  bindings::Responder& r = call.responder;
  using enum PluginCommand;
  switch (command) {
    case EventListen:
    case EventUnlisten:
      plugin_answer(r, true, nullptr);  // every page hears every event; the client filters
      return true;
    case EventEmit:
    case EventEmitTo: {
      auto ev = call.args.find("event");
      if (ev == call.args.end() || !ev->is_string()) {
        plugin_answer(r, false, "missing event name");
        return true;
      }
      json payload = call.args.value("payload", json());
      // EventEmitTo reaches one window, the caller's own if no label is given; EventEmit goes
      // through the application's events. A missing payload is sent as null.
      if (command == EventEmitTo)
        d.emit_to(target_label(call), ev->get<std::string>(), ::brelvo::json::to_string(payload));
      else
        app.events.emit(ev->get<std::string>(), payload);
      plugin_answer(r, true, nullptr);
      return true;
    }
    case AppName:
      plugin_answer(r, true, app.context->package.name);
      return true;
    case AppVersion:
      plugin_answer(r, true, app.context->config.version);
      return true;
    case AppIdentifier:
      plugin_answer(r, true, app.context->config.identifier);
      return true;
    case DialogOpen:
    case DialogSave:
    case DialogMessage:
    case DialogAsk:
    case DialogConfirm:
      return run_dialog_command(app, command, call);
    case DeepLinkIssueAuthState:
      plugin_answer(r, true, app.pending_auth->states.issue());
      return true;
    case WindowShow:
      answer_status(r, d.show(target_label(call)));
      return true;
    case WindowHide:
      answer_status(r, d.hide(target_label(call)));
      return true;
    case WindowSetFocus:
      answer_status(r, d.focus(target_label(call)));
      return true;
    case WindowClose:
      answer_status(r, d.close(target_label(call)));
      return true;
    case WindowIsVisible:
      answer_result(r, d.is_visible(target_label(call)));
      return true;
    case FsExists:
    case FsStat:
    case FsLstat:
    case FsReadDir:
    case FsReadFile:
    case FsReadTextFile:
    case FsWriteFile:
    case FsWriteTextFile:
    case FsMkdir:
    case FsRemove:
    case FsRename:
    case FsCopyFile:
      return run_fs_command(app, command, call);
    case HttpFetch:
    case HttpFetchSend:
    case HttpFetchReadBody:
    case HttpFetchCancel:
    case HttpFetchCancelBody:
      return run_http_command(app, command, call);
    case OsArch:
    case OsExeExtension:
    case OsFamily:
    case OsOsType:
    case OsPlatform:
    case OsVersion:
    case OsLocale:
      return run_os_command(command, call);
    case ClipboardManagerReadText: {
      // The result has three outcomes: an error, no text on the clipboard, or the text. The middle
      // one is answered as a failure, so the page can tell it from an empty string.
      auto text = d.read_clipboard_text();
      if (!text)
        plugin_answer(r, false, text.error());
      else if (!*text)
        plugin_answer(r, false, "The clipboard contents were not available or were in a different format");
      else
        plugin_answer(r, true, **text);
      return true;
    }
    case ClipboardManagerWriteText:
      answer_status(r, d.write_clipboard_text(text_arg(call.args, "text")));
      return true;
    case NotificationIsPermissionGranted:
      // No permission is asked for here, so this and the two commands below answer as granted
      // without consulting the desktop.
      plugin_answer(r, true, true);
      return true;
    case NotificationRequestPermission:
    case NotificationPermissionState:
      plugin_answer(r, true, "granted");
      return true;
    case NotificationNotify: {
      json options = options_of(call);
      std::string title = text_arg(options, "title");
      if (title.empty()) return plugin_answer(r, false, "a notification needs a title"), true;
      answer_status(r, d.notify(title, text_arg(options, "body")));
      return true;
    }
    case OpenerOpenUrl: {
      std::string url = text_arg(call.args, "url");
      if (!context::opener_url_allowed(url))
        return plugin_answer(r, false, fmt::format("Not allowed to open url {}", url)), true;
      // The opener is a hook that may be unset; the page then gets an error instead of a call
      // through an empty function. The file manager hook below is treated likewise.
      answer_status(r, app.open_url ? app.open_url(url) : Status{Error{"no system opener"}});
      return true;
    }
    case OpenerRevealItemInDir: {
      std::string path = text_arg(call.args, "path");
      auto p = scoped_path(app, path);
      if (!p) return plugin_answer(r, false, p.error()), true;
      answer_status(r, app.reveal_item ? app.reveal_item(*p) : Status{Error{"no file manager"}});
      return true;
    }
    case WindowStateFilename:
      plugin_answer(r, true, kWindowStateFile);
      return true;
    case WindowStateSaveWindowState:
      answer_status(r, save_window_state(app));
      return true;
    case WindowStateRestoreState:
      answer_status(r, restore_window_state(app, target_label(call)));
      return true;
    // No update service is configured: there is never an update.
    case UpdaterCheck:
      plugin_answer(r, true, nullptr);
      return true;
    case UpdaterDownload:
    case UpdaterInstall:
    case UpdaterDownloadAndInstall:
      plugin_answer(r, false, "no update is available");
      return true;
    case LogLog: {
      std::string message = text_arg(call.args, "message");
      int level = call.args.value("level", 3);
      std::string line = fmt::format("[{}] {}", call.window, message);
      // 5 and above are errors, 4 warnings, 3 information and the default when no level is given;
      // anything lower is debug output.
      if (level >= 5)
        kPageLog.error("{}", line);
      else if (level == 4)
        kPageLog.warn("{}", line);
      else if (level == 3)
        kPageLog.info("{}", line);
      else
        kPageLog.debug("{}", line);
      plugin_answer(r, true, nullptr);
      return true;
    }
// Expands to one case label for each refused command, all sharing the `return false` below.
// Listing them instead of using a default keeps the switch complete, so the warning raised to an
// error above can catch a command without a case.
#define BRELVO_PLUGIN_COMMAND_CASE(id, plugin, name, windows, scope) case id:
      BRELVO_REFUSED_PLUGIN_COMMANDS(BRELVO_PLUGIN_COMMAND_CASE)
#undef BRELVO_PLUGIN_COMMAND_CASE
      return false;
  }
  // Reached only by a value that is none of the enumerators, which the switch does not rule out.
  return false;
}
#pragma GCC diagnostic pop

}  // namespace brelvo::shell
