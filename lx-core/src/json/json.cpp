// Strict JSON: the parser, the writer and the shortest float text.
#include "lx_core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>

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

// Integers are kept as their decimal text, so the whole 64-bit range survives without a detour
// through double.
Value::Value(std::int64_t v) : data_(Number{fmt::format("{}", v), true}) {}
Value::Value(std::uint64_t v) : data_(Number{fmt::format("{}", v), true}) {}

// Formats at float precision instead of widening first, so 0.1f is stored as "0.1" and not as the
// longer digits of its double neighbour. data_ is assigned only if the formatter accepts the
// number; a NaN or infinity leaves it in its default state.
Value::Value(float v) {
  std::string s;
  if (format_f32(v, s)) data_ = Number{std::move(s), false};
}

Value::Value(double v) {
  std::string s;
  if (format_f64(v, s)) data_ = Number{std::move(s), false};
}

// Returns nullptr both for a value that is not an object and for an absent key. The pointer aims
// into the object's own storage, so appending members can invalidate it.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  for (const Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A null value turns into an object on first use; on any other kind std::get throws
// std::bad_variant_access. An existing key keeps its position and only its value is replaced. The
// returned reference holds until the next append to this object.
Value& Value::set(std::string_view key, Value v) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);
  for (Member& m : o)
    if (m.key == key) return m.value = std::move(v);
  o.push_back(Member{std::string(key), std::move(v)});
  return o.back().value;
}

// Works as set does: null becomes an array, any other kind throws, and the next push may
// invalidate the returned reference.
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
      // A value quoted in an error is cut: the page may send a megabyte.
      return fmt::format("{} `{}`", n.integral ? "integer" : "floating point", text::excerpt(n.lexeme));
    }
    case Kind::String: {
      std::string s;
      // Going through write_string escapes quotes and control characters, so the excerpt stays on
      // one line of the error message.
      write_string(text::excerpt(*if_string()), s);
      return "string " + s;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Numbers compare by their text, not their magnitude: `1.0` and `1.00` are unequal, and so are `1`
// and `1.0`.
bool operator==(const Number& a, const Number& b) { return a.lexeme == b.lexeme && a.integral == b.integral; }
bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
// Only data_ takes part in the comparison. Members are compared in sequence, so two objects with
// the same members in a different order are unequal.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---------------------------------------------------------------- Parser

namespace {

// A recursive-descent reader into a Value tree.
//
// Elements and members of the containers being read are gathered on two
// scratch stacks shared by every level (innermost container on top) and
// moved into an exactly sized vector when the container closes: one
// allocation per container instead of a growth series, and no element is
// moved more than twice. Each member's key hash sits beside it, so the
// repeated-key check compares hashes before bytes.
class Parser {
 public:
  // Starting at `pos` within the full text, not on a cut-off tail, keeps offsets and error lines
  // relative to the whole input.
  explicit Parser(std::string_view text, std::size_t pos = 0) : s_(text), pos_(pos) {}
  std::size_t pos() const noexcept { return pos_; }

  // Reads a single value that must fill the whole text apart from whitespace: `1 2` fails at the
  // `2`.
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

  // These two read one item from the current position and leave what follows alone. They skip no
  // leading whitespace, so the position must already be on the item's first byte.
  bool value_at(Value& out, int depth) { return parse_value(out, depth); }
  bool string_at(std::string& out) { return parse_string(out); }

 private:
  // Returns false in all cases, so a reader can record an error and leave with a single return
  // statement.
  bool fail(std::string message) { return fail_at(std::move(message), pos_); }
  bool fail_at(std::string message, std::size_t at) {
    err_.message = std::move(message);
    err_.offset = std::min(at, s_.size());
    // The line and column are worked out here, while the text is still at hand; the JsonError
    // itself does not carry it.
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

  // `depth` counts the containers already open around this value. For `[[1]]` the outer array is
  // read at depth 1, the inner one at 2, and the number is passed 2 as well. Each reader assigns
  // `out` only on success, and the caller must have skipped whitespace.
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
    // The start is stored in 32 bits. A position above UINT32_MAX - 1 is recorded as having no
    // offset rather than being truncated to a wrong one.
    if (ok) out.set_offset(start > UINT32_MAX - 1 ? Value::kNoOffset : static_cast<std::uint32_t>(start));
    return ok;
  }

  // Does not look at the byte after the word: `truex` is read as true, and the caller then rejects
  // the `x`.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs, as a reader would.
      std::size_t k = 0;
      while (pos_ + k < s_.size() && k < word.size() && s_[pos_ + k] == word[k]) ++k;
      // Text that ends inside the word is reported as an early end, while `trux` points at the
      // `x`, three bytes in.
      if (pos_ + k >= s_.size()) return fail_at("EOF while parsing a value", s_.size());
      return fail_at("expected ident", pos_ + k);
    }
    pos_ += word.size();
    return true;
  }

  // Only checks the grammar and keeps the lexeme as written. Nothing is converted, so a number of
  // any size or precision passes without overflow or rounding.
  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` does not.
      if (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    if (!at_end() && s_[pos_] == '.') {
      // A fraction or an exponent makes the number non-integral whatever its value, so `1.0` and
      // `1e2` both count as floating point.
      integral = false;
      ++pos_;
      // At least one digit must follow the point, which rules out `1.` and `1.e5`; the exponent
      // below has the same rule.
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

  // Consumes exactly four digits of either case. On failure the position stays at the offending
  // byte, so the error points there.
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

  // Encodes one code point in one to four bytes. U+20AC takes the three-byte branch and gives E2
  // 82 AC. Surrogates must not get here, and parse_string rejects or combines them first.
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

  // Expects the position on the opening quote and appends to `out` without clearing it. After a
  // failure `out` may hold the part decoded so far.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain bytes in one go.
      // Only a run holding a byte above 0x7F needs the UTF-8 check.
      const std::size_t run = pos_;
      // ORs the bytes of the run together, so one test of bit 7 afterwards tells whether any of
      // them was non-ASCII.
      unsigned high = 0;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++pos_;
      }
      if (pos_ > run) {
        const std::string_view chunk = s_.substr(run, pos_ - run);
        // Checking run by run is enough, because a run ends only at an ASCII byte or the end of
        // the text and so cannot split a valid multi-byte sequence.
        if ((high & 0x80) != 0 && !text::is_utf8(chunk)) return fail_at("invalid unicode code point", run);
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
          // A low surrogate is valid only as the second half of a pair, and those are consumed
          // below, so one met here has no partner.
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
          // Steps back onto the escape letter, which was already consumed, so that the error
          // points at it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    // This array owns items_ from `base` up. Nested arrays push above that mark and erase back to
    // their own base before they return, so the elements here stay contiguous. A failed parse
    // leaves its leftovers, as the failure ends the whole read.
    const std::size_t base = items_.size();
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      out = Value(Value::Array{});
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;  // not read in place: deeper levels may grow items_
      if (!parse_value(item, depth)) return false;
      items_.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // Caught here so that `[1,]` gets its own message; the next round would only say that a
        // value was expected.
        if (!at_end() && s_[pos_] == ']') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
        Value::Array items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
        // Drops the moved-from shells, which puts the enclosing array's last element back on top.
        items_.erase(first, items_.end());
        out = Value(std::move(items));
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  // Whether `key` (hashed `hash`) is already among the members from `base`
  // on. Small objects are scanned; large ones get an open-addressed table
  // of member indices so a hostile text cannot make this quadratic.
  static constexpr std::size_t kLinearLimit = 32;

  // One table serves one object and stays empty until that object reaches kLinearLimit members.
  struct KeyTable {
    std::vector<std::uint32_t> slots;  // member index + 1; 0 is empty
    std::size_t used = 0;
  };

  // Linear probing. The slot count must be a power of two for the mask to work, and one slot must
  // be free or the loop would not end; repeated_key sees to both.
  void table_put(KeyTable& t, std::size_t hash, std::size_t index) {
    const std::size_t mask = t.slots.size() - 1;
    std::size_t i = hash & mask;
    while (t.slots[i] != 0) i = (i + 1) & mask;
    t.slots[i] = static_cast<std::uint32_t>(index + 1);
    ++t.used;
  }

  // Called before the new member is stored, so `count` leaves it out. On growth the table is
  // refilled from the saved hashes and no key is hashed again.
  bool repeated_key(std::size_t base, std::string_view key, std::size_t hash, KeyTable& table) {
    const std::size_t count = members_.size() - base;
    if (count < kLinearLimit) {
      for (std::size_t i = base; i < members_.size(); ++i)
        if (key_hashes_[i] == hash && members_[i].key == key) return true;
      return false;
    }
    // Keeps the table at most half full, counting the key about to be added. With 32 members
    // stored, the first build asks for 33 * 4 = 132 and gets 256 slots. The next rebuild comes at
    // 128 members, as 129 * 2 exceeds 256, and gives 1024.
    if (table.slots.empty() || (table.used + 1) * 2 > table.slots.size()) {
      std::size_t size = 64;
      while (size < (count + 1) * 4) size *= 2;
      table.slots.assign(size, 0);
      table.used = 0;
      for (std::size_t i = base; i < members_.size(); ++i) table_put(table, key_hashes_[i], i - base);
    }
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t i = hash & mask; table.slots[i] != 0; i = (i + 1) & mask) {
      // Slots hold the index within this object plus one, so both shifts are undone to reach the
      // shared stack.
      const std::size_t m = base + table.slots[i] - 1;
      if (key_hashes_[m] == hash && members_[m].key == key) return true;
    }
    return false;
  }

  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    // Plays the same part as the base in parse_array, here for members_ and key_hashes_ together.
    const std::size_t base = members_.size();
    KeyTable table;
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      out = Value(Value::Object{});
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      // Remembered so that a repeated key is reported at its opening quote and not after its end.
      const std::size_t key_at = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      const std::size_t hash = std::hash<std::string_view>{}(key);
      if (repeated_key(base, key, hash, table)) return fail_at(fmt::format("duplicate field `{}`", text::excerpt(key)), key_at);
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      // Must run before the push: the current size less `base` is then the new member's index.
      // Objects nested in the value have already removed their members. While the table is empty
      // nothing is lost, since the first build picks up all stored members.
      if (!table.slots.empty()) table_put(table, hash, members_.size() - base);
      members_.push_back(Member{std::move(key), std::move(v)});
      key_hashes_.push_back(hash);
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
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        Value::Object members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        members_.erase(first, members_.end());
        // Cut back together with members_; the two must stay the same length because repeated_key
        // indexes both alike.
        key_hashes_.resize(base);
        out = Value(std::move(members));
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Holds the failure that ended the read. Callers return at once when a reader gives false, so
  // nothing overwrites it.
  JsonError err_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<std::size_t> key_hashes_;  // beside members_
};

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) { return Parser(text).run(); }

namespace detail {

// Hands over to the tree parser at the reader's position, with the nesting depth reached so far,
// so kMaxDepth covers both. The position moves only on success, and the parser's own error is
// dropped with it.
bool TextReader::value(Value& out, int depth) {
  Parser p(s_, pos_);
  if (!p.value_at(out, depth)) return false;
  pos_ = p.pos();
  return true;
}

// On failure neither `out` nor the position changes, so the caller still stands at the start of
// the string.
bool TextReader::string_by_tree(std::string& out) {
  if (!next_is('"')) return false;
  Parser p(s_, pos_);
  std::string decoded;  // the reader appends; `out` may hold a default
  if (!p.string_at(decoded)) return false;
  out = std::move(decoded);
  pos_ = p.pos();
  return true;
}

}  // namespace detail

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
//
// The digits come from fmt's Dragonbox (already linked for every log line):
// the shortest digits that read back, the closest of them to the value,
// ties to even, which is what std::to_chars gives, at a fraction of the
// cost of printing scientific text and taking it apart again. The text is
// built in a stack buffer and appended once.
template <class F>
bool format_shortest(F v, int max_int_digits, int max_leading_zeros, std::string& out) {
  // Returns before anything is appended, so callers can rely on `out` being unchanged on failure.
  if (!std::isfinite(v)) return false;
  // Ample room: the longest double takes 24 bytes, for example a sign, "0.", four zeros and 17
  // digits.
  std::array<char, 48> buf;
  char* p = buf.data();
  // signbit, unlike a comparison with zero, also sees negative zero, which comes out as "-0.0".
  if (std::signbit(v)) *p++ = '-';
  // Zero has to leave here, because the loop that strips trailing zeros would never end on a
  // significand of 0.
  if (v == F(0)) {
    std::memcpy(p, "0.0", 3);
    out.append(buf.data(), static_cast<std::size_t>(p + 3 - buf.data()));
    return true;
  }
  auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  auto significand = dec.significand;
  int k = dec.exponent;
  // Moves trailing zeros into the exponent: 1500 with exponent 0 becomes 15 with exponent 2. The
  // branches below count significant digits and depend on this.
  while (significand % 10 == 0) {
    significand /= 10;
    ++k;
  }
  // value = digits × 10^k, with 10^(kk-1) <= value < 10^kk.
  std::array<char, 24> digit_buf;
  const auto dr = std::to_chars(digit_buf.data(), digit_buf.data() + digit_buf.size(), significand);
  const char* digits = digit_buf.data();
  const int length = static_cast<int>(dr.ptr - digits);
  // The number of digits before the decimal point, zero or negative for values below 0.1. With
  // digits 15 and k = 2, kk is 4.
  const int kk = length + k;
  const auto put = [&](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  // Whole numbers: 15 with k = 2 gives "1500.0". The ".0" makes the text read back as floating
  // point.
  if (k >= 0 && kk <= max_int_digits) {
    put(digits, length);
    std::memset(p, '0', static_cast<std::size_t>(k));
    p += k;
    put(".0", 2);
  } else if (kk > 0 && kk <= max_int_digits) {
    // The point falls inside the digits: 1234 with k = -2 has kk = 2 and gives "12.34".
    put(digits, kk);
    *p++ = '.';
    put(digits + kk, length - kk);
  } else if (kk > -max_leading_zeros && kk <= 0) {
    // Values below one: 12 with k = -4 has kk = -2, so two zeros follow the point and the text is
    // "0.0012".
    put("0.", 2);
    std::memset(p, '0', static_cast<std::size_t>(-kk));
    p += -kk;
    put(digits, length);
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      put(digits + 1, length - 1);
    }
    *p++ = 'e';
    // With one digit before the point the exponent is kk - 1: 15 with k = 19 has kk = 21 and gives
    // "1.5e20". No plus sign is written.
    p = std::to_chars(p, buf.data() + buf.size(), kk - 1).ptr;
  }
  out.append(buf.data(), static_cast<std::size_t>(p - buf.data()));
  return true;
}

}  // namespace

// The limits set where plain notation ends. As floats, 1e12 is written out in full and 1e13 is
// "1e13"; 0.000001 stays plain and the next power down is "1e-7". For doubles the switch comes at
// 1e16 and at 1e-6.
bool format_f32(float v, std::string& out) { return format_shortest(v, 13, 6, out); }
bool format_f64(double v, std::string& out) { return format_shortest(v, 16, 5, out); }

// ---------------------------------------------------------------- Writer

namespace {

// True when `s` can be written between quotes as it is: no byte to escape
// and no byte that could start an invalid UTF-8 sequence. Record keys and
// most names are such strings, and skip the general road below.
bool is_plain(std::string_view s) noexcept {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Must refuse every byte that write_escaped would change, or the short road would emit broken
    // JSON.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

// Appends `"s"` and then `tail` (at most two bytes) with one append for
// the usual short string; `s` must be plain. (resize_and_overwrite would
// save the copy, but g++ 12's grows the string wrongly.)
void append_plain(std::string_view s, std::string_view tail, std::string& out) {
  std::array<char, 64> buf;
  // The 4 covers two quotes and a tail of two bytes, so strings of up to 60 bytes use the buffer.
  if (s.size() + 4 > buf.size()) {
    out += '"';
    out.append(s);
    out += '"';
    out.append(tail);
    return;
  }
  char* p = buf.data();
  *p++ = '"';
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view may hold null
  p += s.size();
  *p++ = '"';
  if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
  p += tail.size();
  out.append(buf.data(), static_cast<std::size_t>(p - buf.data()));
}

void write_escaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Text that is not valid UTF-8 is replaced by its lossy form. For valid text `lossy` stays empty
  // and `s` is read directly, without a copy.
  const std::string lossy = text::is_utf8(s) ? std::string() : text::utf8_lossy(s);
  const std::string_view t = lossy.empty() ? s : std::string_view(lossy);
  out += '"';
  // Start of the bytes not yet written. Plain bytes only advance `i`; the stretch is appended in
  // one go when an escape interrupts it or the text ends.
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

}  // namespace

void write_string(std::string_view s, std::string& out) {
  if (is_plain(s)) {
    append_plain(s, {}, out);
  } else {
    write_escaped(s, out);
  }
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Has to run once ahead of each key and value, as it places the comma and the line break. A value
// right after its key needs neither, so the flag is just cleared. In `[1,2]` the count goes 0 to 1
// without a comma, then 1 to 2 with one. At the top level counts_ is empty and nothing is written.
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
  // Comes before the push, so the container is counted as an item of its parent and not of itself.
  before_value();
  out_ += c;
  counts_.push_back(0);
}

void Writer::close(char c) {
  // Read before the pop discards the count. An empty container closes on the same line, as `{}` or
  // `[]`, even in pretty style; otherwise the bracket is indented to the parent's level.
  const bool had_items = !counts_.empty() && counts_.back() > 0;
  if (!counts_.empty()) counts_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_indent(counts_.size());
  out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// Keys go through before_value and so do the counting for an object; the flag set at the end keeps
// the member's value from being counted again.
void Writer::key(std::string_view k) {
  before_value();
  const std::string_view colon = style_ == Style::Pretty ? ": " : ":";
  if (is_plain(k)) {
    append_plain(k, colon, out_);
  } else {
    write_escaped(k, out_);
    out_ += colon;
  }
  after_key_ = true;
}

// Takes a key that is already escaped and quoted and carries its colon, since only the space of
// the pretty style is added here.
void Writer::quoted_key(std::string_view quoted) {
  before_value();
  out_.append(quoted);
  if (style_ == Style::Pretty) out_ += ' ';
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::integer(std::int64_t v) {
  before_value();
  // The longest result, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  std::array<char, 24> buf;
  out_.append(buf.data(), static_cast<std::size_t>(std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr - buf.data()));
}

void Writer::uinteger(std::uint64_t v) {
  before_value();
  std::array<char, 24> buf;
  out_.append(buf.data(), static_cast<std::size_t>(std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr - buf.data()));
}

void Writer::number(float v) {
  before_value();
  // A non-finite number fails the whole document: the message is kept for finish(), and writing
  // goes on with a placeholder.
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

// Walks the tree recursively through the same calls a hand-written document would use, so commas
// and indentation come out alike.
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
      // The stored lexeme is copied as it is, so a parsed `1.50` is written back as `1.50`.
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
  // The first failure wins; later ones often follow from it and would hide the cause.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

// Callable only on an rvalue, because it moves the text or the error out and leaves the writer
// spent.
std::expected<std::string, JsonError> Writer::finish() && {
  if (failed_) return std::unexpected(JsonError{std::move(error_)});
  return std::move(out_);
}

std::string json_text(const Value& value) {
  Writer w;
  w.value(value);
  auto text = std::move(w).finish();
  // Writing a Value copies number lexemes and never reaches fail(), so "null" is only a fallback.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace lx_core::json
