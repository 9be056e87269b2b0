// Strict JSON: the parser, the writer and the shortest float text.
#include "lx_core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "lx_core/text.hpp"

namespace lx_core::json {

// ---------------------------------------------------------------- Value

Value::Value(Object o) : data_(std::move(o)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value::Value(std::int64_t v) : data_(Number{fmt::format("{}", v), true}) {}
Value::Value(std::uint64_t v) : data_(Number{fmt::format("{}", v), true}) {}

Value::Value(float v) {
  std::string s;
  if (format_f32(v, s)) data_ = Number{std::move(s), false};
}

Value::Value(double v) {
  std::string s;
  if (format_f64(v, s)) data_ = Number{std::move(s), false};
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  for (const Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value& Value::set(std::string_view key, Value v) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);
  for (Member& m : o)
    if (m.key == key) return m.value = std::move(v);
  o.push_back(Member{std::string(key), std::move(v)});
  return o.back().value;
}

Value& Value::push(Value v) {
  if (is_null()) data_ = Array{};
  Array& a = std::get<Array>(data_);
  a.push_back(std::move(v));
  return a.back();
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", *if_bool());
    case Kind::Number: {
      const Number& n = *if_number();
      return fmt::format("{} `{}`", n.integral ? "integer" : "floating point", n.lexeme);
    }
    case Kind::String: {
      std::string s;
      write_string(*if_string(), s);
      return "string " + s;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

bool operator==(const Number& a, const Number& b) { return a.lexeme == b.lexeme && a.integral == b.integral; }
bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---------------------------------------------------------------- Parser

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, JsonError> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return std::unexpected(std::move(err_));
    skip_ws();
    if (pos_ != s_.size()) {
      fail("trailing characters");
      return std::unexpected(std::move(err_));
    }
    return v;
  }

 private:
  bool fail(std::string message) { return fail_at(std::move(message), pos_); }
  bool fail_at(std::string message, std::size_t at) {
    err_.message = std::move(message);
    err_.offset = std::min(at, s_.size());
    locate(err_, s_);
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= s_.size(); }

  bool parse_value(Value& out, int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    const std::size_t start = pos_;
    const char c = s_[pos_];
    bool ok = false;
    switch (c) {
      case '{':
        ok = parse_object(out, depth + 1);
        break;
      case '[':
        ok = parse_array(out, depth + 1);
        break;
      case '"': {
        std::string str;
        ok = parse_string(str);
        if (ok) out = Value(std::move(str));
        break;
      }
      case 't':
        ok = literal("true");
        if (ok) out = Value(true);
        break;
      case 'f':
        ok = literal("false");
        if (ok) out = Value(false);
        break;
      case 'n':
        ok = literal("null");
        if (ok) out = Value();
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = parse_number(out);
        } else {
          return fail("expected value");
        }
    }
    if (ok) out.set_offset(start > UINT32_MAX - 1 ? Value::kNoOffset : static_cast<std::uint32_t>(start));
    return ok;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs, as a reader would.
      std::size_t k = 0;
      while (pos_ + k < s_.size() && k < word.size() && s_[pos_ + k] == word[k]) ++k;
      if (pos_ + k >= s_.size()) return fail_at("EOF while parsing a value", s_.size());
      return fail_at("expected ident", pos_ + k);
    }
    pos_ += word.size();
    return true;
  }

  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    if (!at_end() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    out = Value(Number{std::string(s_.substr(start, pos_ - start)), integral});
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const int d = hex_digit(s_[pos_]);
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return true;
  }

  static void append_utf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain bytes in one go.
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ > run) {
        const std::string_view chunk = s_.substr(run, pos_ - run);
        if (!text::is_utf8(chunk)) return fail_at("invalid unicode code point", run);
        out.append(chunk);
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            unsigned lo = 0;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(cp, out);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    Value::Array items;
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;
      if (!parse_value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && s_[pos_] == ']') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(items));
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    Value::Object members;
    // Small objects are checked for repeated keys by a linear scan; large
    // ones switch to a set so a hostile text cannot make this quadratic.
    std::unordered_set<std::string> seen;
    constexpr std::size_t kLinearLimit = 32;
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      const std::size_t key_at = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      bool repeated = false;
      if (members.size() < kLinearLimit) {
        repeated = std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
      } else {
        if (seen.empty())
          for (const Member& m : members) seen.insert(m.key);
        repeated = !seen.insert(key).second;
      }
      if (repeated) return fail_at(fmt::format("duplicate field `{}`", key), key_at);
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      members.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && s_[pos_] == '}') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = Value(std::move(members));
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  JsonError err_;
};

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) { return Parser(text).run(); }

void locate(JsonError& error, std::string_view text) {
  if (error.line != 0 || error.offset == JsonError::kNoOffset) return;
  const std::size_t at = std::min(error.offset, text.size());
  std::uint32_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  error.line = line;
  error.column = column;
  error.offset = JsonError::kNoOffset;
}

// ---------------------------------------------------------------- Numbers

namespace {

// Lays out the shortest round-trip digits of a float as decimal text:
// plain notation while the decimal point falls within `max_int_digits`
// digits of the first one, or within `max_leading_zeros` zeros after the
// point; scientific ("1e-7", "1.5e20") outside that window.
template <class F>
bool format_shortest(F v, int max_int_digits, int max_leading_zeros, std::string& out) {
  if (!std::isfinite(v)) return false;
  if (std::signbit(v)) out += '-';
  if (v == F(0)) {
    out += "0.0";
    return true;
  }
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const std::size_t e_at = sci.find('e');
  // "d.ddde±XX" -> digits "dddd" and the exponent X.
  std::array<char, 32> digit_buf{};
  std::size_t n_digits = 0;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digit_buf[n_digits++] = c;
  const std::string_view digits(digit_buf.data(), n_digits);
  int exp10 = 0;
  {
    std::string_view e = sci.substr(e_at + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  // value = digits × 10^k, with 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -max_leading_zeros && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    std::array<char, 8> e{};
    const auto er = std::to_chars(e.data(), e.data() + e.size(), kk - 1);
    out += 'e';
    out.append(e.data(), static_cast<std::size_t>(er.ptr - e.data()));
  }
  return true;
}

}  // namespace

bool format_f32(float v, std::string& out) { return format_shortest(v, 13, 6, out); }
bool format_f64(double v, std::string& out) { return format_shortest(v, 16, 5, out); }

// ---------------------------------------------------------------- Writer

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string lossy = text::is_utf8(s) ? std::string() : text::utf8_lossy(s);
  const std::string_view t = lossy.empty() ? s : std::string_view(lossy);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(t.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(t.substr(run));
  out += '"';
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(counts_.size());
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  counts_.push_back(0);
}

void Writer::close(char c) {
  const bool had_items = !counts_.empty() && counts_.back() > 0;
  if (!counts_.empty()) counts_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_indent(counts_.size());
  out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  write_string(k, out_);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::uinteger(std::uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::number(float v) {
  before_value();
  if (!format_f32(v, out_)) {
    fail(fmt::format("cannot write the non-finite number {}", v));
    out_ += "0.0";  // keeps the partial text well-formed
  }
}

void Writer::number(double v) {
  before_value();
  if (!format_f64(v, out_)) {
    fail(fmt::format("cannot write the non-finite number {}", v));
    out_ += "0.0";
  }
}

void Writer::string(std::string_view s) {
  before_value();
  write_string(s, out_);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      break;
    case Value::Kind::Bool:
      boolean(*v.if_bool());
      break;
    case Value::Kind::Number:
      before_value();
      out_ += v.if_number()->lexeme;
      break;
    case Value::Kind::String:
      string(*v.if_string());
      break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : *v.if_array()) value(item);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const Member& m : *v.if_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

void Writer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

std::expected<std::string, JsonError> Writer::finish() && {
  if (failed_) return std::unexpected(JsonError{std::move(error_)});
  return std::move(out_);
}

}  // namespace lx_core::json
