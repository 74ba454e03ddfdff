/*
 * Answers the web view's requests for the application's own pages from a table of
 * Brotli-compressed files. `serve_app_origin_request` cuts the address down to a path, sends the
 * workspace image route elsewhere, and hands the rest to `resolve_asset_request`, which tries
 * several keys, decompresses the first hit, and works out its content type and, for HTML, its
 * security policy. The table is only read, and every answer owns its body.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "common/text.hpp"
#include "context/asset_hash.hpp"
#include "context/workspace_images.hpp"

namespace brelvo::context {
namespace {

constexpr log::Target kLog{"brelvo::assets"};
constexpr std::size_t kWindow = 4096;

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, so "%41" becomes 4 * 16 + 1 = 65, "A". A cut-off or non-hex escape stays as
// written. Decoding works on bytes, and UTF-8 is repaired only at the end, because one character
// may be spread over several escapes.
std::string percent_decode_lossy(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  return text::from_utf8_lossy(raw);
}

// Table keys start with a slash, while `resolve_asset_request` works with names that have had
// theirs removed.
std::string key_for(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  return "/" + std::string(name);
}

// `at` must not exceed the body size, or the unsigned subtraction wraps around. Only the body is
// raised to upper case, so patterns must be written in capitals.
bool ieq_prefix(std::span<const std::uint8_t> body, std::size_t at, std::string_view pattern) {
  if (body.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = body[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (c != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool sniff_html(std::span<const std::uint8_t> body) {
  std::size_t at = 0;
  while (at < body.size() &&
         (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r' || body[at] == '\f')) {
    ++at;
  }
  if (ieq_prefix(body, at, "<!--")) return true;
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<META"};
  for (std::string_view tag : kTags) {
    if (!ieq_prefix(body, at, tag)) continue;
    std::size_t end = at + tag.size();
    // The byte after the tag must end its name. For "<br>" the entry "<B" fails on the "r", and
    // the later entry "<BR" matches.
    if (end < body.size() && (body[end] == ' ' || body[end] == '>')) return true;
  }
  return false;
}

std::optional<std::string> sniff(std::span<const std::uint8_t> body) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return body.size() >= at + sig.size() &&
           std::equal(sig.begin(), sig.end(), body.begin() + at,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  // Bytes 4 to 7 of a RIFF file hold its length, so they are passed over and the WebP mark is
  // looked for at byte 8.
  if (starts("RIFF") && starts("WEBPVP", 8)) return "image/webp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (sniff_html(body)) return "text/html";
  return std::nullopt;
}

}  // namespace

// Feeds the stored bytes in pieces of at most 4096, so 10,000 bytes go in as 4096, 4096 and 1808.
// Returns nothing if the data is damaged or ends early; empty input counts as ending early,
// because even an empty Brotli stream has bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kWindow> window{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    std::size_t take = std::min(kWindow, stored.size() - offset);
    const std::uint8_t* next_in = stored.data() + offset;
    std::size_t avail_in = take;
    // One piece of input can expand to many windows of output, so the same input is drained until
    // the decoder stops asking for room. The output pointer starts over each time, while `next_in`
    // and `avail_in` carry on.
    do {
      std::uint8_t* next_out = window.data();
      std::size_t avail_out = window.size();
      result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), window.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advances by what was really consumed, which may be less than was offered.
    offset += take - avail_in;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= stored.size()) break;
  }
  // Freed before the result is tested, so both the failing and the successful return release the
  // decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

const AssetEntry* FrontendAssetTable::lookup(std::string_view key) const {
  if (data_.slots.empty()) return nullptr;
  // The mask replaces a modulo and works only if the slot count is a power of two: with 8 slots
  // the mask is 7, and a hash ending in binary 1101 goes to slot 5.
  std::size_t slot = asset_key_hash(key, data_.seed) & (data_.slots.size() - 1);
  std::int32_t index = data_.slots[slot];
  if (index < 0 || static_cast<std::size_t>(index) >= data_.entries.size()) return nullptr;
  const AssetEntry& entry = data_.entries[static_cast<std::size_t>(index)];
  // A key that is not in the table can still hash to an occupied slot, so the stored key has the
  // last word. The returned pointer refers to the table's own entry.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> FrontendAssetTable::find(std::string_view key) const {
  const AssetEntry* entry = lookup(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress({entry->data, entry->size});
}

// `page` is compared with the full key, leading slash included, as in "/index.html". A page
// without hashes of its own still gets the global ones.
std::vector<CspHashSource> FrontendAssetTable::csp_hashes_for(std::string_view page) const {
  std::vector<CspHashSource> out(data_.global_hashes.begin(), data_.global_hashes.end());
  for (const PageCspHashes& p : data_.page_hashes) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

std::string content_type_for(std::span<const std::uint8_t> body, std::string_view path, std::string_view fallback) {
  // An SVG may open with a comment, which `sniff` would report as HTML, so files with this suffix
  // are typed by name alone.
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff(body); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path serves as the suffix, so a page route such as "settings" normally
  // ends at `fallback`. The comparison is case-sensitive.
  std::string_view suffix = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (suffix == "css") return "text/css";
  if (suffix == "html") return "text/html";
  if (suffix == "js" || suffix == "mjs") return "text/javascript";
  if (suffix == "json") return "application/json";
  if (suffix == "svg") return "image/svg+xml";
  if (suffix == "txt") return "text/plain";
  if (suffix == "png") return "image/png";
  if (suffix == "webp") return "image/webp";
  if (suffix == "woff2") return "font/woff2";
  return std::string(fallback);
}

std::string policy_with_hashes(std::string_view policy, std::span<const CspHashSource> hashes) {
  std::string extra;
  for (const CspHashSource& h : hashes) {
    if (h.kind != CspHashSource::Kind::kScript) continue;
    extra += ' ';
    extra += h.text;
  }
  std::string out(policy);
  std::size_t at = out.find("script-src");
  // Without a script-src directive, one is appended. "default-src 'self'" with a hash H becomes
  // "default-src 'self'; script-src 'self' H"; an empty policy gets the directive with no
  // separator in front.
  if (at == std::string::npos) {
    if (!out.empty() && !out.ends_with(';')) out += ';';
    if (!out.empty()) out += ' ';
    out += "script-src 'self'" + extra;
    return out;
  }
  // Hashes go in just before the directive's semicolon, or at the end of the text if it is the
  // last one. Each begins with its own space.
  std::size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  out.insert(end, extra);
  return out;
}

Result<ServedAsset> resolve_asset_request(const FrontendAssetTable& table, std::string_view path,
                                          const ServePolicy& policy) {
  // One trailing slash goes before decoding and one leading slash after it. The path "/docs/"
  // becomes "docs" and is tried as /docs, /docs.html, /docs/index.html and finally /index.html,
  // while "/" goes straight to index.html.
  if (!path.empty() && path.ends_with('/')) path.remove_suffix(1);
  std::string p = percent_decode_lossy(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";

  std::string key = key_for(p);
  std::optional<std::vector<std::uint8_t>> body = table.find(key);
  if (!body) {
    kLog.debug("Asset `{}` not found; fallback to {}.html", p, p);
    key = key_for(p + ".html");
    body = table.find(key);
  }
  if (!body) {
    kLog.debug("Asset `{}` not found; fallback to {}/index.html", p, p);
    key = key_for(p + "/index.html");
    body = table.find(key);
  }
  if (!body) {
    kLog.debug("Asset `{}` not found; fallback to index.html", p);
    key = "/index.html";
    body = table.find(key);
  }
  // Reached only when /index.html fails as well. `find` also returns nothing for an entry that
  // does not decompress, so a damaged asset takes the same fallbacks as an absent one.
  if (!body) return Error{"asset not found: " + p};

  ServedAsset served;
  if (ends_with(key, ".html")) {
    std::string page =
        text::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    served.body.assign(page.begin(), page.end());
    // Hashes are looked up by `key`, the file really served, not by the requested name: an unknown
    // route that fell back to /index.html needs that page's hashes.
    if (policy.csp) served.csp = policy_with_hashes(*policy.csp, table.csp_hashes_for(key));
  } else {
    served.body = std::move(*body);
  }
  // The type goes by the content first and then by the requested name `p`, so an HTML page served
  // as a fallback for a ".js" name is still sent as text/html if its opening tag is recognized.
  served.content_type = content_type_for(served.body, p, "text/html");
  return served;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // Names are compared exactly, case included, and the first match wins. The view points into this
  // response and must not outlive it.
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

HttpResponse serve_app_origin_request(const FrontendAssetTable& table, std::string_view uri, std::string_view origin,
                                      const ServePolicy& policy) {
  std::string_view query;
  // The fragment is cut before the query, so a "?" behind "#" is not taken for a query. Both are
  // removed before percent-decoding, which keeps an encoded "?" in the path.
  if (std::size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::size_t cut = uri.find('?');
  if (cut != std::string_view::npos) {
    query = uri.substr(cut + 1);
    uri = uri.substr(0, cut);
  }
  std::string_view path;
  // `path` stays empty when the address is just the origin, and an empty path resolves to
  // index.html.
  if (uri.size() > origin.size() && uri.starts_with(origin)) path = uri.substr(origin.size());
  if (path == kWorkspaceImageRoute) return serve_workspace_image(query, policy.workspace_data_folders, origin);

  HttpResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  Result<ServedAsset> served = resolve_asset_request(table, path, policy);
  if (!served) {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    const std::string& text = served.error();
    response.body.assign(text.begin(), text.end());
    return response;
  }
  response.headers.emplace_back("Content-Type", served->content_type);
  if (served->csp) response.headers.emplace_back("Content-Security-Policy", *served->csp);
  response.body = std::move(served->body);
  return response;
}

}  // namespace brelvo::context
