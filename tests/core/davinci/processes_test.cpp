// The plug-in's processes: recognised by name and command line, collected
// with their descendants, and a real helper process tree closed parents
// first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/davinci/plugin_processes.hpp"
#include "helper_tree.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::davinci_processes {
namespace {

namespace fs = std::filesystem;

TEST(PluginProcesses, WhichProcessesArePluginProcesses) {
  struct Case {
    const char* comm;
    const char* args;
    bool plugin;
  };
  const Case cases[] = {
      {"electron", "/opt/e/electron /p/com.quornit.brelvo/main.js", true},
      {"electron", "/opt/e/electron /p/com.quornit.brelvo/main.js --inspect=0", true},
      {"electron", "/opt/e/electron /p/com.quornit.brelvo_dev/main.js\t--x", true},
      {"electron", "/opt/e/electron /p/com.quornit.brelvo/main.jsx", false},
      {"electron", "/opt/e/electron /p/com.quornit.brelvo/main.js.bak /p/com.quornit.brelvo/main.js", true},
      {"electron", "/opt/e/electron /p/other/main.js", false},
      {"Electron", "/opt/e/Electron /p/com.quornit.brelvo/main.js", true},
      {"/Applications/E.app/Electron", "x /p/com.quornit.brelvo/main.js", true},
      {"electron.exe", R"(C:\E\electron.exe "C:\P\com.quornit.brelvo\main.js")", true},
      {"electron.exe", R"(C:\E\electron.exe 'C:\P\com.quornit.brelvo\main.js' --a)", true},
      {"node", "/usr/bin/node /p/com.quornit.brelvo/main.js", false},
      {"electronx", "electronx /p/com.quornit.brelvo/main.js", false},
      {"electron", "electron /p/com.quornit.brelvo/main.js\u00a0rest", true},  // Unicode white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plugin_process({c.comm, c.args, 1, 0, 0, false}), c.plugin) << c.comm << " | " << c.args;
  }
}

TEST(PluginProcesses, DescendantsAreCollectedButNeverThisProcess) {
  const std::vector<ProcessEntry> list = {
      {"init", "/sbin/init", 1, 0, 1, false},
      {"electron", "electron /p/com.quornit.brelvo/main.js", 50, 1, 2, false},
      {"electron", "electron --type=renderer", 70, 50, 3, false},
      {"helper", "helper", 90, 70, 4, false},
      {"brelvo", "brelvo", 60, 50, 5, false},  // this process, started by the plug-in
      {"child", "child", 65, 60, 6, false},    // and what it started
      {"other", "other", 80, 1, 7, false},
  };
  EXPECT_EQ(collect_plugin_process_ids(list, 60), (std::vector<std::uint32_t>{50, 70, 90}));
  EXPECT_EQ(collect_plugin_process_ids(list, 50), (std::vector<std::uint32_t>{}));
}

using testkit::alive;
using testkit::HelperTree;

// The tests that close plug-in processes hold the tree's lock meanwhile; a
// round whose tree something else ended all the same is run again.
TEST(PluginProcesses, AHelperTreeIsClosedParentsFirst) {
  HelperTree bystander("not-electron");  // the same command line, another program
  ASSERT_TRUE(bystander.started());
  bool checked = false;
  for (int round = 0; round < 3 && !checked; ++round) {
    HelperTree tree;
    ASSERT_TRUE(tree.started());
    const std::vector<std::uint32_t> kids = tree.children();
    const auto parent = static_cast<std::uint32_t>(tree.pid);
    std::vector<std::uint32_t> order;
    ProcessOptions o;
    o.on_killed = [&](std::uint32_t pid) { order.push_back(pid); };
    auto closed = close_plugin_processes(o);
    ASSERT_TRUE(closed.ok()) << closed.error();
    int status = 0;
    ASSERT_EQ(::waitpid(tree.pid, &status, 0), tree.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    tree.pid = -1;
    for (std::uint32_t k : kids) EXPECT_FALSE(alive(k)) << k;
    if (*closed != 3u) continue;
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], parent);
    EXPECT_EQ(std::set<std::uint32_t>(order.begin() + 1, order.end()), std::set<std::uint32_t>(kids.begin(), kids.end()));
    checked = true;
  }
  EXPECT_TRUE(checked);
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(bystander.pid)));
  EXPECT_EQ(bystander.children().size(), 2u);
}

TEST(PluginProcesses, AProcessThatIsNoLongerTheListedOneIsNotSignalled) {
  HelperTree tree("not-electron");
  ASSERT_TRUE(tree.started());
  auto listed = read_process("/proc", static_cast<std::uint32_t>(tree.pid));
  ASSERT_TRUE(listed.has_value());
  ProcessEntry stale = *listed;
  stale.start_time += 1;  // the pid now belongs to a process started later
  EXPECT_EQ(kill_if_same_process("/proc", stale).value(), false);
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(tree.pid)));
  EXPECT_EQ(kill_if_same_process("/proc", *listed).value(), true);
  ::waitpid(tree.pid, nullptr, 0);
  tree.pid = -1;
}

TEST(PluginProcesses, ListingReadsThisProcess) {
  auto all = list_processes();
  ASSERT_TRUE(all.ok());
  auto self = read_process("/proc", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_NE(self->args.find("davinci_tests"), std::string::npos) << self->args;
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  ProcessOptions missing;
  missing.proc_root = "/nonexistent-proc";
  EXPECT_EQ(list_processes(missing).error(), "Could not query or stop DaVinci plugin processes");
}

}  // namespace
}  // namespace brelvo::davinci_processes
