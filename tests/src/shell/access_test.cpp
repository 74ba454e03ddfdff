/*
 * Checks what the application context lets a page do: which plug-in commands a window may call,
 * which addresses may be fetched or opened, and whether the permission manifests agree with the
 * access list. The tables run one row per test against lists made by the real build functions, so
 * a changed grant or permission shows up as a changed row or count. The later tests join manifests
 * and access list in a RuntimeAuthority and follow every granted command back to a permission that
 * allows it. Totals are tested beside the rows, because a row cannot notice an entry that no row
 * names.
 */
#include <gtest/gtest.h>

#include "context/access_list.hpp"
#include "context/context.hpp"
#include "context/permissions.hpp"

namespace brelvo::context {
namespace {

// One call and its expected outcome; `local` says whether the call comes from the application's
// own pages.
struct AclCase {
  const char* command;
  const char* window;
  bool local;
  bool allowed;
};

class AccessList : public ::testing::TestWithParam<AclCase> {};

TEST_P(AccessList, GrantsByWindowGroupAndOrigin) {
  // Static, so the list is built once and shared by all rows; a check must therefore not change
  // it.
  static const FrontEndAccessList list = build_access_list();
  const AclCase& c = GetParam();
  Status s = list.check_plugin_command(c.command, CallOrigin{c.window, c.window, c.local});
  EXPECT_EQ(s.ok(), c.allowed) << c.command << " from " << c.window;
  if (!c.allowed) {
    // The refusal names the command but not the window, so the text is the same whichever window
    // asked.
    EXPECT_EQ(s.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

// Many rows differ from another in one point only: `show` is granted to quick-pane, but not to
// main from a foreign page, nor to the unknown window "settings". "SHOW" and "show " with a
// trailing space are refused, so names have to match exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessList,
    ::testing::Values(
        AclCase{"plugin:fs|read_file", "quick-pane", true, false},
        AclCase{"plugin:http|fetch", "quick-pane", true, false},
        AclCase{"plugin:dialog|open", "quick-pane", true, false}, AclCase{"plugin:fs|read_file", "main", true, true},
        AclCase{"plugin:dialog|open", "workspace-selector", true, true},
        AclCase{"plugin:updater|check", "workspace-selector", true, false},
        AclCase{"plugin:window-state|restore_state", "workspace-selector", true, false},
        AclCase{"plugin:updater|check", "main", true, true}, AclCase{"plugin:window|hide", "main", true, false},
        AclCase{"plugin:window|hide", "quick-pane", true, true},
        AclCase{"plugin:window|show", "quick-pane", true, true},
        AclCase{"plugin:window|set_focus", "workspace-selector", true, true},
        AclCase{"plugin:window|show", "main", false, false}, AclCase{"plugin:window|show", "settings", true, false},
        AclCase{"plugin:fs|symlink", "main", true, false}, AclCase{"plugin:window|SHOW", "main", true, false},
        AclCase{"plugin:window|show ", "main", true, false},
        AclCase{"plugin:deep-link|issue_auth_state", "quick-pane", true, false}));

TEST(AccessList, HasTheThreeGroupsSizes) {
  FrontEndAccessList list = build_access_list();
  // Counts the commands a window really gets from its own pages, by resolving every key of the
  // list for it; the number of keys alone would not tell the windows apart.
  auto count = [&](std::string_view window) {
    std::size_t n = 0;
    for (const auto& [key, grants] : list.allowed) {
      if (list.resolve(key, CallOrigin{window, window, true})) ++n;
    }
    return n;
  };
  // 184, 177 and 91 plus the sign-in state command of the workspace group.
  EXPECT_EQ(count("main"), 185u);
  // 177 + 1, as for main with 184 + 1. The quick pane stays at 91, since the sign-in state command
  // is refused to it in the table above.
  EXPECT_EQ(count("workspace-selector"), 178u);
  EXPECT_EQ(count("quick-pane"), 91u);
}

// Both conditions are needed: a known window showing a foreign page is refused, and so is an
// unknown window showing an own page.
TEST(AccessList, ApplicationCommandsOnlyFromOwnPagesOfKnownWindows) {
  EXPECT_TRUE(application_command_allowed({"main", "main", true}));
  EXPECT_TRUE(application_command_allowed({"quick-pane", "quick-pane", true}));
  EXPECT_FALSE(application_command_allowed({"main", "main", false}));
  EXPECT_FALSE(application_command_allowed({"other", "other", true}));
}

struct UrlCase {
  const char* url;
  bool allowed;
};
class HttpScope : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpScope, OnlyConfiguredBasesOverHttpsOrLoopback) {
  // The bases come from one single address and from a JSON list, where both "baseUrl" and "apiUrl"
  // count. The entry "bad" is plain http to a host that is not loopback, so it must open nothing.
  auto bases = http_fetch_bases(std::string("https://api.example.com/v1"),
                                nlohmann::json::parse(R"([{"name":"local","baseUrl":"http://127.0.0.1:11434"},
                                                          {"name":"x","apiUrl":"https://llm.example.org/"},
                                                          {"name":"bad","baseUrl":"http://evil.example.net"}])"));
  EXPECT_EQ(http_fetch_allowed(GetParam().url, bases), GetParam().allowed) << GetParam().url;
}

// The path is compared after its dots are resolved: /v1/../admin becomes /admin and falls outside
// /v1. The port counts as well, so 8080 is refused where 11434 is configured; so do the scheme and
// a user name before the host, which is refused even for a configured base.
INSTANTIATE_TEST_SUITE_P(Table, HttpScope,
                         ::testing::Values(UrlCase{"https://api.example.com/v1/chat", true},
                                           UrlCase{"https://api.example.com/v2/chat", false},
                                           UrlCase{"https://api.example.com/v1/../admin", false},
                                           UrlCase{"http://api.example.com/v1/chat", false},
                                           UrlCase{"http://127.0.0.1:11434/api/chat", true},
                                           UrlCase{"http://127.0.0.1:8080/api/chat", false},
                                           UrlCase{"https://llm.example.org/anything", true},
                                           UrlCase{"http://evil.example.net/", false},
                                           UrlCase{"https://user@api.example.com/v1/", false},
                                           UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"https://other.example.com/v1/chat", false}));

TEST(Opener, AllowsMailTelAndWebAddressesOnly) {
  EXPECT_TRUE(opener_url_allowed("mailto:a@b.c"));
  // A bare one-letter host passes, so no more than the form of the address is asked for here.
  EXPECT_TRUE(opener_url_allowed("https://x"));
  EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_allowed("javascript:alert(1)"));
}

TEST(Context, PackageVersionAndReleaseName) {
  // An empty asset table will do, as only the package data and the configuration are read.
  ApplicationContext ctx = build_context(FrontendAssetTable(AssetTableData{}));
  EXPECT_EQ(ctx.package.version, (SemanticVersion{2, 7, 1, "", ""}));
  EXPECT_EQ(ctx.package.description.size(), 11u);
  EXPECT_EQ(ctx.config.identifier, "com.quornit.brelvo");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  EXPECT_EQ(ctx.config.windows[0].label, "main");
  // Repeats the version tested above, so both expectations change together with a new version.
  EXPECT_EQ(release_name(), "brelvo@2.7.1");
  // Semantic versions need all three numbers and allow no leading zero: "2.7" lacks the patch
  // number, and "02.7.1" starts with a zero.
  EXPECT_FALSE(parse_semver("2.7").ok());
  EXPECT_FALSE(parse_semver("02.7.1").ok());
}

TEST(Context, BuiltOnALargeStackThreadAndFailuresComeBack) {
  auto ok = build_context_on_large_stack([] { return build_context(FrontendAssetTable(AssetTableData{})); });
  EXPECT_TRUE(ok.ok());
  // The return type must be written out, since a lambda that only throws would be taken to return
  // void. The exception has to come back as an error with its text instead of escaping from the
  // call.
  auto bad = build_context_on_large_stack([]() -> ApplicationContext { throw std::runtime_error("broken constant"); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "broken constant");
}

}  // namespace
}  // namespace brelvo::context

namespace brelvo::context {
namespace {

// `defaults` counts the entries of the default set, not the commands they open, since an entry may
// itself name a whole set.
struct ManifestCase {
  const char* prefix;
  std::size_t permissions;
  std::size_t defaults;
};
class Manifests : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(Manifests, HoldTheirPermissionsAndDefaultSet) {
  static const PermissionManifests all = build_permission_manifests();
  const ManifestCase& c = GetParam();
  auto it = all.find(c.prefix);
  // Ends the test before `it` is read; for a missing prefix it would point past the last manifest.
  ASSERT_NE(it, all.end()) << c.prefix;
  EXPECT_EQ(it->second.permissions.size(), c.permissions) << c.prefix;
  EXPECT_EQ(it->second.default_set.id, "default");
  EXPECT_EQ(it->second.default_set.permissions.size(), c.defaults) << c.prefix;
}

// The first numbers of the 28 rows add up to the 653 of the next test, so a permission added to a
// manifest changes its row and that sum. "core" has no permissions of its own, yet its default set
// has nine entries.
INSTANTIATE_TEST_SUITE_P(Table, Manifests,
                         ::testing::Values(ManifestCase{"clipboard-manager", 12, 0}, ManifestCase{"core", 0, 9},
                                           ManifestCase{"core:app", 28, 7}, ManifestCase{"core:event", 8, 4},
                                           ManifestCase{"core:image", 10, 5}, ManifestCase{"core:menu", 44, 22},
                                           ManifestCase{"core:path", 16, 8}, ManifestCase{"core:resources", 2, 1},
                                           ManifestCase{"core:tray", 22, 11}, ManifestCase{"core:webview", 36, 4},
                                           ManifestCase{"core:window", 152, 26}, ManifestCase{"deep-link", 8, 1},
                                           ManifestCase{"dialog", 10, 5}, ManifestCase{"fs", 136, 3},
                                           ManifestCase{"global-shortcut", 10, 0}, ManifestCase{"http", 10, 5},
                                           ManifestCase{"log", 2, 1}, ManifestCase{"notification", 32, 16},
                                           ManifestCase{"opener", 7, 3}, ManifestCase{"os", 16, 7},
                                           ManifestCase{"process", 4, 2}, ManifestCase{"sentry", 6, 2},
                                           ManifestCase{"shell", 10, 1}, ManifestCase{"sql", 8, 3},
                                           ManifestCase{"store", 28, 14}, ManifestCase{"strongbox", 22, 8},
                                           ManifestCase{"updater", 8, 4}, ManifestCase{"window-state", 6, 3}));

TEST(Manifests, TwentyEightWith653Permissions) {
  PermissionManifests all = build_permission_manifests();
  std::size_t n = 0;
  for (const auto& [prefix, m] : all) n += m.permissions.size();
  // Catches a manifest without a row in the table above, which looks up only the prefixes it
  // lists.
  EXPECT_EQ(all.size(), 28u);
  EXPECT_EQ(n, 653u);
  // The secret store's manifest sorts between "store" and "updater".
  auto it = all.find("store");
  ASSERT_NE(it, all.end());
  // Relies on the map being sorted by its keys; the check for end() above guards the step to the
  // next entry.
  EXPECT_EQ(std::next(it)->first, kSecretStorePlugin);
  EXPECT_EQ(std::next(it, 2)->first, "updater");
}

// Every command key the list grants names a command its plug-in's catalogue
// allows, and the catalogue's default sets name permissions that exist.
TEST(Manifests, AgreeWithTheAccessList) {
  RuntimeAuthority authority(build_permission_manifests(), build_access_list());
  const PermissionManifests& all = authority.manifests();
  for (const auto& [key, grants] : authority.list().allowed) {
    if (key == "plugin:deep-link|issue_auth_state") continue;  // the shell's own sign-in state
    // Cuts off "plugin:", 7 characters. "plugin:window|show" leaves "window|show", and the bar
    // parts plug-in "window" from command "show". manifest_prefix then gives the manifest's key,
    // which for the window commands is "core:window".
    std::string_view rest = std::string_view(key).substr(7);
    std::size_t bar = rest.find('|');
    std::string prefix = manifest_prefix(rest.substr(0, bar));
    std::string_view command = rest.substr(bar + 1);
    auto m = all.find(prefix);
    ASSERT_NE(m, all.end()) << key;
    bool allowed = false;
    // Any permission of the manifest may allow the command, so the search goes through all of
    // them.
    for (const auto& [id, p] : m->second.permissions) {
      for (const std::string& c : p.allow_commands) allowed = allowed || c == command;
    }
    EXPECT_TRUE(allowed) << key;
    // Stricter than the check before: the command also needs the permission named after it, not
    // just some permission that covers it.
    EXPECT_TRUE(m->second.permissions.contains(allow_permission_id(command))) << key;
  }
  for (const auto& [prefix, m] : all) {
    for (const std::string& id : m.default_set.permissions) {
      // An entry may name a permission, a set or, for "core" alone, another manifest's set. There
      // the part after the last colon is dropped, so "core:window:default" is looked up as
      // "core:window".
      bool known = m.permissions.contains(id) || m.sets.contains(id) ||
                   (prefix == "core" && all.contains(id.substr(0, id.rfind(':'))));
      EXPECT_TRUE(known) << prefix << ": " << id;
    }
  }
  EXPECT_FALSE(authority.app_defines_permissions());
}

TEST(Manifests, ScopesReachCommandsThroughTheirGrants) {
  RuntimeAuthority authority(build_permission_manifests(), build_access_list());
  ScopeEntries opener = authority.global_scope("opener");
  // The size is asserted first, because the next line reads the first entry.
  ASSERT_EQ(opener.allow.size(), 4u);
  EXPECT_EQ(opener.allow[0], (nlohmann::json{{"url", "mailto:*"}}));
  EXPECT_TRUE(authority.global_scope("fs").allow.empty());
  EXPECT_TRUE(authority.global_scope("dialog").allow.empty());
  // The HTTP scopes admit no pattern: the fetch tests the configured bases.
  EXPECT_TRUE(authority.command_scope("plugin:http|fetch", {"main", "main", true}).allow.empty());
  // The refusal comes from the window's grants, not from a scope: main may call the same command.
  EXPECT_EQ(authority.check_plugin_command("plugin:http|fetch", {"quick-pane", "quick-pane", true}).error(),
            "Command plugin:http|fetch not allowed by ACL");
}

}  // namespace
}  // namespace brelvo::context
