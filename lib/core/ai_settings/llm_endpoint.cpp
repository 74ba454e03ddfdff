/*
 * Reads, saves and tests the user's own LLM endpoint, kept as the entry with supplier id "custom"
 * in a config list shared with other suppliers. Loading, saving, calling and testing all start
 * from the same list read and use the first matching entry. Saving checks address, model and key
 * transport before it writes the secret and then the list, and answers with a fresh load. One
 * function resolves the key for all four, so they agree on whether there is one.
 */
#include "core/ai_settings/llm_endpoint.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/key_store.hpp"
#include "locales/locales.hpp"
#include "servers/url.hpp"
#include "servers/web_services.hpp"

namespace brelvo::ai_settings {
namespace {

std::string settings_message(std::string_view name) { return locales::message("llm_settings.error." + std::string(name)); }

// A missing value, or one that is not an array, reads as an empty list, so callers can iterate
// without checking; only a failed config read is an error.
Result<json::Value> endpoint_supplier_list(const AppContext& ctx) {
  BRELVO_TRY(std::optional<json::Value> value, config_store::get_config_value(ctx, kModelSupplierKey));
  if (!value || !value->is_array()) return json::Value::array();
  return *value;
}

// Points into `list`, so the list must outlive the result. An entry without the id compares as
// null and is passed over; with duplicates the first one counts.
const json::Value* custom_supplier_entry(const json::Value& list) {
  for (const json::Value& e : list) {
    if (e.is_object() && e.value("supplier_id", json::Value()) == kCustomSupplierId) return &e;
  }
  return nullptr;
}

// A missing member and one of another type both read as "", so a malformed entry looks like an
// unset one instead of throwing.
std::string endpoint_text_member(const json::Value& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> supplier_api_key(const AppContext& ctx, const json::Value& entry) {
  if (!entry.is_object()) return std::string();
  std::string own(text::trim(endpoint_text_member(entry, "api_key")));
  if (!own.empty()) return own;
  std::string ref = endpoint_text_member(entry, std::string(kApiKeyRefMember).c_str());
  if (text::trim(ref).empty()) return std::string();
  BRELVO_TRY(std::optional<std::string> secret, key_store::get_app_secret(ctx, ref));
  return secret ? std::string(text::trim(*secret)) : std::string();
}

Result<LlmEndpointSettings> load_llm_endpoint_settings(const AppContext& ctx) {
  BRELVO_TRY(json::Value list, endpoint_supplier_list(ctx));
  LlmEndpointSettings out;
  const json::Value* e = custom_supplier_entry(list);
  if (!e) return out;
  out.api_url = endpoint_text_member(*e, "api_url");
  out.model = endpoint_text_member(*e, "model");
  // The comparison with true makes a missing or non-boolean flag read as disabled here.
  out.enabled = e->value("enabled", json::Value(false)) == true;
  BRELVO_TRY(std::string key, supplier_api_key(ctx, *e));
  out.has_api_key = !key.empty();
  return out;
}

Result<LlmEndpointSettings> save_llm_endpoint_settings(const AppContext& ctx, const LlmEndpointSettingsInput& input,
                                                      const std::optional<std::string>& api_key) {
  const std::string api_url(text::trim(input.api_url));
  const std::string model(text::trim(input.model));
  auto url = servers::parse_url(api_url);
  if (!url) return err(locales::message_with_args("llm_settings.error.invalid_url", {{"error", url.error()}}));
  if (url->has_query || url->has_fragment) {
    return err(locales::message_with_args("llm_settings.error.invalid_url", {{"error", "no query or fragment"}}));
  }
  if (model.empty()) return err(settings_message("model_missing"));
  BRELVO_TRY(json::Value list, endpoint_supplier_list(ctx));
  // Whether the endpoint will have a key once saved: a passed key decides by being blank or not,
  // and without one the current key does. It is worked out before any write, because the transport
  // check below depends on it.
  bool key_after = false;
  if (api_key) {
    key_after = !text::trim(*api_key).empty();
  } else if (const json::Value* e = custom_supplier_entry(list)) {
    BRELVO_TRY(std::string current, supplier_api_key(ctx, *e));
    key_after = !current.empty();
  }
  if (key_after && !servers::credential_transport_allowed(*url)) return err(settings_message("https_required"));
  if (api_key) {
    if (key_after) {
      BRELVO_CHECK(key_store::set_app_secret(ctx, kCustomApiKeySecret, text::trim(*api_key)));
    } else {
      BRELVO_TRY(bool removed, key_store::delete_app_secret(ctx, kCustomApiKeySecret));
      (void)removed;
    }
  }
  json::Value entry = {{"supplier_id", kCustomSupplierId}, {"enabled", input.enabled}, {"api_url", url->serialize()},
                       {"api_key", ""},                    {"model", model},         {"models", {model}}};
  if (key_after) entry[std::string(kApiKeyRefMember)] = kCustomApiKeySecret;
  json::Value next = json::Value::array();
  // The new entry takes the place of the first custom one, further custom ones are dropped and
  // other suppliers keep their order: [a, custom, b, custom] becomes [a, new, b]. Without a custom
  // entry it goes to the end.
  bool placed = false;
  for (const json::Value& e : list) {
    if (e.is_object() && e.value("supplier_id", json::Value()) == kCustomSupplierId) {
      if (!placed) next.push_back(entry);
      placed = true;
    } else {
      next.push_back(e);
    }
  }
  if (!placed) next.push_back(entry);
  BRELVO_CHECK(config_store::set_config_value(ctx, kModelSupplierKey, next));
  return load_llm_endpoint_settings(ctx);
}

Result<CustomEndpointAccess> custom_endpoint_access(const AppContext& ctx) {
  BRELVO_TRY(json::Value list, endpoint_supplier_list(ctx));
  const json::Value* e = custom_supplier_entry(list);
  if (!e || text::trim(endpoint_text_member(*e, "api_url")).empty()) return err(settings_message("not_configured"));
  // Only an explicit false turns the endpoint off; an entry with no flag, or with one that is not
  // a boolean, is still used.
  const auto enabled = e->find("enabled");
  if (enabled != e->end() && enabled->is_boolean() && !enabled->get<bool>()) return err(settings_message("not_configured"));
  CustomEndpointAccess out;
  const std::string url = endpoint_text_member(*e, "api_url");
  const std::string model = endpoint_text_member(*e, "model");
  out.api_url = std::string(text::trim(url));
  BRELVO_TRY(out.api_key, supplier_api_key(ctx, *e));
  out.model = std::string(text::trim(model));
  return out;
}

llm::LlmCallLimits endpoint_check_limits() {
  llm::LlmCallLimits limits;
  limits.request_timeout = std::chrono::seconds(30);
  limits.connect_timeout = std::chrono::seconds(10);
  limits.attempts_per_candidate = 1;
  limits.deadline = std::chrono::seconds(35);
  return limits;
}

std::string endpoint_missing_message() { return locales::message("ai_actions.error.endpoint_missing"); }

// Does not look at `enabled`, so an endpoint can be tested before it is switched on. It needs a
// saved address, while the key may be empty. A failed call comes back as the error of the check.
Result<LlmEndpointCheck> check_llm_endpoint(const AppContext& ctx, const llm::LlmCallLimits& limits) {
  BRELVO_TRY(json::Value list, endpoint_supplier_list(ctx));
  const json::Value* e = custom_supplier_entry(list);
  if (!e || text::trim(endpoint_text_member(*e, "api_url")).empty()) return err(settings_message("not_configured"));
  llm::LlmRequest req;
  req.api_url = endpoint_text_member(*e, "api_url");
  BRELVO_TRY(req.api_key, supplier_api_key(ctx, *e));
  req.model = endpoint_text_member(*e, "model");
  req.system_prompt = "You check that a chat endpoint answers.";
  req.user_prompt = "Reply with the word OK.";
  BRELVO_TRY(llm::LlmCallResult r, llm::run_llm_with_audio(req, limits));
  LlmEndpointCheck out;
  out.reply = r.content.size() > 200 ? r.content.substr(0, text::char_to_byte_offset(r.content, 200).value_or(200))
                                     : r.content;
  out.total_tokens = r.total_tokens;
  return out;
}

}  // namespace brelvo::ai_settings
