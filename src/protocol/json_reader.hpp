#pragma once
// The JSON reader under the protocol's rules: one text, a position, the
// nesting allowance of 128 and the first error met. Typed reading on top of it
// lives in codec.hpp. Every operation returns false once it has failed; the
// error is then kept in the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/buffered_content.hpp"
#include "protocol/signal_limits.hpp"

namespace zelko::protocol::json {

inline constexpr int kNestingAllowance = 128;

// A value as far as the reader looked at it: scalars are read whole, arrays
// and objects are only seen (their bracket is not consumed).
struct Scalar {
  using Kind = BufferedContent::Kind;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // decoded string; valid until the next string is read
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Position in bytes read so far.
  std::size_t pos() const { return pos_; }
  void skip_ws();
  // Next byte after whitespace, or -1 at the end of the text.
  int peek_after_ws() {
    skip_ws();
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  void advance() { ++pos_; }

  // Errors. `fail` places it at the bytes read so far; `fail_at_char` also
  // counts the character at the position (a syntax fault at that character).
  bool fail(std::string message);
  bool fail_at_char(std::string message);
  Error error() const;

  // Consumes "[" or "{" and takes one level of the allowance.
  bool enter();
  void leave() { ++depth_left_; }

  // Object and array walking (after enter()).
  bool object_first(bool& has_key);
  bool object_next(bool& has_key);
  bool object_colon();
  bool array_first(bool& has_element);
  bool array_next(bool& has_element);
  // After the last element a fixed-size array may hold.
  bool array_close();

  // At a '"': reads and decodes it.
  bool read_string(std::string_view& out);
  // As read_string, but decodes (into `out`) only a string of at most `keep`
  // bytes: a longer one is passed over with the same checks, and `length`
  // holds its decoded length either way.
  bool read_string_within(std::size_t keep, std::string_view& out, std::size_t& length);
  // Reads a scalar whole, or sees an array or object without consuming it.
  bool read_scalar(Scalar& out);
  // Passes over one value checking only its syntax, at any depth.
  bool skip_value();
  // Reads one value whole, every rule applied.
  bool hold_value(BufferedContent& out);
  // Only whitespace may follow.
  bool finish();

  // The signalling texts' limits for this reading, and the first text found over them.
  void set_limits(const SignalLimits& limits) { limits_ = limits; }
  const SignalLimits& limits() const { return limits_; }
  void note_overrun(Overrun overrun) {
    if (!overrun_) overrun_ = overrun;
  }
  const std::optional<Overrun>& overrun() const { return overrun_; }

 private:
  bool read_number(Scalar& out);
  bool read_ident(std::string_view rest);
  bool read_hex4(std::uint32_t& out);
  bool decode_escape();
  // Takes the decoded bytes from `start` to the position: into scratch_ while
  // they fit in `keep`, else only counted in `passed`.
  void keep_run(std::size_t start, std::size_t keep, std::size_t& passed);
  bool skip_string();
  bool skip_number();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kNestingAllowance;
  bool failed_ = false;
  bool error_at_char_ = false;
  std::size_t error_pos_ = 0;
  std::string error_message_;
  std::string scratch_;
  std::vector<std::uint8_t> skip_stack_;
  SignalLimits limits_;
  std::optional<Overrun> overrun_;
};

}  // namespace zelko::protocol::json
