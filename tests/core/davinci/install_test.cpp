// The plug-in installed from signed ZIP archives built in the test into a
// temporary plug-in folder: what is found inside, what is refused, and what
// stays of an earlier installation when something goes wrong.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "core/davinci/plugin_install.hpp"
#include "testkit/testkit.hpp"
#include "testkit/zip_fixture.hpp"

namespace brelvo::davinci_plugin {
namespace {

namespace fs = std::filesystem;
using testkit::zip;
using testkit::ZipEntry;

// sodium_bin2hex also writes a terminating NUL, so the buffer has one byte more than the 2n
// digits, and pop_back takes it off again.
std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

// The folder is empty or ends in a slash, as it is put straight before the names. The version also
// goes into main.js, so a test can tell from that file which archive is on disk.
std::vector<ZipEntry> plugin_files(const std::string& folder, const std::string& version = "1.0.0") {
  return {{folder + "manifest.xml", "<manifest/>"},
          {folder + "package.json", R"({"name":"brelvo","version":")" + version + R"("})"},
          {folder + "main.js", "console.log('v" + version + "')"}};
}

// Each test gets its own key pair and temporary folder. root_ is only a path at first: the
// installer has to create it, and tests rely on that to see whether a refusal came before or after
// the folder was touched.
class PluginInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is from the second test
    // of a process on, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
    key_ = to_hex(pk_.data(), pk_.size());
    root_ = tmp_.path() / "Workflow Integration Plugins";
  }
  // Uses libsodium's multi-part signing, which hashes the message first. Its signature is not
  // interchangeable with a crypto_sign_detached one over the same bytes, so the installer's check
  // has to use the multi-part form too. The text ends in a newline, which the installer has to
  // accept.
  std::string sign(const std::string& bytes) {
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_final_create(&st, sig.data(), nullptr, sk_.data());
    return to_hex(sig.data(), sig.size()) + "\n";
  }
  // Installs `entries` signed with the test's key; "installed" or the error.
  std::string install(const std::vector<ZipEntry>& entries, const InstallLimits& limits = {},
                      const std::string& version = "1.0.0") {
    const std::string bytes = zip(entries);
    return outcome(install_archive(root_, version, as_bytes(bytes), sign(bytes), key_, limits));
  }
  static std::span<const unsigned char> as_bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  static std::string outcome(const Status& s) { return s ? "installed" : s.error(); }
  // The root's entries, names only.
  std::set<std::string> root_entries() {
    // directory_iterator throws when the folder is missing, so callers need an existing root_.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path target() const { return root_ / "com.quornit.brelvo"; }

  testkit::TempDir tmp_;
  fs::path root_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::string key_;
};

TEST_F(PluginInstall, WhereThePluginSitsInTheArchive) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* outcome;
  };
  auto with = [](std::vector<ZipEntry> a, const std::vector<ZipEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const char* structure = "The downloaded DaVinci plugin archive is missing required plugin files";
  // The plug-in files are accepted at the top level, in a folder with the plug-in's own name, or
  // in the only folder there is. Two folders of other names are refused, so plugin/ beside
  // __MACOSX/ fails while com.quornit.brelvo/ beside it installs. The path x/../ is resolved first
  // and counts as the top level.
  const Case cases[] = {
      {"files at the top level", plugin_files(""), "installed"},
      {"one folder of any name", plugin_files("brelvo-plugin-1.0/"), "installed"},
      {"the plug-in's own folder beside another", with(plugin_files("com.quornit.brelvo/"), {{"__MACOSX/x", "."}}),
       "installed"},
      {"two folders", with(plugin_files("plugin/"), {{"__MACOSX/plugin/._main.js", "."}}), structure},
      {"one folder without the files", {{"plugin/main.js", "x"}}, structure},
      {"no manifest", {{"package.json", "{}"}}, structure},
      {"empty", {}, structure},
      {"a/../b stays inside", with(plugin_files("x/../"), {}), "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    EXPECT_EQ(install(c.entries), c.outcome);
    if (std::string(c.outcome) == "installed") {
      EXPECT_TRUE(has_plugin_files(target()));
      EXPECT_EQ(root_entries(), (std::set<std::string>{"com.quornit.brelvo"}));
    } else {
      EXPECT_FALSE(fs::exists(target()));
      // The root has been created by now, but the refused archive leaves nothing in it.
      EXPECT_TRUE(root_entries().empty());
    }
  }
}

TEST_F(PluginInstall, UnsafeAndOversizedArchivesAreRefusedAndTheOldInstallStays) {
  ASSERT_EQ(install(plugin_files("", "1.0.0")), "installed");
  struct Case {
    const char* what;
    std::vector<ZipEntry> extra;
    const char* error;
    std::uint64_t cap = kMaxExtractedBytes;
  };
  const char* unsafe = "The downloaded DaVinci plugin archive contains an unsafe path or link";
  // The third value of an entry is its Unix mode and the fourth the size it declares: 0120777
  // marks a symbolic link, 0020644 a character device. For the cap, 67 bytes of plug-in files and
  // 61 of padding make 128, over the 100 allowed. A null error means that only the start of the
  // message is checked.
  const Case cases[] = {
      {"climbs out", {{"../escaped.txt", "x"}}, unsafe},
      {"climbs out from a folder", {{"a/../../escaped.txt", "x"}}, unsafe},
      {"absolute", {{"/tmp/escaped.txt", "x"}}, unsafe},
      {"drive prefix", {{"C:/escaped.txt", "x"}}, unsafe},
      {"a link, last", {{"link", "/etc/passwd", 0120777}}, unsafe},
      {"a device", {{"dev", "", 0020644}}, unsafe},
      {"data beyond the declared size", {{"big.js", std::string(100, 'a'), 0100644, 4}}, nullptr},
      {"data short of the declared size", {{"small.js", "abc", 0100644, 40}}, nullptr},
      {"over the cap", {{"pad.bin", std::string(61, 'p')}},
       "The downloaded DaVinci plugin archive exceeds the allowed size", 100},
      {"not a zip at all", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A complete plug-in comes first, so the refusal can only be due to the extra entry. That
    // entry is put last, where other files may already have been unpacked when it is met.
    std::vector<ZipEntry> entries = plugin_files("", "2.0.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    std::string bytes = zip(entries);
    // Replaced before signing, so the signature matches and the bytes fail as an archive.
    if (std::string(c.what) == "not a zip at all") bytes = "PK\x03\x04 broken";
    const std::string got =
        outcome(install_archive(root_, "2.0.0", as_bytes(bytes), sign(bytes), key_, InstallLimits{c.cap}));
    if (c.error) {
      EXPECT_EQ(got, c.error);
    } else {
      EXPECT_EQ(got.rfind("The downloaded DaVinci plugin archive is invalid: ", 0), 0u) << got;
    }
    EXPECT_EQ(testkit::read_file(target() / "main.js"), "console.log('v1.0.0')");
    EXPECT_EQ(root_entries(), (std::set<std::string>{"com.quornit.brelvo"}));  // no staging or backup left
    EXPECT_FALSE(fs::exists(tmp_.path() / "escaped.txt"));
  }
}

TEST_F(PluginInstall, TheCapCountsBytesAndAcceptsExactlyTheLimit) {
  std::vector<ZipEntry> entries = plugin_files("");
  std::uint64_t used = 0;
  // The plug-in files take 11, 35 and 21 bytes, 67 in all, so 33 bytes of padding reach the limit
  // of 100 exactly and one more is refused at 101. Names and archive headers are not counted.
  for (const auto& e : entries) used += e.data.size();
  entries.push_back({"pad.bin", std::string(100 - used, 'p')});
  EXPECT_EQ(install(entries, InstallLimits{100}), "installed");
  entries.back().data.push_back('p');
  EXPECT_EQ(install(entries, InstallLimits{100}), "The downloaded DaVinci plugin archive exceeds the allowed size");
  // The earlier installation is still the one in place.
  EXPECT_EQ(fs::file_size(target() / "pad.bin"), 100 - used);
}

TEST_F(PluginInstall, OnlyArchivesSignedWithTheConfiguredKeyAreUnpacked) {
  const std::string bytes = zip(plugin_files(""));
  const std::string signature = sign(bytes);
  std::string tampered = bytes;
  tampered[tampered.size() / 2] ^= 1;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> other_pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> other_sk{};
  crypto_sign_keypair(other_pk.data(), other_sk.data());
  struct Case {
    const char* what;
    std::string bytes, signature, key;
    const char* error;
  };
  const std::string bad = "The downloaded DaVinci plugin archive does not carry a valid signature: ";
  const std::string no_key =
      "No DaVinci plugin signing key is configured; set settings.davinci_plugin_public_key to the publisher's public key";
  // A null error stands for the message about the missing key, which a key of the wrong length
  // gets as well. The case of another key uses a well-formed one that did not make the signature.
  const Case cases[] = {
      {"tampered", tampered, signature, key_, "invalid archive signature"},
      {"another key", bytes, signature, to_hex(other_pk.data(), other_pk.size()), "invalid archive signature"},
      {"no signature", bytes, "", key_, "archive signature is missing"},
      {"malformed signature", bytes, "zz", key_, "archive signature is malformed"},
      {"no key", bytes, signature, "", nullptr},
      {"a key of the wrong length", bytes, signature, "abcd", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = outcome(install_archive(root_, "1.0.0", as_bytes(c.bytes), c.signature, c.key));
    EXPECT_EQ(got, c.error ? bad + c.error : no_key);
    EXPECT_FALSE(fs::exists(root_));  // refused before the folder is touched
  }
  // The signature matches here, so the refusal is for the plus sign in the version.
  EXPECT_EQ(outcome(install_archive(root_, "1.0+1", as_bytes(bytes), signature, key_)),
            "The DaVinci plugin version is invalid");
}

TEST_F(PluginInstall, ASuccessfulInstallReplacesTheOldOneAndSweepsLeftovers) {
  ASSERT_EQ(install(plugin_files("", "1.0.0")), "installed");
  // The suffix "old" passes as a version and is swept; the development copy and the suffix with a
  // plus sign are not.
  fs::create_directories(root_ / "com.quornit.brelvo.old");
  fs::create_directories(root_ / "com.quornit.brelvo_dev");
  fs::create_directories(root_ / "com.quornit.brelvo.1+2");  // not a version: kept
  ASSERT_EQ(install(plugin_files("p/", "2.0.0"), {}, "2.0.0"), "installed");
  EXPECT_EQ(testkit::read_file(target() / "main.js"), "console.log('v2.0.0')");
  EXPECT_EQ(root_entries(), (std::set<std::string>{"com.quornit.brelvo", "com.quornit.brelvo_dev",
                                                   "com.quornit.brelvo.1+2"}));
}

TEST_F(PluginInstall, DeleteRemovesTheReleasedPluginAndLeftoversOnly) {
  EXPECT_TRUE(delete_installed(root_).ok());  // no folder at all
  for (const char* d : {"com.quornit.brelvo", "com.quornit.brelvo.1.0", "com.quornit.brelvo_dev",
                        ".com.quornit.brelvo.backup-x", "other"}) {
    fs::create_directories(root_ / d / "inside");
  }
  // Only folders are removed, so a plain file stays although its name has the form of a leftover.
  testkit::write_file(root_ / "com.quornit.brelvo.2.0", "a file, not a folder");
  ASSERT_TRUE(delete_installed(root_).ok());
  EXPECT_EQ(root_entries(), (std::set<std::string>{"com.quornit.brelvo_dev", ".com.quornit.brelvo.backup-x", "other",
                                                   "com.quornit.brelvo.2.0"}));
}

TEST_F(PluginInstall, TheReportReadsTheInstalledVersion) {
  const DavinciPluginRelease release{"2.1.0", "https://download.brelvo.app/p.zip"};
  auto report = build_installation(root_, release);
  EXPECT_EQ(json::write_record(report),
            R"({"latestVersion":"2.1.0","downloadUrl":"https://download.brelvo.app/p.zip","installedVersions":[],)"
            R"("pluginDirectory":")" + root_.string() + R"("})");
  struct Case {
    const char* package;
    const char* version;
    std::uintmax_t grown_to = 0;  // a sparse size far past any manifest
  };
  // The fallback "installed" is reported when the folder exists but yields no usable version: a
  // number instead of a string, a space inside it, broken JSON, an array at the top or no
  // package.json.
  const Case cases[] = {
      {R"({"version":"2.0.1"})", "2.0.1"},
      {R"({"version":"2.0.1"})", "installed", std::uintmax_t{1} << 40},
      {R"({"version":2.01})", "installed"},
      {R"({"version":"2.0 beta"})", "installed"},
      {"not json", "installed"},
      {R"(["2.0.1"])", "installed"},
      {nullptr, "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove_all(root_);
    fs::create_directories(target());
    if (c.package) testkit::write_file(target() / "package.json", c.package);
    // Extends the well-formed text with zeros to 1 TiB without writing them out; the report has to
    // fall back without loading all of that.
    if (c.grown_to) fs::resize_file(target() / "package.json", c.grown_to);
    auto r = build_installation(root_, std::nullopt);
    EXPECT_EQ(r.installed_versions, std::vector<std::string>{c.version});
    EXPECT_FALSE(r.latest_version.has_value());
    EXPECT_FALSE(is_plugin_installed(root_));  // no manifest.xml
  }
  // A development copy only: installed, but not reported as the release.
  fs::remove_all(root_);
  testkit::write_file(root_ / "com.quornit.brelvo_dev" / "manifest.xml", "<m/>");
  testkit::write_file(root_ / "com.quornit.brelvo_dev" / "package.json", "{}");
  EXPECT_TRUE(is_plugin_installed(root_));
  EXPECT_TRUE(build_installation(root_, std::nullopt).installed_versions.empty());
}

// A leading space is stripped before the path is judged. A relative path is not resolved against
// anything but dropped in favour of the default, the same as no setting.
TEST(PluginRoot, TheSettingNamesAnAbsoluteFolder) {
  EXPECT_EQ(plugin_root_directory(std::nullopt), fs::path("/opt/resolve/Workflow Integration Plugins"));
  EXPECT_EQ(plugin_root_directory(" /srv/plugins "), fs::path("/srv/plugins"));
  EXPECT_EQ(plugin_root_directory("relative/plugins"), fs::path("/opt/resolve/Workflow Integration Plugins"));
}

}  // namespace
}  // namespace brelvo::davinci_plugin
