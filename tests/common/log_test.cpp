/*
 * Checks how a log event becomes a line of text, which events a filter lets through, and what
 * reaches an installed sink. The line tests pass `format_line` a fixed instant so the whole line
 * can be compared. Tests of `filter_from_env` set its variable through a scoped guard first, and
 * the dispatch test swaps the process-wide sink and takes it off again.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testkit/testkit.hpp"

namespace brelvo::log {
namespace {

using namespace std::chrono;

// Adds a time of day to a UTC calendar date. The date is not checked, so pass one that exists.
system_clock::time_point at_utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  auto date = sys_days{year{y} / month{mo} / day{d}};
  return date + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// The first instant crosses midnight: 16:30 UTC is 00:30 on the next day. Microseconds are cut, so
// 999999 gives .999; rounding up would carry into the next second.
TEST(LogTimestamp, IsUtcPlusEightWithCutMilliseconds) {
  EXPECT_EQ(beijing_time_string(at_utc(2024, 1, 1, 16, 30, 0, 123456)), "2024-01-02 00:30:00.123");
  EXPECT_EQ(beijing_time_string(at_utc(2024, 1, 1, 0, 0, 0, 999999)), "2024-01-01 08:00:00.999");
  EXPECT_EQ(beijing_time_string(system_clock::time_point{}), "1970-01-01 08:00:00.000");
}

// String values are quoted with inner quotes escaped, numbers stay bare. Colour adds codes around
// the field name and the equals sign and leaves the rest of this line unchanged.
TEST(LogLine, FormatsLevelTargetMessageAndFields) {
  auto now = at_utc(2024, 1, 1, 16, 30, 0, 123456);
  Event e{Level::Info, "brelvo::db", "opened", {{"path", "a \"b\""}, {"count", 3}}};
  EXPECT_EQ(format_line(e, now, false),
            "2024-01-02 00:30:00.123 INFO brelvo::db opened path=\"a \\\"b\\\"\" count=3\n");
  EXPECT_EQ(format_line(e, now, true),
            "2024-01-02 00:30:00.123 INFO brelvo::db opened \x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m\"a \\\"b\\\"\" "
            "\x1b[3mcount\x1b[0m\x1b[2m=\x1b[0m3\n");
}

TEST(LogLine, ErrorLinesAreRedEvenWithoutColour) {
  auto now = at_utc(2024, 1, 1, 16, 30, 0, 0);
  Event e{Level::Error, "x", "boom", {}};
  auto line = format_line(e, now, false);
  // The newline comes after the colour reset, so it stays the line's last byte.
  EXPECT_TRUE(line.starts_with("\x1b[31m"));
  EXPECT_TRUE(line.ends_with("\x1b[0m\n"));
}

// Everything after "webview:" is cut from the target, but a longer name such as "webviewer" stays
// whole. The two `log.` fields vanish without leaving a trailing space.
TEST(LogLine, WebviewTargetsAndBridgeFields) {
  auto now = at_utc(2024, 1, 1, 0, 0, 0, 0);
  EXPECT_NE(format_line({Level::Info, "webview:src/app.ts:12", "hi", {}}, now, false).find(" INFO webview hi"),
            std::string::npos);
  EXPECT_NE(format_line({Level::Info, "webviewer", "hi", {}}, now, false).find(" INFO webviewer hi"),
            std::string::npos);
  auto bridged = format_line({Level::Info, "plugin", "msg", {{"log.target", "p"}, {"log.line", 3}}}, now, false);
  EXPECT_TRUE(bridged.ends_with(" INFO plugin msg\n"));
}

TEST(LogFilter, DefaultInfoAndSqlHeldAtWarn) {
  // The guard must come before the filter, which takes its directives from this variable.
  testkit::ScopedEnv env(log_plugin::kFilterEnv, nullptr);
  Filter f = log_plugin::filter_from_env();
  EXPECT_TRUE(f.enabled(Level::Info, "brelvo::anything"));
  EXPECT_FALSE(f.enabled(Level::Debug, "brelvo::anything"));
  EXPECT_TRUE(f.enabled(Level::Warn, "sqlite"));
  EXPECT_FALSE(f.enabled(Level::Info, "sqlite"));
  EXPECT_FALSE(f.enabled(Level::Info, "sqlite::query"));
}

TEST(LogFilter, DebugEverywhereStillHoldsSqlAtWarn) {
  // Asking for sqlite=trace does not lift the hold: sqlite and the targets below it stay at warn.
  testkit::ScopedEnv env(log_plugin::kFilterEnv, "debug,sqlite=trace");
  Filter f = log_plugin::filter_from_env();
  EXPECT_TRUE(f.enabled(Level::Debug, "brelvo::x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "sqlite"));
  EXPECT_FALSE(f.enabled(Level::Info, "sqlite::query"));
}

TEST(LogFilter, InvalidDirectivesFallBackToInfo) {
  testkit::ScopedEnv env(log_plugin::kFilterEnv, "loud!!");
  Filter f = log_plugin::filter_from_env();
  EXPECT_TRUE(f.enabled(Level::Info, "a"));
  EXPECT_FALSE(f.enabled(Level::Debug, "a"));
}

TEST(LogFilter, MostSpecificTargetWins) {
  // "brelvo::db::noisy" matches all three directives and the longest target decides, so even
  // errors are off there.
  auto f = Filter::parse("warn,brelvo::db=debug,brelvo::db::noisy=off");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->enabled(Level::Info, "brelvo::core"));
  EXPECT_TRUE(f->enabled(Level::Debug, "brelvo::db"));
  EXPECT_FALSE(f->enabled(Level::Error, "brelvo::db::noisy"));
}

TEST(LogDispatch, InstalledSinkReceivesFilteredWholeLines) {
  std::vector<std::string> lines;
  std::mutex mu;
  Sink sink;
  sink.filter = *Filter::parse("info");
  sink.color = false;
  sink.clock = [] { return at_utc(2024, 1, 1, 16, 30, 0, 123456); };
  // The writer holds references to `lines` and `mu`, so the sink has to be removed before this
  // test returns. It copies each view into a string of its own.
  sink.writer = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  replace_for_tests(std::move(sink));
  constexpr Target t{"brelvo::test"};
  t.info("hello {}", 42);
  t.debug("hidden");
  replace_for_tests(std::nullopt);
  t.info("after removal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2024-01-02 00:30:00.123 INFO brelvo::test hello 42\n");
}

}  // namespace
}  // namespace brelvo::log
