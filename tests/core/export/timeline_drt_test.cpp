// The DRT path: the Resolve script run under lua5.4 against a stub Resolve(),
// and fake script runners for success, failure, a stale output and a
// missing runner.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "core/export/timeline_export.hpp"
#include "engine/kit/capped_child.hpp"
#include "output_at.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;

// Records every call on standard output; paths as hex so any byte shows.
// With WRITE set, Export writes the file it is given.
std::string resolve_stub(bool write) {
  // The flag is written as a Lua literal in front of the stub, where the Export function can see
  // it. Resolve is global, so a script appended to the same file finds it.
  return std::string("local STUB_WRITE = ") + (write ? "true" : "false") + R"LUA(
local function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
local function note(s) io.write(s, "\n") end
local stub_timeline = {}
function stub_timeline:Export(path, kind)
  note("Export " .. hex(path) .. " " .. tostring(kind))
  if STUB_WRITE then local f = assert(io.open(path, "w")); f:write("DRT"); f:close() end
  return true
end
local stub_pool = {}
function stub_pool:ImportTimelineFromFile(p) note("Import " .. hex(p)); return stub_timeline end
function stub_pool:DeleteTimelines(list) note("DeleteTimelines " .. tostring(list[1] == stub_timeline)); return true end
local stub_project = {}
function stub_project:GetMediaPool() note("GetMediaPool"); return stub_pool end
function stub_project:GetCurrentTimeline() note("GetCurrentTimeline"); return "previous" end
function stub_project:SetCurrentTimeline(t) note("SetCurrentTimeline " .. t); return true end
local stub_pm = {}
function stub_pm:GetCurrentProject() note("GetCurrentProject"); return stub_project end
function Resolve()
  note("Resolve")
  return {EXPORT_DRT = "drt", GetProjectManager = function(self) note("GetProjectManager"); return stub_pm end}
end
)LUA";
}

// Must give the same text as the stub's "%02x": two lowercase digits a byte. The loop variable is
// unsigned so that a byte such as 0xC3 indexes the table as 12 and 3 and never goes negative.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Reads standard output to its end before waiting, since a child that fills the pipe would block
// while nobody reads it. The standard error is fetched only after the wait. If the spawn fails,
// the failure is recorded, the list is empty and err_text stays untouched.
std::vector<std::string> run_lines(const std::vector<std::string>& argv, std::string* err_text = nullptr) {
  auto child = process::Child::spawn(argv);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child.ok()) return {};
  std::vector<std::string> lines;
  const Status read = child->for_each_line(64 * 1024, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(child->wait().ok());
  if (err_text) *err_text = child->stderr_tail();
  return lines;
}

TEST(ResolveScript, RunsUnderLuaInOrderWithEveryByteOfThePaths) {
  testkit::TempDir dir;
  // Quotes, backslashes, a newline and UTF-8 bytes all have to survive the quoting into Lua
  // strings. The digit after the newline is deliberate input: a newline written as \10 and
  // followed by 7 would be read by Lua as \107, the letter k.
  const std::string xml = "/tmp/a \"quoted\"/back\\slash/caf\xC3\xA9\n7.xml";
  const std::string out = "/out/\"x\"\\1\\\\2/\xE5\x89\xAA.drt";
  const auto script = render_resolve_script(xml, out);
  EXPECT_EQ(script.find("\\u"), std::string::npos);
  EXPECT_EQ(script.back(), '\n');
  testkit::write_file(dir / "run.lua", resolve_stub(false) + script);
  std::string err_text;
  const auto lines = run_lines({"/usr/bin/lua5.4", (dir / "run.lua").string()}, &err_text);
  // The order matters as much as the calls: the current timeline is asked for before the import,
  // so that it can be set again before the imported one is deleted.
  EXPECT_EQ(lines, (std::vector<std::string>{"Resolve", "GetProjectManager", "GetCurrentProject", "GetMediaPool",
                                             "GetCurrentTimeline", "Import " + hex(xml), "Export " + hex(out) + " drt",
                                             "SetCurrentTimeline previous", "DeleteTimelines true"}))
      << err_text;
}

TEST(ResolveScript, MarkersOfAMissingResolveAndProject) {
  testkit::TempDir dir;
  const auto script = render_resolve_script("/x.xml", "/y.drt");
  struct Case {
    std::string stub, marker;
  };
  // The first stub has no Resolve object at all. The second has one but gets nil for the project
  // manager, which must already count as a missing project.
  for (const auto& c : std::vector<Case>{{"function Resolve() return nil end\n", "BRELVO_RESOLVE_UNAVAILABLE"},
                                         {"function Resolve() return {GetProjectManager = function() return nil end} "
                                          "end\n",
                                          "BRELVO_RESOLVE_PROJECT_UNAVAILABLE"}}) {
    testkit::write_file(dir / "m.lua", c.stub + script);
    std::string err_text;
    run_lines({"/usr/bin/lua5.4", (dir / "m.lua").string()}, &err_text);
    EXPECT_NE(err_text.find(c.marker), std::string::npos) << err_text;
  }
}

// A fake script runner: a shell script with a body of the test's choice.
fs::path fake_runner(const fs::path& dir, const std::string& body) {
  // The name is fixed, so a second call in the same folder replaces the runner made before, and
  // the paths returned by both calls are equal. The script needs its execute bit, as the export
  // starts it as a program.
  const auto path = dir / "fuscript";
  testkit::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Ten seconds of picture and sound with the one second from 1.0 to 2.0 kept: enough for a valid
// timeline, so any failure in these tests comes from the runner.
TimelineInput drt_input() {
  TimelineInput in;
  in.timeline_name = "Cut";
  in.clip_name = "Talk";
  in.media_path = "/media/Talk.mov";
  in.media_url = media_file_url(in.media_path);
  in.media.duration = 10.0;
  in.media.has_video = in.media.has_audio = true;
  in.ranges = {{1.0, 2.0}};
  return in;
}

// Sorted because a directory iterator promises no order. Hidden names are listed too, so a partial
// left behind shows up in the comparisons.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DrtExport, FakeRunnerOutcomes) {
  testkit::TempDir dir;
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "out");
  // Gives the export a temporary folder of the test's own, so that an empty listing afterwards
  // proves its temporary files were removed.
  testkit::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").c_str());
  testkit::write_file(dir / "stub.lua", resolve_stub(true));
  const auto output = dir / "out" / "cut \"1\".drt";

  // Success: the runner is called with -l lua and the script, Resolve writes
  // the DRT, and neither temporary file survives.
  const auto ok_runner = fake_runner(
      dir.path(), "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\ncp \"$3\" '" +
                      (dir / "seen.lua").string() + "'\ncat '" + (dir / "stub.lua").string() + "' \"$3\" > '" +
                      (dir / "run.lua").string() + "'\nexec /usr/bin/lua5.4 '" + (dir / "run.lua").string() + "'\n");
  // The runner keeps its arguments and the script ($3), then puts the writing stub in front of
  // that script and runs both under Lua. The DRT therefore lands wherever the script itself tells
  // Export to write. Every export in this test gets a newly opened output for the same path.
  auto r = export_drt_with_resolve(export_test::output_at(output), drt_input(), ok_runner);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testkit::read_file(output), "DRT");
  const auto args = testkit::read_file(dir / "args");
  // rfind with position 0 tests for a prefix: the first two arguments are exactly "-l" and "lua".
  EXPECT_EQ(args.rfind("-l\nlua\n", 0), 0u) << args;
  EXPECT_NE(args.find("/brelvo-"), std::string::npos);
  EXPECT_NE(args.find(".lua\n"), std::string::npos);
  EXPECT_TRUE(entries(dir / "tmp").empty());
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"cut \"1\".drt"});

  // The runner fails: its trimmed standard error is the reason.
  const auto failing = fake_runner(dir.path(), "echo '  BRELVO_RESOLVE_PROJECT_UNAVAILABLE  ' >&2\nexit 1\n");
  r = export_drt_with_resolve(export_test::output_at(output), drt_input(), failing);
  ASSERT_FALSE(r.ok());
  // The spaces that the runner printed around the marker are gone, and its standard error is
  // appended to the fixed sentence.
  EXPECT_EQ(r.error(), "DaVinci Resolve could not export the DRT timeline: BRELVO_RESOLVE_PROJECT_UNAVAILABLE");
  EXPECT_TRUE(entries(dir / "tmp").empty());

  // Status 0 with no DRT written: the file of the earlier export does not count.
  testkit::write_file(output, "OLD");
  const auto silent = fake_runner(dir.path(), "echo done\nexit 0\n");
  r = export_drt_with_resolve(export_test::output_at(output), drt_input(), silent);
  ASSERT_FALSE(r.ok());
  // With nothing on standard error, the text on standard output serves as the reason.
  EXPECT_EQ(r.error(), "DaVinci Resolve could not export the DRT timeline: done");
  // The earlier file must stay as it was: a failed export neither truncates nor replaces it, and
  // the listing shows no second file beside it.
  EXPECT_EQ(testkit::read_file(output), "OLD");
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"cut \"1\".drt"});

  // No runner.
  r = export_drt_with_resolve(export_test::output_at(output), drt_input(), dir / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "DaVinci Resolve's script interpreter was not found. Install DaVinci Resolve before exporting a DRT "
            "timeline.");
  EXPECT_TRUE(entries(dir / "tmp").empty());
}

// A script host that prints far more than any message can show, then its
// reason: the export fails with the end of what it printed, in a process
// whose address space is capped far below what holding all of it takes.
TEST(DrtExport, ARunnerThatFloodsItsOutputFailsWithItsLastWords) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  testkit::TempDir dir;
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "out");
  testkit::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").c_str());
  const auto flooding =
      fake_runner(dir.path(), "head -c 1073741824 /dev/zero | tr '\\0' x\nprintf '\\nBRELVO_RESOLVE_FAILED\\n'\nexit 1\n");
  // Runs in a child because the address cap holds for a whole process and would starve the tests
  // that follow. The number returned is the exit code checked below: 14 if the cap could not be
  // set, 1 if the export succeeded, 2 if the message is too long, 3 if it ends wrongly.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir.path() / "stderr", [&] {
    // The cap is 256 MiB while the runner prints 1 GiB, so keeping the whole output cannot
    // succeed.
    if (!orvikasr_testkit::cap_address_space(std::uint64_t{256} << 20)) return 14;
    auto r = export_drt_with_resolve(export_test::output_at(dir / "out" / "cut.drt"), drt_input(), flooding);
    if (r) return 1;
    // Prints at most the last 80 bytes. The min keeps the subtraction from wrapping around when
    // the message is shorter than that.
    std::fprintf(stderr, "%zu bytes: ...%s\n", r.error().size(),
                 r.error().substr(r.error().size() - std::min<std::size_t>(r.error().size(), 80)).c_str());
    if (r.error().size() > std::size_t{128} << 10) return 2;
    return r.error().ends_with("\nBRELVO_RESOLVE_FAILED") ? 0 : 3;
  });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_TRUE(entries(dir / "out").empty());
}

TEST(DrtExport, RunnerIsFoundOnlyAtAnAbsoluteExecutablePath) {
  testkit::TempDir dir;
  const auto runner = fake_runner(dir.path(), "exit 0\n");
  EXPECT_EQ(find_fuscript(runner.string()), runner);
  EXPECT_EQ(find_fuscript((dir / "none").string()), std::nullopt);
  // A bare name is refused, not searched for.
  EXPECT_EQ(find_fuscript(std::string("fuscript")), std::nullopt);
  testkit::write_file(dir / "plain", "x");
  // The file exists and its path is absolute, but it was never made executable.
  EXPECT_EQ(find_fuscript((dir / "plain").string()), std::nullopt);
}

}  // namespace
}  // namespace brelvo::export_timeline
