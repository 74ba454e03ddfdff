// The real application on a virtual display with a private session bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/process.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"
#include "testkit/testkit.hpp"

namespace brelvo {
namespace {

namespace fs = std::filesystem;

struct AppRun {
  int code = -1;
  std::string log;
};

AppRun run_app(const fs::path& data, const std::string& until,
               std::vector<std::pair<std::string, std::string>> env = {}, int seconds = 600) {
  process::Options o;
  o.env = std::move(env);
  auto out = process::run_capture(
      {BRELVO_HEADLESS, data.string(), until, std::to_string(seconds), "--", BRELVO_APP_PATH}, o, "");
  AppRun r;
  if (out.ok()) {
    r.code = out->status.code;
    r.log = out->stdout_text;
  }
  return r;
}

bool has(const AppRun& r, std::string_view text) { return r.log.find(text) != std::string::npos; }

// How many times `text` is in `log`.
std::size_t occurrences(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A free loopback port for the socket server of one run.
std::string free_port() { return std::to_string(brelvo::testkit::unused_loopback_port()); }

// Runs `script` under bash with the program as $0 on the virtual display
// until a log line matches `until`; gives everything the run printed.
std::string run_launch_script(const fs::path& data, const std::string& until, const std::string& seconds,
                              const char* script, const char* program) {
  process::Options o;
  o.env = {{"SOCKET_PORT", free_port()}};
  auto out = process::run_capture({BRELVO_HEADLESS, data.string(), until, seconds, "--", "bash", "-c", script, program},
                                  o, "");
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? out->stdout_text : std::string();
}

TEST(Headless, FirstLaunchCreatesTheDatabaseAndShowsTheSelector) {
  testkit::TempDir tmp;
  AppRun r = run_app(tmp.path(), "Window workspace-selector created", {{"SOCKET_PORT", free_port()}});
  EXPECT_TRUE(has(r, "Window workspace-selector created: \"Choose Workspace\"")) << r.log;
  EXPECT_TRUE(has(r, "Window main hidden")) << r.log;
  // The number grammars the build put beside the executable are found.
  EXPECT_FALSE(has(r, "Failed to initialize WeText FST resources")) << r.log;
  EXPECT_TRUE(has(r, "[WeText] FST 资源初始化完成: " + (fs::path(BRELVO_APP_PATH).parent_path() / "fsts").string()))
      << r.log;
  EXPECT_TRUE(fs::exists(tmp / "share/com.quornit.brelvo/db.sqlite"));
  EXPECT_TRUE(fs::exists(tmp / "share/com.quornit.brelvo/davinci-plugin-token"));
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(has(r, "Cleanup complete")) << r.log;
}

TEST(Headless, WithAWorkspaceTheMainWindowIsShown) {
  testkit::TempDir tmp;
  fs::path data = tmp / "share/com.quornit.brelvo";
  fs::create_directories(tmp / "media");
  ASSERT_TRUE(db::configure_application_storage(data).ok());
  auto ws = models::workspace::register_workspace(db::workspace_database_path(), (tmp / "media").string());
  ASSERT_TRUE(ws.ok()) << ws.error();
  AppRun r = run_app(tmp.path(), "Window main shown", {{"SOCKET_PORT", free_port()}});
  EXPECT_TRUE(has(r, "Main window resized to")) << r.log;
  EXPECT_TRUE(has(r, "Window main shown")) << r.log;
  EXPECT_FALSE(has(r, "workspace-selector created")) << r.log;
  EXPECT_EQ(r.code, 0) << r.log;
}

// The plug-in link is one feature among many: with its port held by another
// program, or a FIFO where its token file belongs, the application starts
// without it and says why.
TEST(Headless, ABusySocketPortOrAnUnusableTokenFileLeavesTheLinkOff) {
  struct Case {
    const char* what;
    bool hold_port;
    std::string logged;
  };
  const Case cases[] = {
      {"the port is held", true, "Failed to start DaVinci socket server: Failed to listen for the DaVinci plugin on port "},
      {"a FIFO is the token file", false,
       "Failed to start DaVinci socket server: Cannot create or read the plug-in token "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir tmp;
    const fs::path data = tmp / "share/com.quornit.brelvo";
    fs::create_directories(data);
    std::string port = free_port();
    int fd = -1;
    if (c.hold_port) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::listen(fd, 1);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = std::to_string(ntohs(a.sin_port));
    } else {
      ASSERT_EQ(::mkfifo((data / "davinci-plugin-token").c_str(), 0600), 0);
    }
    AppRun r = run_app(tmp.path(), "Window workspace-selector created", {{"SOCKET_PORT", port}});
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(has(r, c.logged)) << r.log;
    EXPECT_TRUE(has(r, "Window workspace-selector created")) << r.log;
    EXPECT_EQ(r.code, 0) << r.log;
  }
}

TEST(Headless, AnInvalidStoredShortcutEndsTheStartUp) {
  testkit::TempDir tmp;
  fs::path data = tmp / "share/com.quornit.brelvo";
  fs::create_directories(data);
  std::ofstream(data / "preferences.json") << R"({"theme":"system","quick_pane_shortcut":"Hyper+Nothing"})";
  AppRun r = run_app(tmp.path(), "", {{"SOCKET_PORT", free_port()}});
  EXPECT_TRUE(has(r, "Failed to setup app: Invalid shortcut accelerator 'Hyper+Nothing'")) << r.log;
  EXPECT_EQ(r.code, 1);
}

// A second launch hands its arguments to the running instance and ends;
// a callback link whose state the sign-in never issued is dropped there.
TEST(Headless, ASecondLaunchReachesTheFirstInstance) {
  testkit::TempDir tmp;
  const char* script =
      "app=\"$0\"; \"$app\" & p=$!; trap 'kill -TERM $p; wait $p' TERM; "
      "for i in $(seq 3000); do grep -q 'Window workspace-selector created' \"$HOME/app.log\" && break; sleep 0.1; "
      "done; "
      "\"$app\" 'brelvo://auth/callback?code=1&state=forged'; echo \"second launch ended: $?\"; wait $p";
  std::string log = run_launch_script(tmp.path(), "Ignoring auth callback", "600", script, BRELVO_APP_PATH);
  EXPECT_NE(log.find("Second launch with 2 argument(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("second launch ended: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("Ignoring auth callback URL without a valid sign-in state"), std::string::npos) << log;
  // Only the first instance set the application up.
  EXPECT_EQ(log.find("Application starting up"), log.rfind("Application starting up")) << log;
}

// The desktop's activation of the running instance over the session bus,
// and a second launch without arguments, both reach the dock-click path:
// the open selector comes to the front.
TEST(Headless, TheDesktopsActivationAndASecondLaunchBringTheSelectorForward) {
  testkit::TempDir tmp;
  const char* script =
      "app=\"$0\"; \"$app\" & p=$!; trap 'kill -TERM $p; wait $p' TERM; "
      "for i in $(seq 3000); do grep -q 'Window workspace-selector created' \"$HOME/app.log\" && break; sleep 0.1; "
      "done; "
      "gdbus call --session --dest com.quornit.brelvo --object-path /com/quornit/brelvo "
      "--method org.freedesktop.Application.Activate '{}' >/dev/null; echo \"activation sent: $?\"; "
      "for i in $(seq 3000); do grep -q 'Workspace selector reopened' \"$HOME/app.log\" && break; sleep 0.1; done; "
      "\"$app\"; echo \"second launch ended: $?\"; wait $p";
  std::string log = run_launch_script(tmp.path(), "second launch ended", "600", script, BRELVO_APP_PATH);
  EXPECT_NE(log.find("activation sent: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("Activated by the desktop"), std::string::npos) << log;
  EXPECT_NE(log.find("second launch ended: 0"), std::string::npos) << log;
  const auto first = log.find("Workspace selector reopened from dock");
  ASSERT_NE(first, std::string::npos) << log;
  // Once for the activation, once for the second launch.
  EXPECT_NE(log.find("Workspace selector reopened from dock", first + 1), std::string::npos) << log;
}

// The probe application: its main page calls commands and takes a sign-in
// state; second launches bring a callback with that state (delivered once),
// the same callback again and one without a state (both dropped); then the
// page moves to another origin, whose calls get no answer.
TEST(Headless, PagesCallCommandsAndSignInCallbacksArriveOnce) {
  testkit::TempDir tmp;
  const char* script =
      "app=\"$0\"; \"$app\" & p=$!; trap 'kill -TERM $p; wait $p' TERM; state=; "
      "for i in $(seq 3000); do state=$(grep -o 'probe auth state: [0-9a-f]*' \"$HOME/app.log\" | head -n1 | "
      "sed 's/.*: //'); [ -n \"$state\" ] && break; sleep 0.1; done; "
      "\"$app\" \"brelvo://auth/callback?code=7&state=$state\"; "
      "\"$app\" \"brelvo://auth/callback?code=7&state=$state\"; "
      "\"$app\" 'brelvo://auth/callback?code=8'; wait $p";
  std::string log = run_launch_script(tmp.path(), "probe foreign report", "600", script, BRELVO_PROBE_PATH);
  auto count = [&](std::string_view text) { return occurrences(log, text); };
  // One allowed and one forbidden command, both answered.
  EXPECT_EQ(
      count(
          R"(probe answers: allowed={"ok":"2.7.1"} forbidden={"error":"Command plugin:window|hide not allowed by ACL"})"),
      1u)
      << log;
  // The callback with the issued state reaches the page once.
  EXPECT_EQ(count("probe auth delivered 1: \"brelvo://auth/callback?code=7&state="), 1u) << log;
  EXPECT_EQ(count("probe auth delivered 2"), 0u) << log;
  EXPECT_EQ(count("Ignoring auth callback URL without a valid sign-in state"), 2u) << log;
  // The foreign page reaches the message handler but gets no answer.
  EXPECT_EQ(count("probe foreign report: handler=true&answered=false"), 1u) << log;
  EXPECT_EQ(count("Dropped a call without the invoke key from window main"), 2u) << log;
}

// A web process that ends under a window (here killed from outside, as a
// crash or the system's memory killer would) does not leave the window
// blank: the shell says why and loads the page again, which runs afresh.
// A page whose web process keeps ending is loaded three times, not for ever.
TEST(Headless, APageWhoseWebProcessEndsIsLoadedAgain) {
  testkit::TempDir tmp;
  const char* script =
      "app=\"$0\"; \"$app\" & p=$!; trap 'kill -TERM $p; wait $p' TERM; "
      "loads() { grep -c 'probe auth state' \"$HOME/app.log\"; }; "
      "wait_loads() { for i in $(seq 3000); do [ \"$(loads)\" -ge $1 ] && break; sleep 0.1; done; }; "
      // A web process killed while it starts (before it has told WebKit its
      // process id) ends the whole application inside WebKit: the web
      // processes are killed only while each has loaded WebKit's injected
      // bundle, which it does after that.
      "web() { pgrep -P $p -f WebKitWebProcess; }; "
      "started() { local c=0 w; for w in $(web); do grep -q injectedbundle /proc/$w/maps 2>/dev/null || return 1; "
      "c=$((c+1)); done; [ $c -ge $1 ]; }; "
      "wait_started() { for i in $(seq 3000); do started $1 && break; sleep 0.1; done; }; "
      "end_web() { wait_started 1; for w in $(web); do kill -KILL $w; done; echo 'web processes killed'; }; "
      "wait_loads 1; wait_started 1; "
      "echo \"cpu painting: $(tr '\\0' '\\n' < /proc/$(web | head -n 1)/environ | "
      "grep -c '^WEBKIT_SKIA_ENABLE_CPU_RENDERING=1$')\"; "
      "for n in 2 3 4; do end_web; wait_loads $n; done; end_web; "
      "for i in $(seq 3000); do grep -q 'window main ended (it crashed) 4 times' \"$HOME/app.log\" && break; "
      "sleep 0.1; done; "
      "echo \"page loads: $(loads)\"; wait $p";
  std::string log = run_launch_script(tmp.path(), "page loads: ", "600", script, BRELVO_PROBE_PATH);
  auto count = [&](std::string_view text) { return occurrences(log, text); };
  EXPECT_EQ(count("web processes killed"), 4u) << log;
  EXPECT_EQ(count("The web process of window main ended (it crashed); its page brelvo-app://localhost/index.html"
                  "?foreign="),
            3u)
      << log;
  EXPECT_EQ(count("The web process of window main ended (it crashed) 4 times within a minute of each other; its page "
                  "is not loaded again"),
            1u)
      << log;
  EXPECT_NE(log.find("page loads: 4"), std::string::npos) << log;
  // Without a GPU's render node the web processes paint on the CPU, as the
  // shell says; with one they keep WebKit's GPU painting.
  bool gpu = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    gpu = gpu || it->path().filename().string().starts_with("renderD");
  }
  EXPECT_NE(log.find(gpu ? "cpu painting: 0" : "cpu painting: 1"), std::string::npos) << log;
  EXPECT_EQ(count("No GPU render node in /dev/dri: web pages are painted on the CPU"), gpu ? 0u : 1u) << log;
  // Each page loaded again answers its calls as before.
  EXPECT_EQ(
      count(
          R"(probe answers: allowed={"ok":"2.7.1"} forbidden={"error":"Command plugin:window|hide not allowed by ACL"})"),
      4u)
      << log;
}

}  // namespace
}  // namespace brelvo
