/*
 * Checks how the user's own LLM endpoint is stored and used, and how the vault beneath it behaves.
 * Saving trims and validates the settings, puts the API key into the secret store, and leaves just
 * the secret's name in the config; the connection check later follows that name back to the key.
 * The tests therefore look at both the returned values and the files on disk. The last test drives
 * the secret store alone, with its password file, permissions and damage handling. Each test has a
 * temporary data folder of its own, so no stored state passes between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ai_settings/llm_endpoint.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/key_store.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::ai_settings {
namespace {

// A context over a fresh data folder with the config store ready. Members are destroyed in reverse
// order, so ctx goes before the folder object its path comes from.
struct EndpointFixture {
  testkit::TempDir tmp;
  AppContext ctx;
  EndpointFixture() {
    ctx.app_data_dir = tmp / "data";
    std::filesystem::create_directories(ctx.app_data_dir);
    // EXPECT and not ASSERT, because ASSERT macros return from the function and cannot be used in
    // a constructor. A failed start is reported, but the test goes on.
    EXPECT_TRUE(config_store::init_config_store(ctx).ok());
  }
  std::string config_text() const { return testkit::read_file(ctx.app_data_dir / "config.store.json"); }
};

// Walks through the three meanings of the key argument: a text stores it, nullopt keeps the stored
// one, and a blank text removes it.
TEST(LlmEndpoint, TheKeyLivesInTheSecretStoreAndTheConfigHoldsItsName) {
  EndpointFixture f;
  // Another supplier's entry stays as it was.
  ASSERT_TRUE(config_store::set_config_value(
                  f.ctx, "model_supplier",
                  nlohmann::json::parse(R"([{"supplier_id":"quornit","enabled":true,"api_url":"","api_key":""}])"))
                  .ok());
  auto saved = save_llm_endpoint_settings(f.ctx, {" http://127.0.0.1:11434/v1 ", " llama3 ", true},
                                          std::string(" sk-secret-1 "));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->api_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(saved->model, "llama3");
  EXPECT_TRUE(saved->has_api_key);
  EXPECT_EQ(f.config_text().find("sk-secret"), std::string::npos);
  auto stored = config_store::get_config_value(f.ctx, "model_supplier");
  // Two layers are checked: the call may fail, and a successful call may still find no value. That
  // is why the lines below dereference stored twice.
  ASSERT_TRUE(stored.ok() && *stored);
  // The custom entry is added behind the existing one, so the list grows from one to two and index
  // 1 is the new entry.
  ASSERT_EQ((*stored)->size(), 2u);
  EXPECT_EQ((**stored)[0]["supplier_id"], "quornit");
  EXPECT_EQ((**stored)[1]["api_key"], "");
  EXPECT_EQ((**stored)[1]["api_key_ref"], "model_supplier.custom.api_key");
  EXPECT_EQ(*key_store::get_app_secret(f.ctx, "model_supplier.custom.api_key"), std::optional<std::string>("sk-secret-1"));
  // No file of the data folder holds the key in the clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.ctx.app_data_dir)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(testkit::read_file(e.path()).find("sk-secret"), std::string::npos) << e.path();
    }
  }
  // Resolving the entry goes through api_key_ref, as its api_key field is empty.
  EXPECT_EQ(*supplier_api_key(f.ctx, (**stored)[1]), "sk-secret-1");

  // None keeps the key; a blank one removes it and the reference.
  auto kept = save_llm_endpoint_settings(f.ctx, {"http://localhost:8080/v1", "m2", false}, std::nullopt);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(kept->has_api_key);
  EXPECT_FALSE(kept->enabled);
  auto removed = save_llm_endpoint_settings(f.ctx, {"http://localhost:8080/v1", "m2", true}, std::string(" "));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->has_api_key);
  EXPECT_EQ(f.config_text().find("api_key_ref"), std::string::npos);
  EXPECT_EQ(*key_store::get_app_secret(f.ctx, "model_supplier.custom.api_key"), std::nullopt);
}

// Covers both ways a save can be refused: by its own input, and by input that is harmful only
// together with an already stored key.
TEST(LlmEndpoint, RefusedSettingsStoreNothing) {
  EndpointFixture f;
  struct Row {
    LlmEndpointSettingsInput input;
    std::optional<std::string> key;
    std::string error;
  };
  // The address rows with nullopt as key show that user information and a query are refused for
  // their own sake, not because a key would be sent.
  const std::vector<Row> rows = {
      {{"http://llm.example.com/v1", "m", true}, "sk", "An endpoint that is not on this computer must use https to carry an API key"},
      {{"ftp://llm.example.com/v1", "m", true}, "sk", "The LLM endpoint address is invalid: unsupported scheme ftp"},
      {{"https://k:sk@llm.example.com/v1", "m", true}, std::nullopt,
       "The LLM endpoint address is invalid: the address holds user information"},
      {{"https://llm.example.com/v1?key=sk", "m", true}, std::nullopt,
       "The LLM endpoint address is invalid: no query or fragment"},
      {{"https://llm.example.com/v1", "  ", true}, "sk", "Enter the model name of the LLM endpoint"},
  };
  for (const Row& r : rows) {
    auto saved = save_llm_endpoint_settings(f.ctx, r.input, r.key);
    ASSERT_FALSE(saved.ok()) << r.input.api_url;
    EXPECT_EQ(saved.error(), r.error);
  }
  // Four things could be left half done by a late check, so the vault file must not even exist:
  // validation has to finish before the key is written.
  EXPECT_FALSE(std::filesystem::exists(f.ctx.app_data_dir / "app-secrets" / "vault.hold"));
  EXPECT_EQ(*config_store::get_config_value(f.ctx, "model_supplier"), std::nullopt);

  // A stored key makes a later plain-http address to another computer refused too.
  ASSERT_TRUE(save_llm_endpoint_settings(f.ctx, {"https://llm.example.com/v1", "m", true}, std::string("sk")).ok());
  // No key is passed, yet the stored "sk" would go out over plain http, so the kept key counts in
  // the check. The https address saved before must survive the refusal.
  auto downgraded = save_llm_endpoint_settings(f.ctx, {"http://llm.example.com/v1", "m", true}, std::nullopt);
  ASSERT_FALSE(downgraded.ok());
  EXPECT_EQ(load_llm_endpoint_settings(f.ctx)->api_url, "https://llm.example.com/v1");
}

// The loopback server is reached over plain http with a key, which is allowed because the address
// is on this computer.
TEST(LlmEndpoint, TheCheckSendsTheStoredKeyAndNoToken) {
  EndpointFixture f;
  testkit::TestHttpServer server;
  server.set_fallback(testkit::json_reply(200, R"({"choices":[{"message":{"content":"OK"}}],"usage":{"total_tokens":3}})"));
  EXPECT_EQ(check_llm_endpoint(f.ctx).error(), "Save an LLM endpoint first");
  ASSERT_TRUE(save_llm_endpoint_settings(f.ctx, {server.base() + "/v1", "tiny", true}, std::string("sk-local")).ok());
  auto r = check_llm_endpoint(f.ctx);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->reply, "OK");
  EXPECT_EQ(r->total_tokens, 3u);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  // The saved address is tried as it stands; its first answer is usable, so no second address is
  // asked.
  EXPECT_EQ(got[0].target, "/v1");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-local");
  EXPECT_FALSE(got[0].has_header("x-api-token"));
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["model"], "tiny");
}

}  // namespace
}  // namespace brelvo::ai_settings

namespace brelvo::key_store {
namespace {

TEST(AppSecrets, APrivateVaultWithAPasswordMadeOncePerInstallation) {
  testkit::TempDir tmp;
  AppContext ctx;
  ctx.app_data_dir = tmp / "data";
  // The data folder does not exist yet. Reading then means "no such secret" and not an error, and
  // the first write creates the folders.
  EXPECT_EQ(*get_app_secret(ctx, "k"), std::nullopt);
  ASSERT_TRUE(set_app_secret(ctx, "k", "v1").ok());
  const auto dir = ctx.app_data_dir / "app-secrets";
  const auto pass = dir / "vault.pass";
  const std::string password = testkit::read_file(pass);
  EXPECT_EQ(password.size(), 64u);
  // The mask drops bits such as set-group-id, which a parent folder may pass on, and leaves the
  // plain rwx bits to compare.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(pass).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second write must reuse the password; a new one could no longer open the vault that the
  // first write made.
  ASSERT_TRUE(set_app_secret(ctx, "k", "v2").ok());
  EXPECT_EQ(testkit::read_file(pass), password);
  EXPECT_EQ(*get_app_secret(ctx, "k"), std::optional<std::string>("v2"));
  // The front end's own vault is another one: its password does not open this.
  EXPECT_EQ(*get_sensitive_value(ctx, "any", "k"), std::nullopt);
  // The result tells whether something was removed, so deleting the same name again succeeds with
  // false.
  EXPECT_TRUE(*delete_app_secret(ctx, "k"));
  EXPECT_FALSE(*delete_app_secret(ctx, "k"));

  // A damaged password file is an error, and the vault is left as it is.
  ASSERT_TRUE(set_app_secret(ctx, "k", "v3").ok());
  const std::string vault = testkit::read_file(dir / "vault.hold");
  // Five characters in place of 64. Making a new password here would hide the damage and lose the
  // stored secrets, so both reading and writing must fail.
  testkit::write_file(pass, "short");
  auto damaged = get_app_secret(ctx, "k");
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().find("password file"), std::string::npos) << damaged.error();
  EXPECT_FALSE(set_app_secret(ctx, "k", "v4").ok());
  EXPECT_EQ(testkit::read_file(dir / "vault.hold"), vault);
}

}  // namespace
}  // namespace brelvo::key_store
