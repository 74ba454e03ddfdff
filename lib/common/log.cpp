/*
 * Turns log events into text lines and passes them to one process-wide sink. Filter text is parsed
 * into target and level directives, which decide for each event whether it is formatted at all. An
 * event that passes is stamped with UTC+8 time, built into one line and given to the sink's writer
 * under a lock. init_tracing ties this together: it builds the filter from the environment, adds a
 * writer for standard output and installs the sink. Until then, events are dropped.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace brelvo::log {
namespace {

// mu guards the sink: logging threads share it, installing takes it exclusively. Since several
// loggers can hold mu at once, write_mu is needed to keep writer calls one at a time. Take mu
// first, then write_mu.
struct Installed {
  std::shared_mutex mu;
  std::optional<Sink> sink;
  std::mutex write_mu;
};

Installed& installed() {
  static Installed* s = new Installed();  // lives until the process ends
  return *s;
}

// nullopt alone is ambiguous, so callers must also read off: "OFF" gives nullopt with off true, an
// unknown word gives nullopt with off false.
std::optional<Level> parse_level(std::string_view s, bool& off) {
  off = false;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  if (lower == "off") off = true;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

void escape_into(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

// One malformed part rejects the whole text, while blank parts are skipped:
// "info,,brelvo::db=debug" parses, "info,loud" does not. Text with no directive at all also gives
// nullopt.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::string_view rest = directives;
  bool any = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      bool off = false;
      if (eq == std::string_view::npos) {
        auto level = parse_level(part, off);
        if (!level && !off) return std::nullopt;
        f.add("", level);
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)), off);
        if (!valid_target(target) || (!level && !off)) return std::nullopt;
        f.add(target, level);
      }
      any = true;
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would parse the same part
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

// The last entry for a target wins, so "info,debug" leaves one directive, debug.
void Filter::add(std::string_view target, std::optional<Level> max_level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.max_level = max_level;
      return;
    }
  }
  directives_.push_back({std::string(target), max_level});
}

// An empty target is a prefix of everything and the shortest match, so it acts as the default.
// With "info,brelvo::db=debug", a Debug event (4) passes for "brelvo::db::pool" but fails for
// "brelvo::net", where Info (3) applies. No match means disabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() > best->target.size()) best = &d;
  }
  if (!best) return false;
  return best->max_level && static_cast<int>(level) <= static_cast<int>(*best->max_level);
}

bool install(Sink sink) {
  auto& s = installed();
  std::unique_lock lock(s.mu);
  if (s.sink) return false;
  s.sink = std::move(sink);
  return true;
}

void replace_for_tests(std::optional<Sink> sink) {
  auto& s = installed();
  std::unique_lock lock(s.mu);
  s.sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  return s.sink && s.sink->filter.enabled(level, target);
}

// Checks the filter again although Target already did, because the sink may change between the two
// locks.
void dispatch(Event event) {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  if (!s.sink || !s.sink->filter.enabled(event.level, event.target)) return;
  auto now = s.sink->clock ? s.sink->clock() : std::chrono::system_clock::now();
  std::string line = format_line(event, now, s.sink->color);
  // Taken after formatting, so threads wait only for the write. The writer must not log: write_mu
  // is not recursive.
  std::lock_guard write_lock(s.write_mu);
  s.sink->writer(line);
}

std::string beijing_time_string(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto shifted = now + hours(8);
  auto ms_total = duration_cast<milliseconds>(shifted.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Division truncates toward zero, so times before the shifted epoch need a borrow: -1 ms becomes
  // second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0)
    return "1970-01-01 08:00:00.000";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point now, bool color) {
  std::string out;
  out.reserve(96 + event.message.size());
  const bool is_error = event.level == Level::Error;
  if (is_error) out += "\x1b[31m";
  out += beijing_time_string(now);
  out.push_back(' ');
  out += level_text(event.level);
  out.push_back(' ');
  std::string_view target = event.target;
  // Shortens only the printed name; filtering has already used the full target.
  if (target.size() >= 8 && target.substr(0, 8) == "webview:") target = "webview";
  out += target;
  out.push_back(' ');
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(' ');
    first = false;
  };
  if (!event.message.empty()) {
    sep();
    out += event.message;
  }
  for (const auto& f : event.fields) {
    // Skipping before sep() avoids a stray space.
    if (f.name.rfind("log.", 0) == 0) continue;  // bookkeeping of bridged records
    sep();
    if (color) {
      out += "\x1b[3m" + f.name + "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      out += f.name;
      out.push_back('=');
    }
    if (f.quoted)
      escape_into(out, f.value);
    else
      out += f.value;
  }
  if (is_error) out += "\x1b[0m";
  out.push_back('\n');
  return out;
}

}  // namespace brelvo::log

namespace brelvo::log_plugin {

log::Filter filter_from_env() {
  std::optional<log::Filter> filter;
  if (const char* v = std::getenv(kFilterEnv)) filter = log::Filter::parse(v);
  if (!filter) filter = log::Filter::parse(TracingConfig{}.default_directive);
  // Added after parsing so they replace entries for the same targets. Both are needed: a
  // "sqlite::query=debug" from the environment would otherwise beat the shorter "sqlite".
  filter->add(kSqlTarget, log::Level::Warn);
  filter->add(kSqlQueryTarget, log::Level::Warn);
  return *filter;
}

// The clock stays empty, so dispatch uses the system clock. If a sink is already installed, it
// stays in place.
std::optional<TracingGuard> init_tracing() {
  const char* no_color = std::getenv("NO_COLOR");
  log::Sink sink;
  sink.filter = filter_from_env();
  sink.color = !(no_color && *no_color);
  sink.writer = [](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // write may accept only part of the line, so the loop resumes at the first unwritten byte.
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n <= 0) return;  // a failed write ends the line
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
  log::install(std::move(sink));
  return std::nullopt;
}

std::string beijing_now_string() { return log::beijing_time_string(std::chrono::system_clock::now()); }

}  // namespace brelvo::log_plugin
