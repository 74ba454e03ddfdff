/*
 * Turns a JSON value into text with two spaces per level by recursing through objects and arrays.
 * Members follow the value's own iteration order, and the text ends without a newline.
 */
#include "core/stores/pretty_json.hpp"

#include <nlohmann/json.hpp>

namespace brelvo::stores {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

template <class J>
void write(std::string& out, const J& v, int depth) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      // Going through a JSON string value adds the quotes and escapes, so a key containing a quote
      // stays valid.
      out += json::to_string(J(it.key()));
      out += ": ";
      write(out, it.value(), depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      // The caller has already indented this line; depth + 1 places nested lines and closing
      // brackets.
      write(out, e, depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "]";
  } else {
    out += json::to_string(v);
  }
}

}  // namespace

std::string to_pretty_string(const json::Value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

std::string to_pretty_string(const json::OrderedValue& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace brelvo::stores
