// Leveled, structured logging for the whole application process.
//
// An event has a level, a target (the module path of the code that logs, such
// as "brelvo::db") and fields; the field "message" carries the text. Each
// module names its target once and logs through it:
//
//   inline constexpr brelvo::log::Target kLog{"brelvo::workspace"};
//   kLog.info("Opened workspace {}", id);
//   kLog.event(Level::Warn, "probe failed", {{"path", path}});
//
// Nothing is written until `log_plugin::init_tracing` installs the logger;
// events before that are dropped. Lines go to standard output whole, so lines
// of different threads never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace brelvo::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_text(Level level);

// A field other than "message". Text values are written quoted and escaped.
struct Field {
  std::string name;
  std::string value;
  bool quoted = true;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
  Field(std::string n, T v) : name(std::move(n)), value(fmt::format("{}", v)), quoted(false) {}
};

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;  // in the order they were recorded
};

// A parsed filter: "info", "brelvo::db=debug,warn", ... The most specific
// (longest) matching target prefix decides; "off" silences a target.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  void add(std::string_view target, std::optional<Level> max_level);  // nullopt = off
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> max_level;
  };
  std::vector<Directive> directives_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Writer = std::function<void(std::string_view line)>;

struct Sink {
  Filter filter;
  Writer writer;  // receives whole lines, newline included
  Clock clock;
  bool color = true;
};

// Installs the process-wide logger; false when one is installed already.
bool install(Sink sink);
// Replaces the installed logger (tests only).
void replace_for_tests(std::optional<Sink> sink);

bool enabled(Level level, std::string_view target);
void dispatch(Event event);

// One line of output for `event` at time `now`, newline included.
std::string format_line(const Event& event, std::chrono::system_clock::time_point now, bool color);

// `now` at UTC+8 as "YYYY-MM-DD HH:MM:SS.mmm".
std::string beijing_time_string(std::chrono::system_clock::time_point now);

class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  void event(Level level, std::string message, std::initializer_list<Field> fields = {}) const {
    if (!enabled(level, name_)) return;
    dispatch(Event{level, name_, std::move(message), std::vector<Field>(fields)});
  }

  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Trace, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void log(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level, name_)) return;
    dispatch(Event{level, name_, fmt::format(f, std::forward<A>(a)...), {}});
  }
  std::string_view name_;
};

}  // namespace brelvo::log

namespace brelvo::log_plugin {

// The logger's configuration. The application uses the default only.
struct TracingConfig {
  std::string file_prefix = "app";
  std::string default_directive = "info";
  std::optional<std::string> log_dir;
  bool json = false;
};

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterEnv = "BRELVO_LOG";

// The targets of the SQL access layer, held at WARN whatever the filter says.
inline constexpr std::string_view kSqlTarget = "sqlite";
inline constexpr std::string_view kSqlQueryTarget = "sqlite::query";

// Nothing needs to outlive the process with the default configuration.
struct TracingGuard {};

// The filter from BRELVO_LOG (or "info" when it is absent or does not
// parse), plus the SQL layer's WARN directives.
log::Filter filter_from_env();

// Installs the process-wide logger writing to standard output; colour unless
// NO_COLOR is set to a non-empty text. Call once, first thing in the run.
std::optional<TracingGuard> init_tracing();

// The current time at UTC+8, "YYYY-MM-DD HH:MM:SS.mmm".
std::string beijing_now_string();

}  // namespace brelvo::log_plugin
