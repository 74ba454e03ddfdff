// The DaVinci commands through brelvo-invoke with only real parts: the
// harness's own socket server and a real plug-in peer (and the link's start
// with its port held, with hostile token files and right after a restart), a loopback HTTPS
// release server with a test authority, a signed archive, a plug-in folder
// of the test's own and a helper process tree.
#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include "helper_tree.hpp"
#include "invoke_client.hpp"
#include "plugin_peer.hpp"
#include "release_server.hpp"
#include "testkit/testkit.hpp"
#include "testkit/zip_fixture.hpp"

namespace brelvo::testkit {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_port() { return brelvo::testkit::unused_loopback_port(); }

std::string hex_of(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(DavinciCommands, EveryCommandThroughTheHarnessWithRealParts) {
  ASSERT_GE(sodium_init(), 0);
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data";
  const fs::path plugins = root / "Workflow Integration Plugins";
  const std::string token(64, 'a');
  write_file(data / "davinci-plugin-token", token);
  fs::permissions(data / "davinci-plugin-token", fs::perms::owner_read | fs::perms::owner_write);

  // The signed plug-in archive on the release server.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const std::string archive = zip({{"com.quornit.brelvo/manifest.xml", "<manifest/>"},
                                   {"com.quornit.brelvo/package.json", R"({"version":"3.1.0"})"},
                                   {"com.quornit.brelvo/main.js", "main"}});
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_final_create(&st, sig.data(), nullptr, sk.data());
  ReleaseServer releases(root);
  const std::string archive_url = releases.url("/brelvo/davinci/plugin-3.1.0.zip");
  const std::string manifest = R"({"version":"3.1.0","windows_url":")" + archive_url + R"(","mac_url":")" +
                               archive_url + R"(","url":")" + archive_url + R"("})";
  releases.route("/brelvo/davinci/latest.json", {200, manifest, manifest.size()});
  releases.route("/brelvo/davinci/plugin-3.1.0.zip", {200, archive, archive.size()});
  const std::string sig_text = hex_of(sig.data(), sig.size());
  releases.route("/brelvo/davinci/plugin-3.1.0.zip.sig", {200, sig_text, sig_text.size()});

  // The plug-in, once the harness's server listens.
  const std::uint16_t port = free_port();
  std::mutex imported_mu;
  std::string imported;
  auto peer_started = std::async(std::launch::async, [&] {
    return std::make_unique<PluginPeer>(port, token, [&](const nlohmann::json& m) {
      if (m["method"] == "import_subtitles") {
        // Read as the plug-in imports it: once acknowledged it is removed.
        std::lock_guard lock(imported_mu);
        imported = read_file(m["params"]["filePath"].get<std::string>());
        return PluginPeer::Answer{{PluginPeer::reply(m["id"], {{"ok", true}})}};
      }
      if (m["method"] != "append_highlights" || m["params"]["autoAddSubtitles"] != true) return PluginPeer::Answer{};
      nlohmann::json subs = nlohmann::json::array();
      for (const auto& c : m["params"]["clips"]) {
        for (const auto& s : c["subtitles"]) subs.push_back(s);
      }
      return PluginPeer::Answer{{PluginPeer::reply(
          m["id"], {{"ok", true}, {"inserted", m["params"]["clips"].size()}, {"timelineId", "t1"}, {"timelineSubtitles", subs}})}};
    }, std::chrono::milliseconds(20000));
  });
  HelperTree tree;
  ASSERT_TRUE(tree.started());

  nlohmann::json clips = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) {
    clips.push_back({{"startSeconds", i * 2.0},
                     {"endSeconds", i * 2.0 + 1.5},
                     {"text", "c"},
                     {"subtitles", {{{"startSeconds", i * 2.0}, {"endSeconds", i * 2.0 + 1.0}, {"text", "Hi, there."}}}}});
  }
  const std::string requests =
      R"({"cmd":"set_config_value","args":{"key":"settings.davinci_plugin_directory","value":"$PLUGINS"}})"
      "\n"
      R"({"cmd":"set_config_value","args":{"key":"settings.davinci_plugin_public_key","value":"$KEY"}})"
      "\n"
      R"({"wait":{"event":"davinci-plugin-connection","count":1}})"
      "\n"
      R"({"cmd":"get_davinci_plugin_status"})"
      "\n"
      R"({"cmd":"create_davinci_timeline","args":{"request":{"name":"Cut","highlights":[{"clipPath":"/m/a.mp4","inSeconds":1,"outSeconds":2}]}}})"
      "\n" +
      nlohmann::json{{"cmd", "send_clips_to_davinci"},
                     {"args", {{"request", {{"sourceFilePath", "/m/a.mp4"}, {"clips", clips}, {"autoAddSubtitles", true}}}}}}
          .dump() +
      "\n"
      R"({"cmd":"is_davinci_plugin_installed"})"
      "\n"
      R"({"cmd":"install_davinci_plugin"})"
      "\n"
      R"({"cmd":"is_davinci_plugin_installed"})"
      "\n"
      R"({"cmd":"get_davinci_plugin_installation"})"
      "\n"
      R"({"cmd":"open_davinci_plugin_directory"})"
      "\n"
      R"({"cmd":"close_davinci_plugin_processes"})"
      "\n"
      R"({"cmd":"delete_davinci_plugin"})"
      "\n"
      R"({"cmd":"is_davinci_plugin_installed"})"
      "\n";
  auto run = run_brelvo_invoke(
      data, replaced(replaced(requests, "$PLUGINS", plugins.string()), "$KEY", hex_of(pk.data(), pk.size())),
      {{"SOCKET_PORT", std::to_string(port)},
       {"TMPDIR", root.string()},
       {"DAVINCI_PLUGIN_RELEASE_URL", releases.url("/brelvo/davinci/latest.json")},
       {"BRELVO_INVOKE_DAVINCI_CA_FILE", releases.ca_file().string()},
       {"BRELVO_INVOKE_DAVINCI_RESOLVE", releases.resolve()}});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  auto peer = peer_started.get();
  ASSERT_TRUE(peer->ready());

  // The connection event comes whenever the plug-in's hello is read: once,
  // before the wait for it ends.
  const std::string connected = R"({"event":"davinci-plugin-connection","payload":{"status":"connected"}})";
  std::vector<std::string> lines;
  int events = 0;
  for (const std::string& l : run->lines) {
    if (l == connected) {
      ++events;
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& x) { return x.starts_with(R"({"waited")"); }));
      continue;
    }
    if (!l.empty() && l.find("workspace-tree-changed") == std::string::npos) lines.push_back(replaced(l, root.string(), "$ROOT"));
  }
  EXPECT_EQ(events, 1);
  const std::string installation =
      R"({"ok":{"latestVersion":"3.1.0","downloadUrl":")" + replaced(archive_url, root.string(), "$ROOT") +
      R"(","installedVersions":["3.1.0"],"pluginDirectory":"$ROOT/Workflow Integration Plugins"}})";
  const std::vector<std::string> want = {
      R"({"ok":null})",
      R"({"ok":null})",
      R"({"waited":"davinci-plugin-connection","count":1})",
      R"({"ok":"connected"})",
      R"({"ok":{"clientCount":1,"clipCount":1}})",
      R"({"ok":{"clientCount":1,"clipCount":12}})",
      R"({"ok":false})",
      installation,
      R"({"ok":true})",
      installation,
      R"({"shell":"open-directory","path":"$ROOT/Workflow Integration Plugins"})",
      R"({"ok":null})",
      "CLOSED",
      R"({"ok":null})",
      R"({"ok":false})",
  };
  ASSERT_EQ(lines.size(), want.size()) << run->stderr_text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "CLOSED") {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\{"ok":[0-9]+\})"))) << lines[i];
      continue;
    }
    EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
  }

  // What the plug-in saw: the timeline, two groups of clips and the import.
  const auto got = peer->received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["method"], "create_timeline");
  EXPECT_EQ(got[1]["params"]["clips"].size(), 10u);
  EXPECT_EQ(got[2]["params"]["clips"].size(), 2u);
  EXPECT_EQ(got[2]["params"]["timelineId"], "t1");
  ASSERT_EQ(got[3]["method"], "import_subtitles");
  const fs::path srt = got[3]["params"]["filePath"].get<std::string>();
  // The private folder of the data folder, never the shared temporary one.
  EXPECT_EQ(srt.parent_path(), data / "davinci-subtitles");
  EXPECT_FALSE(fs::exists(root / "brelvo"));
  EXPECT_FALSE(fs::exists(srt));
  {
    std::lock_guard lock(imported_mu);
    EXPECT_EQ(imported.rfind("1\n00:00:00,000 --> 00:00:00,333\nHi\n\n2\n00:00:00,333 --> 00:00:01,000\nthere\n\n", 0), 0u)
        << imported;
  }
  // The plug-in folder after the delete, and the helper tree after the close.
  EXPECT_TRUE(fs::is_directory(plugins));
  EXPECT_FALSE(fs::exists(plugins / "com.quornit.brelvo"));
  int status = 0;
  ASSERT_EQ(::waitpid(tree.pid, &status, 0), tree.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  tree.pid = -1;
}

// A listener on `port` held by another program.
int hold_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection of local port `port` is in TIME_WAIT.
bool port_in_time_wait(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "06") {
      return true;
    }
  }
  return false;
}

const std::string kDisconnected = R"({"ok":"disconnected"})";
const std::string kConnected = R"({"ok":"connected"})";

// The plug-in, with the token the application keeps, gets in.
void expect_plugin_gets_in(InvokeSession& harness, std::uint16_t port, const fs::path& token_file) {
  std::string token = read_file(token_file);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto peer = std::async(std::launch::async, [&] { return std::make_unique<PluginPeer>(port, token); });
  EXPECT_EQ(harness.ask(R"({"wait":{"event":"davinci-plugin-connection","count":1}})").value_or(""),
            R"({"waited":"davinci-plugin-connection","count":1})");
  const std::unique_ptr<PluginPeer> plugin = peer.get();
  EXPECT_TRUE(plugin->ready());
  EXPECT_EQ(harness.ask(R"({"cmd":"get_davinci_plugin_status"})").value_or(""), kConnected);
}

// The application runs without the plug-in link when its port is held by
// another program, says why, and starts the link when asked once the port
// is free.
TEST(DavinciLink, AHeldPortLeavesTheApplicationRunningAndARetryStartsTheLink) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::uint16_t port = free_port();
  const int held = hold_port(port);
  ASSERT_GE(held, 0);
  auto harness = InvokeSession::start(data, {{"SOCKET_PORT", std::to_string(port)}});
  ASSERT_TRUE(harness.ok()) << harness.error();
  const std::string down = R"({"error":"The DaVinci plugin link is not running: Failed to listen for the DaVinci plugin on port )" +
                           std::to_string(port) + R"(: Address already in use"})";
  EXPECT_EQ(harness->ask(R"({"cmd":"get_davinci_plugin_status"})").value_or(""), down);
  EXPECT_EQ(harness->ask(R"({"cmd":"create_davinci_timeline","args":{"request":{"name":"Cut","highlights":[]}}})")
                .value_or(""),
            down);
  EXPECT_EQ(harness->ask(R"({"cmd":"get_app_version"})").value_or("").rfind(R"({"ok":")", 0), 0u);
  EXPECT_EQ(harness->ask(R"({"cmd":"retry_davinci_plugin_link"})").value_or(""), down);
  ::close(held);
  EXPECT_EQ(harness->ask(R"({"cmd":"retry_davinci_plugin_link"})").value_or(""), kDisconnected);
  EXPECT_EQ(harness->ask(R"({"cmd":"retry_davinci_plugin_link"})").value_or(""), kDisconnected);
  expect_plugin_gets_in(*harness, port, data / "davinci-plugin-token");
  EXPECT_EQ(harness->finish().value_or(-1), 0) << harness->stderr_tail();
}

// The token file must be a regular file (never followed through a link or
// waited on as a FIFO) holding a token of the form the application writes,
// readable by its owner alone. What cannot be used leaves the application
// running without the link; what is only malformed or open to others is
// replaced by a new private token.
TEST(DavinciLink, TheTokenFileMustBeAPrivateRegularFileOfTheTokenForm) {
  const std::string valid(64, 'c');
  struct Case {
    const char* what;
    std::function<void(const fs::path& token, const fs::path& root)> make;
    bool starts;
    bool kept;  // the file's token is used as it was
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, true, false},
      {"a private token", [&](const fs::path& t, const fs::path&) {
         write_file(t, valid + "\n");
         fs::permissions(t, fs::perms::owner_read | fs::perms::owner_write);
       }, true, true},
      {"64 NUL bytes", [](const fs::path& t, const fs::path&) {
         write_file(t, std::string(64, '\0'));
         fs::permissions(t, fs::perms::owner_read | fs::perms::owner_write);
       }, true, false},
      {"a token readable by others", [&](const fs::path& t, const fs::path&) {
         write_file(t, valid);
         fs::permissions(t, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
       }, true, false},
      {"a folder", [](const fs::path& t, const fs::path&) { fs::create_directories(t / "inside"); }, false, false},
      {"a link to nowhere", [](const fs::path& t, const fs::path& root) { fs::create_symlink(root / "elsewhere", t); },
       false, false},
      {"a link to a private token", [&](const fs::path& t, const fs::path& root) {
         write_file(root / "elsewhere", valid);
         fs::permissions(root / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(root / "elsewhere", t);
       }, false, false},
      {"a FIFO", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path data = root / "data";
    const fs::path token = data / "davinci-plugin-token";
    fs::create_directories(data);
    c.make(token, root);
    const std::uint16_t port = free_port();
    auto harness = InvokeSession::start(data, {{"SOCKET_PORT", std::to_string(port)}});
    ASSERT_TRUE(harness.ok()) << harness.error();
    auto status = harness->ask(R"({"cmd":"get_davinci_plugin_status"})");
    ASSERT_TRUE(status.ok()) << status.error();
    if (!c.starts) {
      EXPECT_EQ(*status, R"({"error":"The DaVinci plugin link is not running: Cannot create or read the plug-in token )" +
                             token.string() + R"(: it is not a regular file"})");
      EXPECT_EQ(harness->ask(R"({"cmd":"get_app_version"})").value_or("").rfind(R"({"ok":")", 0), 0u);
      // Nothing was followed or replaced.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(token)));
      EXPECT_FALSE(fs::exists(root / "elsewhere") && read_file(root / "elsewhere") != valid);
      // Once the user has cleared the way, the retry starts the link.
      fs::remove_all(token);
      EXPECT_EQ(harness->ask(R"({"cmd":"retry_davinci_plugin_link"})").value_or(""), kDisconnected);
    } else {
      EXPECT_EQ(*status, kDisconnected);
    }
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(token)));
    EXPECT_EQ(fs::status(token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string stored = read_file(token);
    EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{64}\n?"))) << stored;
    EXPECT_EQ(stored.starts_with(valid), c.kept) << stored;
    expect_plugin_gets_in(*harness, port, token);
    EXPECT_EQ(harness->finish().value_or(-1), 0) << harness->stderr_tail();
  }
}

// Restarting the application right after a plug-in connection closed: the
// closed connection waits out TIME_WAIT on the port, and the new listener
// binds at once all the same.
TEST(DavinciLink, ARestartRightAfterAPluginConnectionClosedListensAtOnce) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::uint16_t port = free_port();
  const std::vector<std::pair<std::string, std::string>> env = {{"SOCKET_PORT", std::to_string(port)}};
  {
    auto first = InvokeSession::start(data, env);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->ask(R"({"cmd":"get_davinci_plugin_status"})").value_or(""), kDisconnected);
    auto peer = std::async(std::launch::async, [&] {
      return std::make_unique<PluginPeer>(port, read_file(data / "davinci-plugin-token"));
    });
    ASSERT_EQ(first->ask(R"({"wait":{"event":"davinci-plugin-connection","count":1}})").value_or(""),
              R"({"waited":"davinci-plugin-connection","count":1})");
    const std::unique_ptr<PluginPeer> plugin = peer.get();
    ASSERT_TRUE(plugin->ready());
    // The application ends while the plug-in is connected: its side closes
    // first and keeps the connection in TIME_WAIT.
    ASSERT_EQ(first->finish().value_or(-1), 0) << first->stderr_tail();
  }
  ASSERT_TRUE(port_in_time_wait(port));
  auto second = InvokeSession::start(data, env);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->ask(R"({"cmd":"get_davinci_plugin_status"})").value_or(""), kDisconnected)
      << second->stderr_tail();
  expect_plugin_gets_in(*second, port, data / "davinci-plugin-token");
  EXPECT_EQ(second->finish().value_or(-1), 0) << second->stderr_tail();
}

}  // namespace
}  // namespace brelvo::testkit
