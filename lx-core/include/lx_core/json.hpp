// The strict JSON reader and writer every record goes through.
//
// Reader: RFC 8259 text only; a key repeated in one object is refused
// ("duplicate field `k`"); nesting is capped at kMaxDepth so hostile input
// cannot exhaust the stack; trailing text is refused. Numbers keep their
// lexeme, so an integer member can refuse a fraction or an exponent and a
// 32-bit float is rounded once, straight from the decimal text.
//
// Writer: compact (or pretty, two-space indentation), members in the order
// they are written, a 32-bit float in the shortest decimal form that reads
// back to the same value, with a fractional part when it has no exponent
// ("0.0", "15.0", "0.33333334", "1e-7"). It refuses a non-finite number
// instead of writing null: a stored record must always read back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/json_error.hpp"

namespace lx_core::json {

inline constexpr int kMaxDepth = 256;

struct Member;

// A number as it was written: its lexeme, and whether it is integral (no
// fraction, no exponent).
struct Number {
  std::string lexeme;
  bool integral = true;
};

// A parsed JSON value. Objects keep their members in text order, one member
// per key. `offset` is the byte offset in the text the value came from, so a
// record read from text can report where it failed.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  static constexpr std::uint32_t kNoOffset = UINT32_MAX;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o);
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v);
  // Non-finite floats cannot be JSON; they become null here and are refused
  // by the Writer when written directly.
  Value(float v);
  Value(double v);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  const Number* if_number() const noexcept { return std::get_if<Number>(&data_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  Object* if_object() noexcept { return std::get_if<Object>(&data_); }

  // The member `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const noexcept;
  // Sets member `key` of an object (appending it when new); turns a null
  // value into an empty object first. Returns the member's value.
  Value& set(std::string_view key, Value v);
  // Appends to an array; turns a null value into an empty array first.
  Value& push(Value v);

  std::uint32_t offset() const noexcept { return offset_; }
  void set_offset(std::uint32_t o) noexcept { offset_ = o; }

  // How serde-like readers name the value in "invalid type: {}, expected …":
  // null, boolean `true`, integer `5`, floating point `1.5`, string "a",
  // sequence, map.
  std::string describe() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  std::uint32_t offset_ = kNoOffset;
};

struct Member {
  std::string key;
  Value value;
};

bool operator==(const Number& a, const Number& b);
bool operator==(const Member& a, const Member& b);

// Parses one JSON text (leading and trailing white space allowed, nothing
// else after the value). Errors carry the line and column.
std::expected<Value, JsonError> parse(std::string_view text);

// Turns an error offset (set while decoding a value parsed from `text`) into
// a line and column. Errors that already have a line are left alone.
void locate(JsonError& error, std::string_view text);

// The shortest decimal text that reads back to exactly `v`, with ".0" when
// it is whole and has no exponent. False (nothing appended) when `v` is not
// finite.
bool format_f32(float v, std::string& out);
bool format_f64(double v, std::string& out);

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  // A key already written as JSON with its colon (`"name":`), as the
  // record writer lays its keys out in advance.
  void quoted_key(std::string_view quoted);

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(float v);   // refuses non-finite values (see failed())
  void number(double v);  // idem
  void string(std::string_view s);
  void value(const Value& v);

  // The first error met (a non-finite number); everything written after it
  // is still well-formed, but finish() refuses the text.
  bool failed() const noexcept { return failed_; }
  void fail(std::string message);

  std::expected<std::string, JsonError> finish() &&;
  // Text so far, for writers that nest their output in another document.
  const std::string& text() const noexcept { return out_; }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);

  std::string out_;
  std::vector<std::uint32_t> counts_;  // elements written per open container
  Style style_;
  bool after_key_ = false;
  bool failed_ = false;
  std::string error_;
};

// Appends `s` as a JSON string literal; bytes that are not valid UTF-8 are
// written as U+FFFD.
void write_string(std::string_view s, std::string& out);

// The compact text of a value: replies, events and payloads to the page.
// A Value holds finite numbers only, so this does not fail ("null" if it
// ever did, keeping the text well-formed).
std::string json_text(const Value& value);

namespace detail {

// A forward cursor over one JSON text, for the records' direct road (see
// json_record.hpp): it reads tokens in place, without building a Value.
// Every read either takes exactly what parse() would take at that point or
// answers false, leaving the caller to give up and read through parse();
// it never reports errors itself. Strings with escapes or non-ASCII bytes,
// and values read into a Value, go through the tree reader so they come
// out exactly as parse() makes them.
class TextReader {
 public:
  explicit TextReader(std::string_view text) noexcept : s_(text) {}

  bool at_end() const noexcept { return pos_ >= s_.size(); }
  void skip_ws() noexcept {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // Takes `c` when it is the next byte.
  bool eat(char c) noexcept {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool next_is(char c) const noexcept { return pos_ < s_.size() && s_[pos_] == c; }

  bool literal(std::string_view word) noexcept {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string literal of printable ASCII with no escape: its bytes. False
  // (nothing taken) for any other string.
  bool plain_string(std::string_view& out) noexcept {
    if (!next_is('"')) return false;
    for (std::size_t i = pos_ + 1; i < s_.size(); ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        out = s_.substr(pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }

  // The string literal `"plain"` when it comes next; `plain` must hold
  // only printable ASCII other than '"' and '\\', so its text is itself.
  bool exact_string(std::string_view plain) noexcept {
    const std::size_t n = plain.size();
    if (pos_ + n + 2 > s_.size() || s_[pos_] != '"' || s_[pos_ + n + 1] != '"') return false;
    if (s_.compare(pos_ + 1, n, plain) != 0) return false;
    pos_ += n + 2;
    return true;
  }

  // Any string literal, decoded as parse() decodes it.
  bool string(std::string& out) {
    std::string_view plain;
    if (plain_string(plain)) {
      out.assign(plain);
      return true;
    }
    return string_by_tree(out);
  }

  // A number: its lexeme, and whether it has neither fraction nor exponent.
  bool number(std::string_view& lexeme, bool& integral) noexcept {
    const char* const start = s_.data() + pos_;
    const char* const end = s_.data() + s_.size();
    const char* p = start;
    const auto digit = [&] { return p < end && static_cast<unsigned char>(*p - '0') < 10; };
    const auto digits = [&] {
      while (digit()) ++p;
    };
    integral = true;
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0') {
      ++p;
      if (digit()) return false;
    } else if (digit()) {
      digits();
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      integral = false;
      ++p;
      if (!digit()) return false;
      digits();
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digit()) return false;
      digits();
    }
    lexeme = std::string_view(start, static_cast<std::size_t>(p - start));
    pos_ += lexeme.size();
    return true;
  }

  // One value of any kind as parse() builds it, `depth` being the nesting
  // of the container that holds it (0 at the top).
  bool value(Value& out, int depth);

 private:
  bool string_by_tree(std::string& out);

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace detail

}  // namespace lx_core::json
