/*
 * Turns JSON text into values and back, with exact control over number spelling and fault texts.
 * On the way out, Writer and to_string share the append functions, which decide how numbers and
 * strings look. On the way in, one ReadCtx is set up per document and an Input carries it down
 * through the typed readers: a null value pointer means reading at the cursor of the text,
 * otherwise the value pointed to is read. Readers return false after a fault, and the context
 * keeps the first one, so outer readers can still close their containers. RecordInfo and EnumInfo
 * tables drive the mapping of structs and enumerations.
 */
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "common/text.hpp"

namespace brelvo::json {

// ===========================================================================
// Number and string forms

namespace {

// Shortest decimal digits of a finite, non-zero magnitude: value = digits x 10^k.
struct Decimal {
  // The shortest form of a double needs at most 17 significant digits, so 32 leaves room to spare.
  // The array is not null-terminated; length says how much of it counts.
  char digits[32];
  int length = 0;
  int k = 0;
};

// Takes the scientific form apart and drops its point. For 1500.0 the text is "1.5e+03": the
// digits become "15", the exponent 3, and k = 3 - (2 - 1) = 2, so the value is 15 x 10^2.
template <class F>
Decimal shortest_digits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int exp10 = 0;
  if (p < res.ptr) {
    ++p;  // 'e'
    bool neg = false;
    // The sign is consumed by hand because std::from_chars does not accept a leading '+'.
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    std::from_chars(p, res.ptr, exp10);
    if (neg) exp10 = -exp10;
  }
  // The shortest form carries no trailing zeros in its digits but a bare "0".
  while (d.length > 1 && d.digits[d.length - 1] == '0') {
    --d.length;
  }
  d.k = exp10 - (d.length - 1);
  return d;
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Decimal notation while 10^(lo) <= |v| < 10^(hi), otherwise d[.ddd]e[-]N;
// integral decimals get ".0".
template <class F>
void append_float(std::string& out, F v, int max_kk, int min_kk_exclusive) {
  // JSON has no spelling for NaN or the infinities, so they become null. This has to come before
  // the digits are taken, as shortest_digits expects a finite number.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The sign is written before the test for zero, so negative zero comes out as "-0.0" and keeps
  // its sign when read back.
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest_digits(std::fabs(v));
  const int length = d.length;
  const int k = d.k;
  const int kk = length + k;  // 10^(kk-1) <= |v| < 10^kk
  // The branches place the point by kk. With the limits for double, 1500.0 has digits 15, k = 2
  // and kk = 4, giving "1500.0". 12.5 has digits 125, k = -1 and kk = 2, giving "12.5". 0.00012
  // has digits 12, k = -5 and kk = -3, giving "0." plus three zeros plus "12". 1e16 has kk = 17,
  // above 16, and falls through to "1e16".
  if (0 <= k && kk <= max_kk) {
    out.append(d.digits, static_cast<size_t>(length));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    out.append(d.digits, static_cast<size_t>(kk));
    out += '.';
    out.append(d.digits + kk, static_cast<size_t>(length - kk));
  } else if (min_kk_exclusive < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits, static_cast<size_t>(length));
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<size_t>(length - 1));
    }
    out += 'e';
    append_int(out, kk - 1);
  }
}

// The limits set where the exponent form starts. A double uses it from 1e16 upwards and below
// 1e-5; a float uses it from 1e13 upwards and below 1e-6. So 0.00001 stays "0.00001" as a double,
// but 0.000001 becomes "1e-6", while the float 0.000001 is still written out.
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }

// Length of the well-formed UTF-8 sequence at s[i], or 0 and in *bad the
// length of its maximal ill-formed prefix (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  // The lead byte fixes the number of continuation bytes and narrows the range of the first one.
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. The raised lower
  // bounds after 0xE0 and 0xF0 refuse overlong forms too, the bound 0x9F after 0xED refuses
  // surrogates, and 0x8F after 0xF4 refuses code points above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t got = 0;
  while (got < need) {
    const size_t j = i + 1 + got;
    if (j >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) break;
    // Only the first continuation byte has a narrowed range; the later ones may be anything from
    // 0x80 to 0xBF.
    lo = 0x80, hi = 0xBF;
    ++got;
  }
  // On a mismatch the prefix is the lead byte plus the continuation bytes that did fit. For E2 82
  // 41 one byte fits, so the prefix is two bytes long and the 'A' after it is looked at afresh.
  if (got == need) return need + 1;
  *bad = got + 1;
  return 0;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are passed over without the call, which keeps the usual text cheap to check.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Copies in runs: bytes that need no change are only stepped over, and run marks where the
// uncopied stretch begins. Each escape or replacement first flushes the run and then moves run
// past the bytes it handled. The final flush before the closing quote catches the rest, and
// without it a string with nothing to escape would come out empty.
void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      const size_t n = utf8_sequence(s, i, &bad);
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      // One U+FFFD stands for the whole ill-formed prefix, not for each of its bytes, so the
      // output is well-formed UTF-8 even when the input is not.
      out += "\xEF\xBF\xBD";
      i += bad;
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

// A string as peers quote it inside reader texts: "..." with \" \\ \n \r \t
// \0 and \u{x} for the other control characters; other text as it is.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// `a`, `a` or `b`, one of `a`, `b`, `c`
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  // Two names are joined with "or" and longer lists get the "one of" prefix; a single name stands
  // alone in its backquotes. An empty list gives an empty string, so the callers word that case
  // themselves.
  if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    return out;
  }
  if (names.size() > 2) out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Works for both value types, and members come out in the order the object iterates them. It calls
// itself once per nesting level. Strings and keys go through append_escaped and numbers through
// the same functions the Writer uses, so a value written as a tree and one written piece by piece
// look alike.
template <class J>
void append_json(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // Discarded and binary values have no JSON form. They become null so that the surrounding
    // array or object stays well-formed.
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      append_int(out, v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      append_uint(out, v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_f64(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_escaped(out, v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, it.key());
        out += ':';
        append_json(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

// Tells whether the text is exactly how append_f64 would write the number it stands for, by
// parsing it and writing it again. "1.5" passes, while "1.50", "1" and "1e0" do not, since they
// would be written "1.5", "1.0" and "1.0". Empty text fails because from_chars finds no number.
bool is_written_f64(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "1.5x" is refused. from_chars also accepts words such as
  // "inf" and "nan", which is why the finite test is needed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  // One buffer per thread is reused, so repeated calls keep its capacity instead of allocating
  // again.
  thread_local std::string written;
  written.clear();
  append_f64(written, v);
  return written == text;
}

std::string to_string(const Value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string to_string(const OrderedValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// ===========================================================================
// Writer

void Writer::before_value() {
  // Every value passes here first to settle its separator. After a key the comma is already
  // written, so only the flag is cleared. Otherwise fresh_ has one entry per open container, true
  // until its first member: in [1,2] the 1 finds true and writes no comma, the 2 finds false and
  // writes one. At the top level fresh_ is empty and nothing is written.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!fresh_.empty()) {
    if (!fresh_.back()) out_ += ',';
    fresh_.back() = false;
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::i64(int64_t v) {
  before_value();
  append_int(out_, v);
}
void Writer::u64(uint64_t v) {
  before_value();
  append_uint(out_, v);
}
void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}
void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_escaped(out_, v);
}
void Writer::value(const Value& v) {
  before_value();
  append_json(out_, v);
}
void Writer::value(const OrderedValue& v) {
  before_value();
  append_json(out_, v);
}
void Writer::raw(std::string_view json) {
  // The text goes in byte for byte, with no check or escaping, so it has to be exactly one
  // complete JSON value for the output to stay valid.
  before_value();
  out_ += json;
}
void Writer::begin_object() {
  before_value();
  out_ += '{';
  fresh_.push_back(true);
}
void Writer::key(std::string_view k) {
  // The key writes the comma for its whole member and sets after_key_, so that the value that
  // follows does not add a second one between colon and value.
  if (!fresh_.empty()) {
    if (!fresh_.back()) out_ += ',';
    fresh_.back() = false;
  }
  append_escaped(out_, k);
  out_ += ':';
  after_key_ = true;
}
void Writer::end_object() {
  // Pops the entry that the matching begin pushed, so calls have to be balanced. The parent's
  // entry was already set to false when this container began, so a sibling after it gets its
  // comma.
  fresh_.pop_back();
  out_ += '}';
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  fresh_.push_back(true);
}
void Writer::end_array() {
  fresh_.pop_back();
  out_ += ']';
}

// ===========================================================================
// Reading

namespace detail {

// A number as the text reader produces it.
struct Num {
  // The kind tells which one of the three fields holds the number. kI64 is used for negative
  // integers; zero and positive ones are kU64, and "-0" in a text becomes the floating point -0.0.
  enum Kind { kU64, kI64, kF64 } kind = kU64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

std::string describe(const Num& n) {
  std::string out;
  switch (n.kind) {
    case Num::kU64:
      out = "integer `";
      append_uint(out, n.u);
      break;
    case Num::kI64:
      out = "integer `";
      append_int(out, n.i);
      break;
    case Num::kF64:
      out = "floating point `";
      // NaN and the infinities are named here because append_f64 would write them all as null.
      // They can come from a parsed value but not from a text, where a number too large for a
      // double is a fault.
      if (std::isnan(n.f)) {
        out += "NaN";
      } else if (std::isinf(n.f)) {
        out += n.f < 0 ? "-inf" : "inf";
      } else {
        append_f64(out, n.f);
      }
      break;
  }
  out += '`';
  return out;
}

// The reading state of one document: the text and its cursor, or (for
// from_value) nothing but the fault. The first fault recorded wins; later
// ones (from clean-up steps that still run) are dropped.
class ReadCtx {
 public:
  // The text is held as a view and has to outlive the context. With from_text false the view is
  // empty, faults never get a position and the message ends without line and column.
  explicit ReadCtx(std::string_view text, bool from_text) : src_(text), text_(from_text) {}

  bool failed() const { return failed_; }
  bool from_text() const { return text_; }
  // While set, parse_any refuses a repeated key in an object instead of letting the last one win.
  // read_json switches it off for the length of a free-form member.
  bool strict = false;

  // --- faults -------------------------------------------------------------
  // A fault at a byte offset of the text (the offset just past the last
  // character consumed).
  bool fault_at(std::string msg, size_t index) {
    // All the fault functions return false, so a reader can record and report failure in a single
    // return. Keeping the first fault matters because closing a container after an error often
    // runs into further ones that would hide the cause.
    if (!failed_) {
      failed_ = true;
      msg_ = std::move(msg);
      positioned_ = text_;
      index_ = index;
    }
    return false;
  }
  // At the cursor.
  bool fault(std::string msg) { return fault_at(std::move(msg), idx_); }
  // At the character that comes next (it counts as read).
  bool peek_fault(std::string msg) { return fault_at(std::move(msg), std::min(src_.size(), idx_ + 1)); }
  // A fault of the mapping, placed later by fix_position.
  bool custom(std::string msg) {
    if (!failed_) {
      failed_ = true;
      msg_ = std::move(msg);
      // No position is taken yet, since the place to report is where the cursor stands after the
      // enclosing reader has tidied up, and that is not known here.
      positioned_ = false;
    }
    return false;
  }
  void fix_position() {
    // Readers call this on their way out with a failure. The innermost one that does so fixes the
    // position at its cursor, and calls further out change nothing because positioned_ is then
    // set.
    if (failed_ && !positioned_ && text_) {
      positioned_ = true;
      index_ = idx_;
    }
  }

  std::string message() const {
    if (!positioned_) return msg_;
    const std::string_view before = src_.substr(0, index_);
    const size_t nl = before.rfind('\n');
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const size_t line =
        1 + static_cast<size_t>(std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    std::string out = msg_;
    out += " at line ";
    append_uint(out, line);
    out += " column ";
    append_uint(out, index_ - line_start);
    return out;
  }

  // --- cursor ---------------------------------------------------------------
  int peek() const { return idx_ < src_.size() ? static_cast<unsigned char>(src_[idx_]) : -1; }
  // Does not check for the end of the text; the callers have seen a byte with peek or peek_ws
  // before.
  void eat() { ++idx_; }
  // Skips the four whitespace characters JSON allows and returns the next byte without consuming
  // it, or -1 at the end. The byte is returned unsigned, so one of 0x80 or more cannot be taken
  // for the end.
  int peek_ws() {
    while (idx_ < src_.size()) {
      const char c = src_[idx_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++idx_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // Nesting: the 128th open container is refused before it is consumed.
  bool enter() {
    if (--depth_ == 0) {
      // The count is put back because a caller whose enter failed returns at once, without calling
      // leave.
      ++depth_;
      return peek_fault("recursion limit exceeded");
    }
    return true;
  }
  void leave() { ++depth_; }

  // --- tokens ---------------------------------------------------------------
  bool parse_ident(const char* rest) {
    // The caller has consumed the first letter and passes the rest, such as "ull" for null. A
    // mismatching character is consumed as well, so the fault lies just past it. What follows the
    // word is left for the caller to judge.
    for (; *rest; ++rest) {
      if (idx_ >= src_.size()) return fault("EOF while parsing a value");
      if (src_[idx_++] != *rest) return fault("expected ident");
    }
    return true;
  }

  // After an optional '-' has been consumed. With `ignoring`, the value is
  // not computed and EOF inside the number reads as an invalid number.
  bool parse_number(bool positive, Num& n, bool ignoring = false) {
    // The minus sign is included, so that the conversion further down sees the number with its
    // sign.
    const size_t token_start = positive ? idx_ : idx_ - 1;
    if (idx_ >= src_.size()) {
      return ignoring ? fault("invalid number") : fault("EOF while parsing a value");
    }
    const char first = src_[idx_++];
    uint64_t sig = 0;
    bool overflow = false;
    if (first == '0') {
      const int p = peek();
      // A leading zero may not be followed by another digit: "0" and "0.5" are numbers, "01" is
      // not.
      if (p >= '0' && p <= '9') return peek_fault("invalid number");
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<uint64_t>(first - '0');
      for (int p = peek(); p >= '0' && p <= '9'; p = peek()) {
        const auto digit = static_cast<uint64_t>(p - '0');
        // Tests for overflow before it happens. With sig at 1844674407370955161 a next digit of 5
        // still fits, giving the largest uint64_t, while 6 does not. After an overflow the digits
        // are still consumed, and the number is then read as a double from its text.
        if (!overflow && (sig > (UINT64_MAX - digit) / 10)) overflow = true;
        if (!overflow) sig = sig * 10 + digit;
        eat();
      }
    } else {
      return fault("invalid number");
    }
    bool is_float = overflow;
    int p = peek();
    if (p == '.') {
      is_float = true;
      eat();
      bool digit = false;
      for (p = peek(); p >= '0' && p <= '9'; p = peek()) {
        eat();
        digit = true;
      }
      if (!digit) {
        // The end of the text right after the point is told apart from a wrong character there,
        // but a skipped number reports both as invalid.
        if (p < 0 && !ignoring) return peek_fault("EOF while parsing a value");
        return peek_fault("invalid number");
      }
    }
    if (p == 'e' || p == 'E') {
      is_float = true;
      eat();
      p = peek();
      if (p == '+' || p == '-') eat();
      if (idx_ >= src_.size()) {
        return ignoring ? fault("invalid number") : fault("EOF while parsing a value");
      }
      const char d = src_[idx_++];
      if (d < '0' || d > '9') return fault("invalid number");
      for (p = peek(); p >= '0' && p <= '9'; p = peek()) eat();
    }
    // A skipped number is checked for its shape only, so 1e999 passes here although reading it as
    // a value is a fault.
    if (ignoring) return true;
    if (!is_float) {
      if (positive) {
        n.kind = Num::kU64;
        n.u = sig;
      } else if (sig == 0) {
        // An integer cannot hold negative zero, so "-0" becomes a double to keep the sign.
        n.kind = Num::kF64;
        n.f = -0.0;
      } else if (sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.kind = Num::kI64;
        n.i = static_cast<int64_t>(0 - sig);
      } else {
        n.kind = Num::kF64;
        n.f = -static_cast<double>(sig);
      }
      return true;
    }
    n.kind = Num::kF64;
    const char* b = src_.data() + token_start;
    const char* e = src_.data() + idx_;
    auto res = std::from_chars(b, e, n.f);
    // from_chars reports the same error for too large and too small. 1e400 has to be a fault, but
    // 1e-400 is read as zero with its sign kept.
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_is_large(b, e)) return fault("number out of range");
      n.f = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || std::isinf(n.f)) {
      return fault("number out of range");
    }
    return true;
  }

  // For a number text that does not fit a double: does it overflow (rather
  // than underflow)?
  static bool magnitude_is_large(const char* b, const char* e) {
    // Estimates the power of ten of the leading non-zero digit. "1e400" has one integer digit, its
    // first non-zero at position 0 and exponent 400, so 1 - 0 + 400 is positive: too large.
    // "0.001e-400" gives 1 - 3 - 400, which is negative: too small. A mantissa of zeros alone
    // never counts as large.
    if (*b == '-') ++b;
    int64_t int_digits = 0;
    int64_t first_nonzero = -1;  // position among all mantissa digits
    int64_t pos = 0;
    bool in_fraction = false;
    const char* p = b;
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (first_nonzero < 0 && *p != '0') first_nonzero = pos;
      ++pos;
    }
    if (first_nonzero < 0) return false;
    int64_t exp10 = 0;
    if (p < e) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p < e; ++p) {
        // The cap keeps a very long exponent from overflowing the accumulator.
        exp10 = std::min<int64_t>(exp10 * 10 + (*p - '0'), 1'000'000'000);
      }
      if (neg) exp10 = -exp10;
    }
    return int_digits - first_nonzero + exp10 > 0;
  }

  // After the opening quote. With `ignoring`, escapes are only checked for
  // shape and the bytes are not checked to be UTF-8.
  bool parse_str(std::string& out, bool ignoring = false) {
    // Copies whole runs between escapes, with run marking the start of the bytes not yet copied.
    // With ignoring set nothing is stored and out stays empty. On a fault out may hold the part
    // decoded so far.
    out.clear();
    size_t run = idx_;
    for (;;) {
      while (idx_ < src_.size()) {
        const auto c = static_cast<unsigned char>(src_[idx_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++idx_;
      }
      if (idx_ >= src_.size()) return fault("EOF while parsing a string");
      const char c = src_[idx_];
      if (c == '"') {
        if (!ignoring) out.append(src_.data() + run, idx_ - run);
        ++idx_;
        // The check runs once, over the decoded string after its closing quote, so a bad byte is
        // reported at the end of the string and not where it stands.
        if (!ignoring && !utf8_valid(out)) return fault("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        if (!ignoring) out.append(src_.data() + run, idx_ - run);
        ++idx_;
        if (!parse_escape(out, ignoring)) return false;
        run = idx_;
        continue;
      }
      // The control character is consumed first, so that the reported column counts it.
      ++idx_;
      return fault("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool ignore_value();

  // --- structure ------------------------------------------------------------
  // 1 when an element follows, 0 at ']', -1 on a fault.
  int has_next_element(bool& first) {
    // Consumes the comma between elements but not the closing bracket, which is left for end_seq.
    // Asking again at ']' therefore gives 0 again, which read_record relies on when an array is
    // shorter than its field list. The caller starts with first set to true; it makes the first
    // element need no comma and later ones require it.
    const int p = peek_ws();
    if (p < 0) return peek_fault("EOF while parsing a list"), -1;
    if (p == ']') return 0;
    if (first) {
      first = false;
      return 1;
    }
    if (p == ',') {
      eat();
      const int q = peek_ws();
      if (q == ']') return peek_fault("trailing comma"), -1;
      if (q < 0) return peek_fault("EOF while parsing a value"), -1;
      return 1;
    }
    return peek_fault("expected `,` or `]`"), -1;
  }

  bool end_seq() {
    // Runs after failed elements as well. Its own fault is then dropped, but a ']' it finds is
    // still consumed, which moves the position that fix_position takes afterwards. A comma here
    // means that a reader with a fixed number of elements stopped before the array did: "trailing
    // characters" if more follows, "trailing comma" if not.
    const int p = peek_ws();
    if (p == ']') {
      eat();
      return true;
    }
    if (p == ',') {
      eat();
      if (peek_ws() == ']') return peek_fault("trailing comma");
      return peek_fault("trailing characters");
    }
    if (p < 0) return peek_fault("EOF while parsing a list");
    return peek_fault("trailing characters");
  }

  // 1 when a key follows (the cursor at its opening quote), 0 at '}'.
  int has_next_key(bool& first) {
    // Like has_next_element, it takes the comma and leaves the closing brace. On 1 the opening
    // quote is still unread, so callers consume it before parse_str.
    const int p = peek_ws();
    if (p < 0) return peek_fault("EOF while parsing an object"), -1;
    if (p == '}') return 0;
    if (first) {
      first = false;
      if (p == '"') return 1;
      return peek_fault("key must be a string"), -1;
    }
    if (p == ',') {
      eat();
      const int q = peek_ws();
      if (q == '"') return 1;
      if (q == '}') return peek_fault("trailing comma"), -1;
      if (q < 0) return peek_fault("EOF while parsing a value"), -1;
      return peek_fault("key must be a string"), -1;
    }
    return peek_fault("expected `,` or `}`"), -1;
  }

  bool end_map() {
    const int p = peek_ws();
    if (p == '}') {
      eat();
      return true;
    }
    if (p == ',') return peek_fault("trailing comma");
    if (p < 0) return peek_fault("EOF while parsing an object");
    return peek_fault("trailing characters");
  }

  bool colon() {
    // A text that ends here counts as an unfinished object, since a key has already been read.
    const int p = peek_ws();
    if (p == ':') {
      eat();
      return true;
    }
    if (p < 0) return peek_fault("EOF while parsing an object");
    return peek_fault("expected `:`");
  }

  // Reads the value that comes next only to describe it, then records
  // "invalid type: <found>, expected <exp>".
  bool peek_invalid_type(std::string_view exp) {
    std::string found;
    switch (peek()) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '-': {
        eat();
        Num n;
        if (!parse_number(false, n)) return false;
        found = describe(n);
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        Num n;
        if (!parse_number(true, n)) return false;
        found = describe(n);
        break;
      }
      case '"': {
        eat();
        std::string s;
        if (!parse_str(s)) return false;
        found = "string " + quote_for_message(s);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        return peek_fault("expected value");
    }
    custom("invalid type: " + found + ", expected " + std::string(exp));
    fix_position();
    return false;
  }

  // A number, or the description of what stands there instead.
  bool read_number(Num& n, std::string_view exp) {
    const int p = peek_ws();
    if (p < 0) return peek_fault("EOF while parsing a value");
    if (p == '-') {
      eat();
      return parse_number(false, n);
    }
    // A sign or digit commits to a number, whose faults are about its syntax. Anything else that
    // is a value ends as an "invalid type" fault naming it.
    if (p >= '0' && p <= '9') return parse_number(true, n);
    return peek_invalid_type(exp);
  }

  template <class J>
  bool parse_any(J& out);

 private:
  bool parse_escape(std::string& out, bool ignoring) {
    if (idx_ >= src_.size()) return fault("EOF while parsing a string");
    const char ch = src_[idx_++];
    switch (ch) {
      case '"':
        if (!ignoring) out += '"';
        return true;
      case '\\':
        if (!ignoring) out += '\\';
        return true;
      case '/':
        if (!ignoring) out += '/';
        return true;
      case 'b':
        if (!ignoring) out += '\b';
        return true;
      case 'f':
        if (!ignoring) out += '\f';
        return true;
      case 'n':
        if (!ignoring) out += '\n';
        return true;
      case 'r':
        if (!ignoring) out += '\r';
        return true;
      case 't':
        if (!ignoring) out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(out, ignoring);
      default:
        return fault("invalid escape");
    }
  }

  bool decode_hex(uint32_t& v) {
    // The cursor never passes the end of the text here, so the unsigned subtraction cannot wrap.
    if (src_.size() - idx_ < 4) {
      idx_ = src_.size();
      return fault("EOF while parsing a string");
    }
    v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const char c = src_[idx_ + static_cast<size_t>(i)];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) ok = false;
      v = v * 16 + static_cast<uint32_t>(std::max(d, 0));
    }
    // All four characters are consumed even if one is no hex digit, so the fault lies past the
    // whole group.
    idx_ += 4;
    return ok ? true : fault("invalid escape");
  }

  bool parse_unicode_escape(std::string& out, bool ignoring) {
    uint32_t n1 = 0;
    if (!decode_hex(n1)) return false;
    // A skipped string has its hex digits checked but not the pairing of surrogates.
    if (ignoring) return true;
    // A low surrogate cannot come first. A high one must be followed at once by an escaped low
    // one, and the two make a single code point: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000
    // = 0x1F600.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fault("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_utf8(out, n1);
      return true;
    }
    for (const char want : {'\\', 'u'}) {
      if (idx_ >= src_.size()) return fault("EOF while parsing a string");
      if (src_[idx_++] != want) return fault("unexpected end of hex escape");
    }
    uint32_t n2 = 0;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fault("lone leading surrogate in hex escape");
    text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  std::string_view src_;
  bool text_;
  size_t idx_ = 0;
  // Nesting levels left. Each enter takes one and each leave gives it back, so the two have to be
  // paired along every path that goes on reading.
  int depth_ = 128;
  bool failed_ = false;
  // True once index_ holds the place to report; a fault without it is printed without line and
  // column.
  bool positioned_ = false;
  size_t index_ = 0;
  std::string msg_;
};

// Skips one value, checking its syntax, without nesting limit.
bool ReadCtx::ignore_value() {
  // Uses a loop with its own stack instead of recursion, one byte per open container, so depth
  // costs little. enclosing is the innermost open container and scratch_frames the ones around it,
  // each stored as its opening bracket. For [1,{"a":2}] the '[' moves to scratch_frames when '{'
  // opens, comes back when '}' closes, and the final ']' finds the stack empty and ends the skip.
  std::string scratch_frames;  // open containers below the current one
  std::string dummy;
  int enclosing = 0;
  for (;;) {
    const int p = peek_ws();
    if (p < 0) return peek_fault("EOF while parsing a value");
    int frame = 0;
    switch (p) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-': {
        eat();
        Num n;
        if (!parse_number(false, n, true)) return false;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        Num n;
        if (!parse_number(true, n, true)) return false;
        break;
      }
      case '"':
        eat();
        if (!parse_str(dummy, true)) return false;
        break;
      case '[':
      case '{':
        // The container around the new one goes on the stack, so that it is found again when the
        // new one closes.
        if (enclosing) scratch_frames += static_cast<char>(enclosing);
        enclosing = 0;
        eat();
        frame = p;
        break;
      default:
        return peek_fault("expected value");
    }
    // Decides what may come next. Just after an opening bracket only a first member or the closing
    // bracket fits, so a comma is refused. After a finished value inside a container a comma or
    // the closing bracket fits. A scalar with no container around it is the whole value and ends
    // the skip.
    bool accept_comma = false;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!scratch_frames.empty()) {
      accept_comma = true;
      frame = scratch_frames.back();
      scratch_frames.pop_back();
    } else {
      return true;
    }
    for (;;) {
      const int q = peek_ws();
      if (q == ',' && accept_comma) {
        eat();
        // Goes on to the next member without looking for a closing bracket. A trailing comma in a
        // skipped array is therefore reported as "expected value", unlike in has_next_element.
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        if (scratch_frames.empty()) return true;
        // The container just closed is itself a finished member of its parent, so the loop goes
        // round again for the parent, which may close too or take a comma.
        frame = scratch_frames.back();
        scratch_frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (q < 0) {
        return peek_fault(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      if (accept_comma) {
        return peek_fault(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;
    }
    if (frame == '{') {
      // In an object the key and colon are consumed here, so the top of the outer loop always
      // stands before a value.
      const int q = peek_ws();
      if (q < 0) return peek_fault("EOF while parsing an object");
      if (q != '"') return peek_fault("key must be a string");
      eat();
      if (!parse_str(dummy, true)) return false;
      if (!colon()) return false;
    }
    enclosing = frame;
  }
}

namespace {

// Keeps the three kinds apart in the tree, so a reader that later works on the value can still
// tell an integer from a floating point number.
template <class J>
J json_of(const Num& n) {
  switch (n.kind) {
    case Num::kU64:
      return J(n.u);
    case Num::kI64:
      return J(n.i);
    case Num::kF64:
      break;
  }
  return J(n.f);
}

}  // namespace

// Reads any value at the cursor into a tree, calling itself for members. The nesting count of
// enter bounds this recursion, and it is taken before the bracket is consumed. On failure out may
// hold the part built so far, so callers should use it only when the result is true.
template <class J>
bool ReadCtx::parse_any(J& out) {
  const int p = peek_ws();
  if (p < 0) return peek_fault("EOF while parsing a value");
  bool ok = true;
  switch (p) {
    case 'n':
      eat();
      ok = parse_ident("ull");
      out = nullptr;
      break;
    case 't':
      eat();
      ok = parse_ident("rue");
      out = true;
      break;
    case 'f':
      eat();
      ok = parse_ident("alse");
      out = false;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = p != '-';
      if (!positive) eat();
      Num n;
      ok = parse_number(positive, n);
      if (ok) out = json_of<J>(n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      ok = parse_str(s);
      if (ok) out = std::move(s);
      break;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = J::array();
      bool first = true;
      for (;;) {
        const int has = has_next_element(first);
        if (has < 0) ok = false;
        if (has <= 0) break;
        J element;
        if (!parse_any(element)) {
          ok = false;
          break;
        }
        out.push_back(std::move(element));
      }
      leave();
      // end_seq stands first in the condition so that it runs even after a failed element; swapped
      // round, the cursor would stay short of a ']' that follows and the reported position of a
      // custom fault would change. The object case below does the same with end_map.
      ok = end_seq() && ok;
      break;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = J::object();
      bool first = true;
      std::string key;
      for (;;) {
        const int has = has_next_key(first);
        if (has < 0) ok = false;
        if (has <= 0) break;
        eat();
        if (!parse_str(key)) {
          ok = false;
          break;
        }
        // Checked before the colon and the value are read, so a repeated key is refused without
        // parsing what it holds.
        if (strict && out.contains(key)) {
          ok = custom("duplicate field `" + key + "`");
          break;
        }
        if (!colon()) {
          ok = false;
          break;
        }
        J member;
        if (!parse_any(member)) {
          ok = false;
          break;
        }
        // Assigning by key makes the last of several equal keys win when strict is off.
        out[key] = std::move(member);
      }
      leave();
      ok = end_map() && ok;
      break;
    }
    default:
      return peek_fault("expected value");
  }
  if (!ok) fix_position();
  return ok;
}

namespace {

// What a parsed value is, in reader texts.
std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      Num n;
      if (v.is_number_float()) {
        n.kind = Num::kF64;
        n.f = v.get<double>();
      } else if (v.is_number_unsigned() || v.get<int64_t>() >= 0) {
        n.kind = Num::kU64;
        n.u = v.get<uint64_t>();
      } else {
        n.kind = Num::kI64;
        n.i = v.get<int64_t>();
      }
      return describe(n);
    }
    case Value::value_t::string:
      return "string " + quote_for_message(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  return "null";
}

bool value_invalid_type(Input in, std::string_view exp) {
  return in.ctx->custom("invalid type: " + describe_value(*in.value) + ", expected " + std::string(exp));
}

// The number of a parsed value, or the "invalid type" fault.
bool value_number(Input in, Num& n, std::string_view exp) {
  const Value& v = *in.value;
  if (v.is_number_float()) {
    n.kind = Num::kF64;
    // A tree may store a non-negative integer as signed. It is turned into kU64 here, so the
    // readers below find kI64 for negative numbers only, whichever source the number came from.
    n.f = v.get<double>();
  } else if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    n.kind = Num::kU64;
    n.u = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    n.kind = Num::kI64;
    n.i = v.get<int64_t>();
  } else {
    return value_invalid_type(in, exp);
  }
  return true;
}

bool input_number(Input in, Num& n, std::string_view exp) {
  // The one place where the numeric readers choose their source; after it they work on Num alone.
  if (in.value) return value_number(in, n, exp);
  return in.ctx->read_number(n, exp);
}

}  // namespace

bool read_bool(Input in, bool& out) {
  static constexpr std::string_view kExp = "a boolean";
  if (in.value) {
    if (!in.value->is_boolean()) return value_invalid_type(in, kExp);
    out = in.value->get<bool>();
    return true;
  }
  ReadCtx& c = *in.ctx;
  // From here on the text is read. The word is picked by its first letter alone and parse_ident
  // checks the rest, so "tru" is a fault of the text and not a wrong type.
  const int p = c.peek_ws();
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  bool ok = true;
  if (p == 't') {
    c.eat();
    ok = c.parse_ident("rue");
    out = true;
  } else if (p == 'f') {
    c.eat();
    ok = c.parse_ident("alse");
    out = false;
  } else {
    ok = c.peek_invalid_type(kExp);
  }
  if (!ok) c.fix_position();
  return ok;
}

// Accepts integers from 0 to max. With max 255, 300 and -1 are an "invalid value", while 1.0 is an
// "invalid type", since a floating point number is refused even when it is whole. An integer too
// large for uint64_t was read as a double and falls in the second group. out is written only on
// success.
bool read_unsigned(Input in, uint64_t max, const char* expecting, uint64_t& out) {
  Num n;
  bool ok = input_number(in, n, expecting);
  if (ok) {
    if (n.kind == Num::kU64 && n.u <= max) {
      out = n.u;
    } else if (n.kind == Num::kF64) {
      ok = in.ctx->custom("invalid type: " + describe(n) + ", expected " + expecting);
    } else {
      ok = in.ctx->custom("invalid value: " + describe(n) + ", expected " + expecting);
    }
  }
  if (!ok) in.ctx->fix_position();
  return ok;
}

bool read_signed(Input in, int64_t min, int64_t max, const char* expecting, int64_t& out) {
  Num n;
  bool ok = input_number(in, n, expecting);
  if (ok) {
    // max has to be non-negative for this cast to compare correctly. Non-negative numbers are
    // tested against max alone; min comes into play for the negative ones in the next branch.
    if (n.kind == Num::kU64 && n.u <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(n.u);
    } else if (n.kind == Num::kI64 && n.i >= min && n.i <= max) {
      out = n.i;
    } else if (n.kind == Num::kF64) {
      ok = in.ctx->custom("invalid type: " + describe(n) + ", expected " + expecting);
    } else {
      ok = in.ctx->custom("invalid value: " + describe(n) + ", expected " + expecting);
    }
  }
  if (!ok) in.ctx->fix_position();
  return ok;
}

namespace {

// Integers are accepted wherever a floating point number is wanted. Those beyond 2^53 may be
// rounded to the nearest double.
double num_as_double(const Num& n) {
  switch (n.kind) {
    case Num::kU64:
      return static_cast<double>(n.u);
    case Num::kI64:
      return static_cast<double>(n.i);
    case Num::kF64:
      break;
  }
  return n.f;
}

}  // namespace

bool read_f64(Input in, double& out) {
  Num n;
  const bool ok = input_number(in, n, "f64");
  if (!ok) {
    in.ctx->fix_position();
    return false;
  }
  out = num_as_double(n);
  return true;
}

bool read_f32(Input in, float& out) {
  Num n;
  const bool ok = input_number(in, n, "f32");
  if (!ok) {
    in.ctx->fix_position();
    return false;
  }
  switch (n.kind) {
    case Num::kU64:
      out = static_cast<float>(n.u);
      break;
    case Num::kI64:
      out = static_cast<float>(n.i);
      break;
    case Num::kF64:
      // A number with a fraction or exponent reaches float by way of double, while whole numbers
      // are converted directly from their integer.
      out = static_cast<float>(n.f);
      break;
  }
  return true;
}

bool read_string(Input in, std::string& out) {
  static constexpr std::string_view kExp = "a string";
  if (in.value) {
    if (!in.value->is_string()) return value_invalid_type(in, kExp);
    out = in.value->get_ref<const std::string&>();
    return true;
  }
  ReadCtx& c = *in.ctx;
  const int p = c.peek_ws();
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  bool ok = true;
  if (p == '"') {
    c.eat();
    // parse_str clears out first, so earlier content is lost even if the string turns out to be
    // faulty.
    ok = c.parse_str(out);
  } else {
    ok = c.peek_invalid_type(kExp);
  }
  if (!ok) c.fix_position();
  return ok;
}

bool read_json(Input in, Value& out) {
  if (in.value) {
    out = *in.value;
    return true;
  }
  // A free-form member keeps the last of repeated keys, as parse does.
  const bool strict = in.ctx->strict;
  in.ctx->strict = false;
  const bool ok = in.ctx->parse_any(out);
  in.ctx->strict = strict;
  return ok;
}

// Lets a caller try for null before reading the real value. On kValue nothing but whitespace has
// been consumed, so the caller can go on with its own reader. The end of the text also gives
// kValue, and that reader then reports it. No other JSON value starts with 'n', so once that
// letter is seen a misspelt word is a fault.
NullCheck take_null(Input in) {
  if (in.value) return in.value->is_null() ? NullCheck::kNull : NullCheck::kValue;
  ReadCtx& c = *in.ctx;
  if (c.peek_ws() != 'n') return NullCheck::kValue;
  c.eat();
  return c.parse_ident("ull") ? NullCheck::kNull : NullCheck::kFault;
}

// The container is passed through untyped and element reads one value and stores it. In a text,
// element has to consume exactly one value, since the next step expects a comma or ']'. Elements
// stored before a fault stay in the container.
bool read_seq(Input in, void* container, ElementFn element) {
  static constexpr std::string_view kExp = "a sequence";
  if (in.value) {
    if (!in.value->is_array()) return value_invalid_type(in, kExp);
    for (const Value& e : *in.value) {
      if (!element(Input{in.ctx, &e}, container)) return false;
    }
    return true;
  }
  ReadCtx& c = *in.ctx;
  const int p = c.peek_ws();
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  bool ok = true;
  if (p == '[') {
    // Returns without leave, because enter has already restored the count and recorded a
    // positioned fault.
    if (!c.enter()) return false;
    c.eat();
    bool first = true;
    for (;;) {
      const int has = c.has_next_element(first);
      if (has < 0) ok = false;
      if (has <= 0) break;
      if (!element(Input{in.ctx, nullptr}, container)) {
        ok = false;
        break;
      }
    }
    c.leave();
    ok = c.end_seq() && ok;
  } else {
    ok = c.peek_invalid_type(kExp);
  }
  if (!ok) c.fix_position();
  return ok;
}

// Hands each key and its value to entry as they are met. Repeated keys in a text are not looked
// for here, so entry sees each of them and decides what happens.
bool read_map(Input in, void* container, EntryFn entry) {
  static constexpr std::string_view kExp = "a map";
  if (in.value) {
    if (!in.value->is_object()) return value_invalid_type(in, kExp);
    for (auto it = in.value->begin(); it != in.value->end(); ++it) {
      if (!entry(Input{in.ctx, &it.value()}, std::string(it.key()), container)) return false;
    }
    return true;
  }
  ReadCtx& c = *in.ctx;
  const int p = c.peek_ws();
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  bool ok = true;
  if (p == '{') {
    if (!c.enter()) return false;
    c.eat();
    bool first = true;
    for (;;) {
      const int has = c.has_next_key(first);
      if (has < 0) ok = false;
      if (has <= 0) break;
      c.eat();
      std::string key;
      // The order matters: key, colon, then value, and the first failure stops the rest so that
      // entry never starts at the wrong place.
      if (!c.parse_str(key) || !c.colon() || !entry(Input{in.ctx, nullptr}, std::move(key), container)) {
        ok = false;
        break;
      }
    }
    c.leave();
    ok = c.end_map() && ok;
  } else {
    ok = c.peek_invalid_type(kExp);
  }
  if (!ok) c.fix_position();
  return ok;
}

// --- records -----------------------------------------------------------------

namespace {

// The index returned also selects the flag in SeenSet, so a name and its alias share one flag and
// giving both counts as a duplicate. An empty alias means there is none; without that test an
// empty key would match every field lacking an alias. -1 means unknown.
int find_field(const RecordInfo& info, std::string_view key) {
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    if (f.name == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

std::string unknown_field(const RecordInfo& info, std::string_view key) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (info.fields.empty()) return out + "there are no fields";
  std::vector<std::string_view> names;
  // Aliases are accepted when reading but are not listed in the message.
  for (const FieldInfo& f : info.fields) names.push_back(f.name);
  return out + "expected " + one_of(names);
}

std::string struct_expecting(const RecordInfo& info) { return "struct " + std::string(info.name); }

std::string invalid_length(size_t len, const std::string& exp) {
  std::string out = "invalid length ";
  append_uint(out, len);
  return out + ", expected " + exp;
}

// Gives the wording for arrays that are too short, such as "struct X with 1 element" or "struct X
// with 2 elements".
std::string seq_expecting(const RecordInfo& info) {
  std::string out = struct_expecting(info) + " with ";
  append_uint(out, info.fields.size());
  out += info.fields.size() == 1 ? " element" : " elements";
  return out;
}

// Fields to fill: seen[i] once member i was read.
class SeenSet {
 public:
  explicit SeenSet(size_t n) {
    // Up to 64 flags live in the object itself and more go on the heap. In the small case p_
    // points into the object, so a SeenSet has to stay where it was built.
    if (n > sizeof small_) {
      big_ = std::make_unique<bool[]>(n);
      p_ = big_.get();
    }
    std::fill(p_, p_ + n, false);
  }
  bool& operator[](size_t i) { return p_[i]; }

 private:
  bool small_[64];
  std::unique_ptr<bool[]> big_;
  bool* p_ = small_;
};

// One member given by key: the duplicate and unknown rules, then its value.
// `next_value` reads the member's value (after the colon in text).
template <class NextValue>
bool record_member(ReadCtx& c, const RecordInfo& info, void* record, SeenSet& seen, std::string_view key,
                   NextValue&& next_value, bool& skip) {
  // skip tells the caller that the key is unknown but allowed. A text reader must then pass over
  // the value itself, while a tree reader has nothing to do.
  skip = false;
  const int fi = find_field(info, key);
  if (fi < 0) {
    if (info.deny_unknown_fields) return c.custom(unknown_field(info, key));
    skip = true;
    return true;
  }
  const FieldInfo& f = info.fields[static_cast<size_t>(fi)];
  // Tested before the value is read. The message gives the field's main name even if the key was
  // its alias.
  if (seen[static_cast<size_t>(fi)]) return c.custom("duplicate field `" + std::string(f.name) + "`");
  if (!next_value(f)) return false;
  seen[static_cast<size_t>(fi)] = true;
  return true;
}

// Settles the fields that no key supplied. A field with a default keeps whatever the record
// already holds, so the caller must pass a record with its defaults in place. An optional field is
// cleared, which removes any old content. The first other field in table order is the fault.
bool record_missing(ReadCtx& c, const RecordInfo& info, void* record, SeenSet& seen) {
  for (size_t i = 0; i < info.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldInfo& f = info.fields[i];
    if (f.flags & kFieldDefault) continue;
    if (f.flags & kFieldOptional) {
      f.clear(record);
      continue;
    }
    return c.custom("missing field `" + std::string(f.name) + "`");
  }
  return true;
}

bool record_from_value(Input in, const RecordInfo& info, void* record) {
  ReadCtx& c = *in.ctx;
  const Value& v = *in.value;
  if (v.is_object()) {
    SeenSet seen(info.fields.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool skip = false;
      const Value& member = it.value();
      if (!record_member(
              c, info, record, seen, it.key(),
              [&](const FieldInfo& f) {
                return f.read(Input{&c, &member}, record);
              },
              skip)) {
        return false;
      }
    }
    return record_missing(c, info, record, seen);
  }
  if (v.is_array()) {
    // An array fills the fields by position. If it is too short, only fields with a default may be
    // left out; being optional is not enough here, unlike in the object form.
    for (size_t i = 0; i < info.fields.size(); ++i) {
      const FieldInfo& f = info.fields[i];
      if (i >= v.size()) {
        if (f.flags & kFieldDefault) continue;
        return c.custom(invalid_length(i, seq_expecting(info)));
      }
      if (!f.read(Input{&c, &v[i]}, record)) return false;
    }
    // Surplus elements are found only after all the fields have been read, so a bad field is
    // reported ahead of the length.
    if (v.size() > info.fields.size()) {
      return c.custom(invalid_length(v.size(), "fewer elements in array"));
    }
    return true;
  }
  return value_invalid_type(in, struct_expecting(info));
}

}  // namespace

bool read_record(Input in, const RecordInfo& info, void* record) {
  if (in.value) return record_from_value(in, info, record);
  ReadCtx& c = *in.ctx;
  const int p = c.peek_ws();
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  bool ok = true;
  if (p == '[') {
    if (!c.enter()) return false;
    c.eat();
    bool first = true;
    for (size_t i = 0; i < info.fields.size() && ok; ++i) {
      const FieldInfo& f = info.fields[i];
      const int has = c.has_next_element(first);
      if (has < 0) {
        ok = false;
      } else if (has == 0) {
        // The ']' is still unread, so each remaining field comes through here in turn and needs a
        // default. Surplus elements are caught by end_seq below.
        if (!(f.flags & kFieldDefault)) ok = c.custom(invalid_length(i, seq_expecting(info)));
      } else {
        ok = f.read(Input{&c, nullptr}, record);
      }
    }
    c.leave();
    ok = c.end_seq() && ok;
  } else if (p == '{') {
    if (!c.enter()) return false;
    c.eat();
    SeenSet seen(info.fields.size());
    bool first = true;
    std::string key;
    for (;;) {
      const int has = c.has_next_key(first);
      if (has < 0) ok = false;
      if (has <= 0) break;
      c.eat();
      if (!c.parse_str(key)) {
        ok = false;
        break;
      }
      bool skip = false;
      // The colon is read inside the callback, so an unknown or repeated key is refused before
      // anything after it is consumed.
      ok = record_member(
          c, info, record, seen, key,
          [&](const FieldInfo& f) {
            return c.colon() && f.read(Input{&c, nullptr}, record);
          },
          skip);
      // An allowed unknown key has only its name consumed so far; its colon and value have to be
      // passed over before the next key can be found.
      if (ok && skip) ok = c.colon() && c.ignore_value();
      if (!ok) break;
    }
    if (ok) ok = record_missing(c, info, record, seen);
    c.leave();
    ok = c.end_map() && ok;
  } else {
    ok = c.peek_invalid_type(struct_expecting(info));
  }
  if (!ok) c.fix_position();
  return ok;
}

void write_record(Writer& w, const RecordInfo& info, const void* record) {
  w.begin_object();
  for (const FieldInfo& f : info.fields) {
    if (f.flags & kFieldSkipWrite) continue;
    // The emptiness test is called only for fields that carry the flag, so the other fields need
    // not supply one.
    if ((f.flags & kFieldSkipIfEmpty) && f.empty(record)) continue;
    w.key(f.name);
    f.write(w, record);
  }
  w.end_object();
}

void write_record_with(Writer& w, const RecordInfo& info, const void* record, std::string_view member,
                       std::string_view raw) {
  w.begin_object();
  for (const FieldInfo& f : info.fields) {
    // This test comes before the skip flags, so the named member is written even if it would
    // otherwise be left out. It keeps its place in the table order. If no field has that name, raw
    // goes unused.
    if (f.name == member) {
      w.key(f.name);
      w.raw(raw);
      continue;
    }
    if (f.flags & kFieldSkipWrite) continue;
    if ((f.flags & kFieldSkipIfEmpty) && f.empty(record)) continue;
    w.key(f.name);
    f.write(w, record);
  }
  w.end_object();
}

// --- enumerations --------------------------------------------------------------

namespace {

// Matches names exactly, with the first match winning. out is left alone when nothing matches, and
// the fault lists the known names.
bool variant_of(ReadCtx& c, const EnumInfo& info, std::string_view name, int64_t& out) {
  for (const EnumVariant& v : info.variants) {
    if (v.name == name) {
      out = v.value;
      return true;
    }
  }
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  if (info.variants.empty()) return c.custom(msg + "there are no variants");
  std::vector<std::string_view> names;
  for (const EnumVariant& v : info.variants) names.push_back(v.name);
  return c.custom(msg + "expected " + one_of(names));
}

// The variant name of a text enumeration: a string, else "invalid type".
bool text_variant(ReadCtx& c, const EnumInfo& info, int64_t& out) {
  const int p = c.peek_ws();
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  bool ok = true;
  if (p == '"') {
    c.eat();
    std::string s;
    ok = c.parse_str(s) && variant_of(c, info, s, out);
  } else {
    ok = c.peek_invalid_type("variant identifier");
  }
  if (!ok) c.fix_position();
  return ok;
}

}  // namespace

// A variant is either its name as a string or an object with that name as the only key and null as
// its value: "a" and {"a":null} mean the same. out is set as soon as the name is known, so it may
// have changed even if the null after it is faulty.
bool read_enum(Input in, const EnumInfo& info, int64_t& out) {
  ReadCtx& c = *in.ctx;
  if (in.value) {
    const Value& v = *in.value;
    if (v.is_string()) return variant_of(c, info, v.get_ref<const std::string&>(), out);
    if (v.is_object()) {
      if (v.size() != 1) return c.custom("invalid value: map, expected map with a single key");
      if (!variant_of(c, info, v.begin().key(), out)) return false;
      if (!v.begin().value().is_null()) return value_invalid_type(Input{&c, &v.begin().value()}, "unit");
      return true;
    }
    return value_invalid_type(in, "string or map");
  }
  const int p = c.peek_ws();
  if (p == '"') return text_variant(c, info, out);
  if (p == '{') {
    if (!c.enter()) return false;
    c.eat();
    bool ok = text_variant(c, info, out) && c.colon();
    if (ok) {
      // A variant without data holds null.
      const int q = c.peek_ws();
      if (q < 0) {
        ok = c.peek_fault("EOF while parsing a value");
      } else if (q == 'n') {
        c.eat();
        ok = c.parse_ident("ull");
      } else {
        ok = c.peek_invalid_type("unit");
      }
      if (!ok) c.fix_position();
    }
    c.leave();
    // Unlike the container readers above, a failure returns at once without trying to close the
    // object. The position was already taken where the fault arose.
    if (!ok) return false;
    const int q = c.peek_ws();
    if (q == '}') {
      c.eat();
      return true;
    }
    if (q < 0) return c.fault("EOF while parsing an object");
    // A second member ends here too: {"a":null,"b":null} is "expected value", reported at the
    // cursor before the comma.
    return c.fault("expected value");
  }
  if (p < 0) return c.peek_fault("EOF while parsing a value");
  return c.peek_fault("expected value");
}

void write_enum(Writer& w, const EnumInfo& info, int64_t value) {
  for (const EnumVariant& v : info.variants) {
    if (v.value == value) {
      w.string(v.name);
      return;
    }
  }
  // A value outside the table still writes something, so that a key already written is not left
  // without its value.
  w.null();
}

// --- documents -------------------------------------------------------------------

Status read_text(std::string_view text, ReadFn read, void* out) {
  ReadCtx c(text, true);
  bool ok = read(Input{&c, nullptr}, out);
  // Only whitespace may follow the value. The test is left out after a failure, since the rest of
  // the text is unread then.
  if (ok && c.peek_ws() >= 0) ok = c.peek_fault("trailing characters");
  if (!ok) return err(c.message());
  return ok_status();
}

Status read_value(const Value& value, ReadFn read, void* out) {
  // The context has no text and serves only to collect the fault, so the message carries no line
  // or column.
  ReadCtx c({}, false);
  if (!read(Input{&c, &value}, out)) return err(c.message());
  return ok_status();
}

namespace {

template <class J>
Result<J> parse_document(std::string_view text, bool strict) {
  ReadCtx c(text, true);
  c.strict = strict;
  J out;
  bool ok = c.parse_any(out);
  if (ok && c.peek_ws() >= 0) ok = c.peek_fault("trailing characters");
  if (!ok) return err(c.message());
  return out;
}

}  // namespace

Value parse_trusted(std::string_view text) {
  auto r = parse_document<Value>(text, false);
  // A text that fails to parse gives a default-constructed value and the message is dropped, so a
  // caller cannot tell the failure from a text that says null.
  return r ? std::move(r).value() : Value();
}

OrderedValue parse_trusted_ordered(std::string_view text) {
  auto r = parse_document<OrderedValue>(text, false);
  return r ? std::move(r).value() : OrderedValue();
}

}  // namespace detail

bool Input::fail(std::string message) const {
  // The fault is placed at the cursor straight away, so tidying up in the outer readers does not
  // move it. An earlier fault is kept instead of this one.
  ctx->custom(std::move(message));
  ctx->fix_position();
  return false;
}

Result<Value> parse(std::string_view text) { return detail::parse_document<Value>(text, false); }

// Differs from parse only in refusing repeated keys, in nested objects as well, since the setting
// lives in the shared context.
Result<Value> parse_strict(std::string_view text) { return detail::parse_document<Value>(text, true); }

}  // namespace brelvo::json
