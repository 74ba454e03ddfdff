// The commands of the web-service clients through brelvo-invoke, with only
// real parts: loopback HTTP and TLS servers, the config and secret stores on
// disk, the hot-word file in a home folder of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "invoke_client.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {
namespace {

// The two groups are flattened into one list: " 剪辑 " is trimmed, the second "剪辑" then counts as a
// duplicate, and the first appearance sets the order.
TEST(AiServicesInvoke, HotWordsFromTheZeboneFile) {
  TempDir tmp;
  write_file(tmp / "home/.local/share/com.zebone/hot_words.json",
             R"([{"hot_words":[{"word":" 剪辑 "},{"word":"Brelvo"}]},{"hot_words":[{"word":"剪辑"}]}])");
  auto run = run_brelvo_invoke(tmp / "data", "{\"cmd\":\"load_zebone_hotwords\"}\n", {{"HOME", (tmp / "home").string()}});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->lines, std::vector<std::string>{"{\"ok\":{\"filePath\":\"" +
                                                 (tmp / "home/.local/share/com.zebone/hot_words.json").string() +
                                                 "\",\"hotwords\":[\"剪辑\",\"Brelvo\"]}}"})
      << run->stderr_text;

  // The same data folder is used with a HOME that holds no hot-word file. The language is set
  // first because the error text follows it; just the start is compared, as the checked paths come
  // after it.
  auto none = run_brelvo_invoke(tmp / "data",
                                "{\"cmd\":\"set_config_value\",\"args\":{\"key\":\"ui.language.current\",\"value\":\"zh\"}}\n"
                                "{\"cmd\":\"load_zebone_hotwords\"}\n",
                                {{"HOME", (tmp / "empty").string()}});
  ASSERT_TRUE(none.ok()) << none.error();
  ASSERT_EQ(none->lines.size(), 2u);
  EXPECT_TRUE(none->lines[1].starts_with("{\"error\":\"没有找到 ZebOne 热词文件。已检查：")) << none->lines[1];
}

// Three commands lead to two requests: a good address, an address on a foreign host, and a path
// that is refused before anything is sent.
TEST(AiServicesInvoke, SignedModelDownloadAddressOverTls) {
  TempDir tmp;
  auto certs = make_test_certificates(tmp.path());
  TestHttpServer service(&certs);
  const std::string signed_url = service.base() + "/model/e5.gguf?sig=s1";
  // Replies are served in order, so the second command gets the foreign address although the
  // service reports success. The third needs no reply, because "/models/" in place of "/model/"
  // already fails the path check.
  service.script({json_reply(200, R"({"success":true,"url":")" + signed_url + R"("})"),
                  json_reply(200, R"({"success":true,"url":"https://elsewhere.example/model/e5.gguf"})")});
  // The allowed download host includes the port, as the loopback server's port differs from run to
  // run. The trust file lets the child process accept the test's own certificate authority.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PUBLIC_API_BASE_URL", service.base()},
      {"MODEL_DOWNLOAD_HOST", "localhost:" + std::to_string(service.port())},
      {"BRELVO_INVOKE_TLS_TRUST_FILE", certs.ca_file.string()}};
  auto run = run_brelvo_invoke(
      tmp / "data",
      "{\"cmd\":\"get_signed_model_download_url\",\"args\":{\"filePath\":\"/model/e5.gguf\",\"apiToken\":\"tok-1\"}}\n"
      "{\"cmd\":\"get_signed_model_download_url\",\"args\":{\"filePath\":\"/model/e5.gguf\",\"apiToken\":\"\"}}\n"
      "{\"cmd\":\"get_signed_model_download_url\",\"args\":{\"filePath\":\"/models/e5.gguf\",\"apiToken\":\"\"}}\n",
      env);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->lines, (std::vector<std::string>{"{\"ok\":\"" + signed_url + "\"}",
                                                  "{\"error\":\"The model download service returned an untrusted URL\"}",
                                                  "{\"error\":\"The model download path is invalid\"}"}))
      << run->stderr_text;
  auto got = service.requests();
  // Guards the indexing below and shows that the invalid path never reached the service.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok-1");
  // An empty apiToken leaves the header out instead of sending a bare "Bearer".
  EXPECT_FALSE(got[1].has_header("authorization"));
  // The signed address is a secret too: it goes to standard output as the result, but neither its
  // signature nor the token may show up in the log.
  EXPECT_EQ(run->stderr_text.find("tok-1"), std::string::npos);
  EXPECT_EQ(run->stderr_text.find("sig=s1"), std::string::npos);
}

// Five commands share one data folder, so each sees what the earlier ones stored: empty settings,
// a save, a read back, a live check, and a refused save.
TEST(AiServicesInvoke, TheUsersOwnEndpointEndToEnd) {
  TempDir tmp;
  TestHttpServer model_server;
  // The total is given as the string "4" here, and the check's reply must still report it as the
  // number 4.
  model_server.set_fallback(
      json_reply(200, R"({"choices":[{"message":{"content":"OK"}}],"usage":{"total_tokens":"4"}})"));
  TestHttpServer service;  // the maker's service, which must see nothing
  const std::string endpoint = model_server.base() + "/v1";
  // The last save passes a null key, which keeps the stored one. The plain-http address is
  // therefore refused, since that kept key would travel to another computer unencrypted.
  auto run = run_brelvo_invoke(
      tmp / "data",
      "{\"cmd\":\"get_llm_endpoint_settings\"}\n"
      "{\"cmd\":\"save_llm_endpoint_settings\",\"args\":{\"settings\":{\"apiUrl\":\"" + endpoint +
          "\",\"model\":\"tiny\",\"enabled\":true},\"apiKey\":\"sk-e2e-secret\"}}\n"
          "{\"cmd\":\"get_llm_endpoint_settings\"}\n"
          "{\"cmd\":\"check_llm_endpoint\"}\n"
          "{\"cmd\":\"save_llm_endpoint_settings\",\"args\":{\"settings\":{\"apiUrl\":\"http://llm.example.com/v1\","
          "\"model\":\"tiny\"},\"apiKey\":null}}\n",
      {{"PUBLIC_API_BASE_URL", service.base()}});
  ASSERT_TRUE(run.ok()) << run.error();
  // The save and the later read answer with the same object. It says whether a key exists through
  // hasApiKey and never returns the key itself.
  const std::string settings = "{\"apiUrl\":\"" + endpoint + "\",\"model\":\"tiny\",\"enabled\":true,\"hasApiKey\":true}";
  EXPECT_EQ(run->lines,
            (std::vector<std::string>{
                "{\"ok\":{\"apiUrl\":\"\",\"model\":\"\",\"enabled\":false,\"hasApiKey\":false}}",
                "{\"ok\":" + settings + "}", "{\"ok\":" + settings + "}", "{\"ok\":{\"reply\":\"OK\",\"totalTokens\":4}}",
                "{\"error\":\"An endpoint that is not on this computer must use https to carry an API key\"}"}))
      << run->stderr_text;
  auto got = model_server.requests();
  // Saving and reading settings make no network call; the one request comes from
  // check_llm_endpoint.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-e2e-secret");
  EXPECT_FALSE(got[0].has_header("x-api-token"));
  EXPECT_TRUE(service.requests().empty());
  // The config store holds the secret's name only.
  const std::string config = read_file(tmp / "data/config.store.json");
  // The search text has a space after the colon, so it depends on the layout in which the config
  // file is written.
  EXPECT_NE(config.find("\"api_key_ref\": \"model_supplier.custom.api_key\""), std::string::npos) << config;
  EXPECT_EQ(config.find("sk-e2e-secret"), std::string::npos);
  EXPECT_EQ(run->stderr_text.find("sk-e2e-secret"), std::string::npos);
}

}  // namespace
}  // namespace brelvo::testkit
