#include "testkit/testkit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brelvo::testkit {

namespace {

// The folders of a test process and of every process it starts sit in one
// root, which the process that made it removes when it exits. A death
// test's child, or any child that ends without unwinding, cannot remove its
// own folders; a fixture that keeps its folder to the end of the process
// never does. The root takes them with it. The first process makes it
// before its first test (the suites' environment), so that no child ever
// makes one of its own, and points TMPDIR into it: what the tests, the
// programs they start and the children of those put in the temporary
// folder goes with the root too.
constexpr const char* kRootVariable = "BRELVO_TEST_TMP_ROOT";

struct Root {
  std::filesystem::path path;
  pid_t owner = 0;

  Root() {
    std::error_code ec;
    if (const char* inherited = std::getenv(kRootVariable);
        inherited != nullptr && *inherited != '\0' && std::filesystem::is_directory(inherited, ec)) {
      path = inherited;
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "brelvo-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    owner = ::getpid();
    ::setenv(kRootVariable, tmpl.c_str(), 1);
    ::setenv("TMPDIR", tmpl.c_str(), 1);
    // The sound server's client library (espeak-ng's audio layer, a
    // player's sink) makes its runtime folder in TMPDIR when no session
    // gives it one, and links it from the home folder; that link outlives
    // the root, so each later process makes the folder again in its own.
    // A kit folder of the root holds it instead.
    ::setenv("PULSE_RUNTIME_PATH", (path / (std::string(kTempDirPrefix) + "pulse")).c_str(), 1);
  }
  // A forked child that exits normally runs this too: only the process that
  // made the root removes it.
  ~Root() {
    if (owner != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
};

Root& the_root() {
  static Root r;
  return r;
}

const std::filesystem::path& root() { return the_root().path; }

}  // namespace

bool owns_test_root() { return the_root().owner == ::getpid(); }

const std::filesystem::path& test_root() { return root(); }

std::vector<std::filesystem::path> strays_in_test_root() {
  std::vector<std::filesystem::path> strays;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTempDirPrefix)) strays.push_back(it->path());
  }
  std::sort(strays.begin(), strays.end());
  return strays;
}

TempDir::TempDir() {
  std::string tmpl = (root() / (std::string(kTempDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string run_this_binary_again(const std::string& env, const std::string& args, int* status) {
  const std::string cmd = "env " + env + " /proc/" + std::to_string(::getpid()) + "/exe " + args;
  std::string out;
  int rc = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    rc = ::pclose(p);
  }
  if (status != nullptr) *status = rc;
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {

bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t unused_loopback_port() {
  unsigned low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0, last = 0;
  if (range >> first >> last && first > 1024) low = first;
  constexpr unsigned kFloor = 10000;
  if (low > kFloor + 1000) {
    std::random_device seed;
    std::mt19937 pick(seed() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> port(kFloor, low - 1);
    for (int i = 0; i < 200; ++i) {
      const auto p = static_cast<std::uint16_t>(port(pick));
      if (bindable(p)) return p;
    }
  }
  // No room below the range, or every draw was taken: the kernel's pick.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    a.sin_port = 0;
  }
  if (fd >= 0) ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

struct HeldLock {
  int fd = -1;
  int holders = 0;
};
std::mutex held_mu;
std::map<std::string, HeldLock, std::less<>> held;

}  // namespace

// The lock file lives in /tmp whatever TMPDIR a suite sets, so that every
// test process finds the same one; flock ends with the process, so a test
// that crashes leaves nothing held.
MachineLock::MachineLock(std::string_view name) : name_(name) {
  std::lock_guard lock(held_mu);
  HeldLock& h = held[name_];
  if (h.holders > 0) {
    ++h.holders;
    return;
  }
  const std::string path = "/tmp/brelvo-test-" + name_ + ".lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    throw std::runtime_error("cannot lock " + path);
  }
  h = {fd, 1};
}

MachineLock::~MachineLock() {
  std::lock_guard lock(held_mu);
  HeldLock& h = held[name_];
  if (--h.holders > 0) return;
  ::close(h.fd);  // releases the lock
  h.fd = -1;
}

}  // namespace brelvo::testkit
