#pragma once
// One JSON value held whole until its type is known: the content of a server
// message whose "d" came before its "t". Numbers keep the reader's class
// (unsigned, signed or floating point); objects keep repeated keys in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zelko::protocol {

class BufferedContent {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  struct Member;

  BufferedContent() = default;
  static BufferedContent null() { return {}; }
  static BufferedContent boolean(bool v);
  static BufferedContent unsigned_int(std::uint64_t v);
  static BufferedContent signed_int(std::int64_t v);
  static BufferedContent floating(double v);
  static BufferedContent string(std::string v);
  static BufferedContent array(std::vector<BufferedContent> items);
  static BufferedContent object(std::vector<Member> members);

  // Holds one whole JSON text (nesting allowance 128, only whitespace after it).
  static Result<BufferedContent> from_json(std::string_view text);

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_signed() const { return signed_; }
  double as_float() const { return float_; }
  const std::string& as_string() const { return string_; }
  std::string& as_string() { return string_; }
  std::vector<BufferedContent>& items() { return items_; }
  const std::vector<BufferedContent>& items() const { return items_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<BufferedContent> items_;
  std::vector<Member> members_;
};

struct BufferedContent::Member {
  std::string key;
  BufferedContent value;
};

}  // namespace zelko::protocol
