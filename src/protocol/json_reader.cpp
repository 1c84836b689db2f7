/*
 * Reads one JSON text front to back through a single position, while the caller decides which
 * operation comes next by looking at the next byte. Several operations take that byte as already
 * seen, so calling read_string, skip_number or enter elsewhere breaks them. Strings with escapes
 * are decoded into one shared scratch buffer, so a returned view must be copied before another
 * string is read. The first failure is stored with its position and later ones are dropped, which
 * lets callers pass false straight up. skip_value checks syntax without building anything, while
 * hold_value builds a tree under the nesting allowance and the stricter string checks.
 */
#include "protocol/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace zelko::protocol::json {
namespace {

// 1 for bytes that end the fast scan of a string: quote, backslash, control
// characters and every non-ASCII byte (checked as UTF-8).
constexpr std::array<std::uint8_t, 256> kStringStop = [] {
  std::array<std::uint8_t, 256> t{};
  // 0x7F keeps 0 and is scanned like ordinary text, since JSON lets it stand unescaped.
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes both letter cases; -1 marks a non-hex character, which read_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up starts no sequence.
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end when the text stops inside
  // a sequence.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Smallest code point for each length, indexed by n, to refuse overlong forms: C0 80 has n = 2
  // and decodes to 0, below 0x80. The same test refuses UTF-16 surrogates and values above
  // U+10FFFF.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Expects a code point that is no surrogate; decode_escape joins pairs before calling. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a syntactically valid number that the float parser refused is too
// large (true) or too small to be told from zero (false): the decimal exponent
// of its leading non-zero digit decides.
bool float_overflows(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  // Power of ten of the first non-zero digit: 123.4 gives 2, and 0.00123 gives -3, from two zeros
  // after the point plus one.
  long long lead = 0;
  bool found = false;
  long long int_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (!found && number[i] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
  }
  if (found) lead = int_digits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (!found) {
        if (number[i] == '0') {
          ++zeros;
        } else {
          found = true;
          lead = -(zeros + 1);
        }
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    // Relies on the checked syntax: something follows the e, so number[i] is inside the view.
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // Digits past this bound are ignored, so an exponent of thousands of digits cannot overflow
      // the long long; it stays below ten billion, still large enough to decide the sign of the
      // sum.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // 1e400 gives 0 + 400 and counts as too large, 1e-400 as too small. Digits that are all zero
  // count as small whatever the exponent.
  return found && lead + exponent > 0;
}

}  // namespace

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Returns false so that callers can write return fail(...). The position is copied because pos_
// may still move before error() is called.
bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_at_char_ = false;
    error_pos_ = pos_;
    error_message_ = std::move(message);
  }
  return false;
}

// Tests failed_ itself, so that a later call cannot change the column of the first error. The flag
// is set after fail(), which clears it; at the end of the text there is no character to count and
// it stays false.
bool Reader::fail_at_char(std::string message) {
  if (!failed_) {
    fail(std::move(message));
    error_at_char_ = pos_ < text_.size();
  }
  return false;
}

Error Reader::error() const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error_pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = error_pos_ - line_start + (error_at_char_ ? 1 : 0);
  return Error(fmt::format("{} at line {} column {}", error_message_, line, column));
}

// Expects the position on the bracket. The count starts at 128 and fails on reaching zero, so 127
// levels can be open and the 128th bracket is refused. The position then steps back, so that the
// error column names that bracket. A successful enter() needs one leave() once its closing bracket
// has been read.
bool Reader::enter() {
  ++pos_;
  if (--depth_left_ == 0) {
    --pos_;
    return fail_at_char("recursion limit exceeded");
  }
  return true;
}

// With a key present, the position stays on its opening quote, where read_string and skip_string
// expect it. An empty object has its closing brace consumed here.
bool Reader::object_first(bool& has_key) {
  int c = peek_after_ws();
  if (c == '}') {
    ++pos_;
    has_key = false;
    return true;
  }
  if (c == '"') {
    has_key = true;
    return true;
  }
  if (c < 0) return fail("EOF while parsing an object");
  return fail_at_char("key must be a string");
}

// Called after a member's value. A comma commits to another key, so a brace or the end of the text
// after it is an error.
bool Reader::object_next(bool& has_key) {
  int c = peek_after_ws();
  if (c == '}') {
    ++pos_;
    has_key = false;
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek_after_ws();
    if (c == '"') {
      has_key = true;
      return true;
    }
    if (c == '}') return fail_at_char("trailing comma");
    if (c < 0) return fail("EOF while parsing a value");
    return fail_at_char("key must be a string");
  }
  if (c < 0) return fail("EOF while parsing an object");
  return fail_at_char("expected `,` or `}`");
}

// Stops right after the colon; the value readers skip the whitespace that follows.
bool Reader::object_colon() {
  int c = peek_after_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail("EOF while parsing an object");
  return fail_at_char("expected `:`");
}

// Does not look at what the element starts with: for "[," it reports an element, and the value
// reader then refuses the comma.
bool Reader::array_first(bool& has_element) {
  int c = peek_after_ws();
  if (c == ']') {
    ++pos_;
    has_element = false;
    return true;
  }
  if (c < 0) return fail("EOF while parsing a list");
  has_element = true;
  return true;
}

bool Reader::array_next(bool& has_element) {
  int c = peek_after_ws();
  if (c == ']') {
    ++pos_;
    has_element = false;
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek_after_ws();
    if (c == ']') return fail_at_char("trailing comma");
    if (c < 0) return fail("EOF while parsing a value");
    has_element = true;
    return true;
  }
  if (c < 0) return fail("EOF while parsing a list");
  return fail_at_char("expected `,` or `]`");
}

// Unlike array_next, a further element is an error here. The comma is consumed first to tell
// "[1,]" (trailing comma) from "[1,2]" (trailing characters).
bool Reader::array_close() {
  int c = peek_after_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek_after_ws();
    if (c == ']') return fail_at_char("trailing comma");
    return fail_at_char("trailing characters");
  }
  if (c < 0) return fail("EOF while parsing a list");
  return fail_at_char("trailing characters");
}

// Most significant digit first, so 00e9 gives 0xE9. Leaves the position after the fourth digit.
bool Reader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    int v = hex_value(text_[pos_]);
    if (v < 0) return fail_at_char("invalid escape");
    out = (out << 4) | static_cast<std::uint32_t>(v);
    ++pos_;
  }
  return true;
}

// At the byte after a backslash; appends the decoded character to scratch_.
bool Reader::decode_escape() {
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  char c = text_[pos_];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      break;
    case '\\':
      scratch_.push_back('\\');
      break;
    case '/':
      scratch_.push_back('/');
      break;
    case 'b':
      scratch_.push_back('\b');
      break;
    case 'f':
      scratch_.push_back('\f');
      break;
    case 'n':
      scratch_.push_back('\n');
      break;
    case 'r':
      scratch_.push_back('\r');
      break;
    case 't':
      scratch_.push_back('\t');
      break;
    case 'u': {
      ++pos_;
      std::uint32_t cp;
      if (!read_hex4(cp)) return false;
      // A low surrogate has meaning only as the second half of a pair.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[pos_] != '\\') return fail_at_char("unexpected end of hex escape");
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[pos_] != 'u') return fail_at_char("unexpected end of hex escape");
        ++pos_;
        std::uint32_t low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(scratch_, cp);
      // read_hex4 has already moved past the last digit; falling through to the shared step below
      // would swallow one more byte.
      return true;
    }
    default:
      return fail_at_char("invalid escape");
  }
  ++pos_;
  return true;
}

// With npos as the limit no run is passed over, so on success `out` holds the whole string.
bool Reader::read_string(std::string_view& out) {
  std::size_t length = 0;
  return read_string_within(std::string_view::npos, out, length);
}

// The std::min keeps the room left from wrapping below zero. Once a run does not fit, the bytes
// held so far are counted and dropped, and later runs are counted too. With keep = 4, 3 bytes held
// and a run of 2, passed becomes 5 and scratch_ is emptied, so a huge string costs no memory.
void Reader::keep_run(std::size_t start, std::size_t keep, std::size_t& passed) {
  const std::size_t run = pos_ - start;
  if (passed == 0 && run <= keep - std::min(keep, scratch_.size())) {
    scratch_.append(text_.data() + start, run);
    return;
  }
  passed += scratch_.size() + run;
  scratch_.clear();
}

// A string without escapes comes back as a view into the text, whatever its length, because that
// needs no copy. One with escapes is built in scratch_, and `out` is empty if it exceeds `keep`.
// The caller therefore has to compare `length` with `keep`; an empty `out` alone also fits an
// empty string.
bool Reader::read_string_within(std::size_t keep, std::string_view& out, std::size_t& length) {
  ++pos_;  // opening quote
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = data + text_.size();
  std::size_t start = pos_;
  bool escaped = false;
  std::size_t passed = 0;  // decoded bytes counted but not kept: the string is over `keep`
  for (;;) {
    while (pos_ < text_.size() && !kStringStop[data[pos_]]) ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    unsigned char c = data[pos_];
    if (c == '"') {
      if (escaped) {
        // The bytes since the last escape must be taken before the length is summed.
        keep_run(start, keep, passed);
        length = passed + scratch_.size();
        out = passed == 0 ? std::string_view(scratch_) : std::string_view();
      } else {
        out = text_.substr(start, pos_ - start);
        length = out.size();
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      // Plain bytes before the backslash go in first, or the decoded character would land ahead of
      // them.
      keep_run(start, keep, passed);
      ++pos_;
      if (!decode_escape()) return false;
      // decode_escape appends without looking at the limit, so it is checked again here. With keep
      // = 2 and "ab" held, a \n makes three bytes: passed becomes 3 and scratch_ is emptied.
      if (passed != 0 || scratch_.size() > keep) {
        passed += scratch_.size();
        scratch_.clear();
      }
      start = pos_;
    } else if (c < 0x20) {
      return fail_at_char("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      std::size_t n = utf8_length(data + pos_, end);
      if (n == 0) return fail_at_char("invalid unicode code point");
      // The checked sequence stays part of the current run and is taken with it later.
      pos_ += n;
    }
  }
}

bool Reader::skip_string() {
  ++pos_;
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  for (;;) {
    while (pos_ < text_.size() && data[pos_] >= 0x20 && data[pos_] != '"' && data[pos_] != '\\') ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    unsigned char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_at_char("control character (\\u0000-\\u001F) found while parsing a string");
    // The escaped character is consumed together with its backslash, so that an escaped quote does
    // not end the string.
    ++pos_;  // backslash
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    switch (text_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        break;
      case 'u': {
        ++pos_;
        std::uint32_t ignored;
        if (!read_hex4(ignored)) return false;
        break;
      }
      default:
        return fail_at_char("invalid escape");
    }
  }
}

// The first letter was seen by the caller and `rest` is the tail, "ull" for null. What follows the
// word is left to the next operation, which refuses the x of "nullx".
bool Reader::read_ident(std::string_view rest) {
  ++pos_;
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != expected) return fail_at_char("expected ident");
    ++pos_;
  }
  return true;
}

// Syntax of a number; leaves pos_ after it. A sign, point or exponent with no
// digit after it is an invalid number, also at the end of the text.
bool Reader::skip_number() {
  auto digit_here = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  // Callers have seen a minus or a digit, so this access is within the text.
  if (text_[pos_] == '-') ++pos_;
  if (!digit_here()) return fail_at_char("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    // 0 and 0.5 are numbers, 01 is not.
    if (digit_here()) return fail_at_char("invalid number");
  } else {
    while (digit_here()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit_here()) return fail_at_char("invalid number");
    while (digit_here()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_here()) return fail_at_char("invalid number");
    while (digit_here()) ++pos_;
  }
  return true;
}

bool Reader::read_number(Scalar& out) {
  std::size_t start = pos_;
  // Fast path: a plain integer that fits.
  bool negative = text_[pos_] == '-';
  std::size_t p = pos_ + (negative ? 1 : 0);
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t digits_start = p;
  while (p < text_.size() && is_digit(text_[p])) {
    unsigned d = static_cast<unsigned>(text_[p] - '0');
    // Tests before multiplying: 18446744073709551615 still fits, while a last digit of 6 sets the
    // flag. The product may wrap after that, but value is then unused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    value = value * 10 + d;
    ++p;
  }
  // The digit loop above moved only p; this call checks the full syntax and moves pos_. If both
  // end at the same place, there was no fraction or exponent: for 12.5, p stops at the point.
  if (!skip_number()) return false;
  std::string_view number = text_.substr(start, pos_ - start);
  bool integral = p == pos_ && p > digits_start;
  if (integral && !overflow) {
    if (!negative) {
      out.kind = Scalar::Kind::Unsigned;
      out.unsigned_value = value;
      return true;
    }
    // Negative zero is left to the float path, which keeps its sign. The limit of 2^63 admits the
    // smallest int64, and subtracting in unsigned arithmetic avoids signed overflow for it.
    if (value != 0 && value <= (std::uint64_t{1} << 63)) {
      out.kind = Scalar::Kind::Signed;
      out.signed_value = static_cast<std::int64_t>(0 - value);
      return true;
    }
  }
  // Fractions, exponents, -0 and integers outside both 64-bit ranges end here, and a long integer
  // may lose digits.
  double d = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives the same code for too large and too small and leaves d alone. 1e400 is an
    // error, while -1e-400 becomes -0.0.
    if (float_overflows(number)) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.kind = Scalar::Kind::Float;
  out.float_value = d;
  return true;
}

// Sets the kind and the one field that belongs to it; the other fields keep what they held. For an
// array or object the caller goes on with enter().
bool Reader::read_scalar(Scalar& out) {
  int c = peek_after_ws();
  switch (c) {
    case -1:
      return fail("EOF while parsing a value");
    case '"':
      out.kind = Scalar::Kind::String;
      return read_string(out.text);
    case '[':
      out.kind = Scalar::Kind::Array;
      return true;
    case '{':
      out.kind = Scalar::Kind::Object;
      return true;
    case 'n':
      out.kind = Scalar::Kind::Null;
      return read_ident("ull");
    case 't':
      out.kind = Scalar::Kind::Bool;
      out.boolean = true;
      return read_ident("rue");
    case 'f':
      out.kind = Scalar::Kind::Bool;
      out.boolean = false;
      return read_ident("alse");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) return read_number(out);
      return fail_at_char("expected value");
  }
}

// Iterative: a stack of one byte per open bracket, so depth costs memory only.
bool Reader::skip_value() {
  // A skip that failed leaves its open brackets in the stack.
  skip_stack_.clear();
  for (;;) {
    int c = peek_after_ws();
    switch (c) {
      case -1:
        return fail("EOF while parsing a value");
      case '[': {
        ++pos_;
        // An empty array is a finished value and goes to the closing loop; otherwise `continue`
        // goes back for the first element.
        c = peek_after_ws();
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c < 0) return fail("EOF while parsing a list");
        skip_stack_.push_back('[');
        continue;
      }
      case '{': {
        ++pos_;
        bool has_key;
        if (!object_first(has_key)) return false;
        if (!has_key) break;
        // The key and colon are consumed before going on, so that the outer loop starts at a value
        // for arrays and objects alike.
        if (!skip_string() || !object_colon()) return false;
        skip_stack_.push_back('{');
        continue;
      }
      case '"':
        if (!skip_string()) return false;
        break;
      case 'n':
        if (!read_ident("ull")) return false;
        break;
      case 't':
        if (!read_ident("rue")) return false;
        break;
      case 'f':
        if (!read_ident("alse")) return false;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          if (!skip_number()) return false;
          break;
        }
        return fail_at_char("expected value");
    }
    // A value ended: close what closes, then expect the next value.
    for (;;) {
      // With no bracket open, the value asked for is complete. In "[[1],2]", the inner bracket
      // closes after 1 and is popped, then the outer comma leaves this loop to read 2.
      if (skip_stack_.empty()) return true;
      bool more;
      if (skip_stack_.back() == '[') {
        if (!array_next(more)) return false;
        if (more) break;
      } else {
        if (!object_next(more)) return false;
        if (more) {
          if (!skip_string() || !object_colon()) return false;
          break;
        }
      }
      skip_stack_.pop_back();
    }
  }
}

// Recursive, with enter() bounding the depth. `out` is assigned after the whole value was read, so
// a failure leaves it as it was.
bool Reader::hold_value(BufferedContent& out) {
  int c = peek_after_ws();
  if (c == '[') {
    if (!enter()) return false;
    std::vector<BufferedContent> items;
    bool more;
    if (!array_first(more)) return false;
    while (more) {
      items.emplace_back();
      if (!hold_value(items.back()) || !array_next(more)) return false;
    }
    leave();
    out = BufferedContent::array(std::move(items));
    return true;
  }
  if (c == '{') {
    if (!enter()) return false;
    std::vector<BufferedContent::Member> members;
    bool more;
    if (!object_first(more)) return false;
    while (more) {
      std::string_view key;
      if (!read_string(key)) return false;
      // The key is copied at once, since its view may point into scratch_, which a string in the
      // value can overwrite. Duplicate keys are kept, in text order.
      members.push_back({std::string(key), {}});
      if (!object_colon() || !hold_value(members.back().value) || !object_next(more)) return false;
    }
    leave();
    out = BufferedContent::object(std::move(members));
    return true;
  }
  Scalar s;
  if (!read_scalar(s)) return false;
  switch (s.kind) {
    case Scalar::Kind::Null:
      out = BufferedContent::null();
      break;
    case Scalar::Kind::Bool:
      out = BufferedContent::boolean(s.boolean);
      break;
    case Scalar::Kind::Unsigned:
      out = BufferedContent::unsigned_int(s.unsigned_value);
      break;
    case Scalar::Kind::Signed:
      out = BufferedContent::signed_int(s.signed_value);
      break;
    case Scalar::Kind::Float:
      out = BufferedContent::floating(s.float_value);
      break;
    // Arrays and objects returned above, so String is the one kind left.
    default:
      out = BufferedContent::string(std::string(s.text));
      break;
  }
  return true;
}

// To be called after the top-level value: without it the second number of "1 2" would go
// unnoticed.
bool Reader::finish() {
  if (peek_after_ws() >= 0) return fail_at_char("trailing characters");
  return true;
}

}  // namespace zelko::protocol::json
