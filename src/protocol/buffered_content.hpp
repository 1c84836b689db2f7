#pragma once
// One JSON value held whole until its type is known: the content of a server
// message whose "d" came before its "t". Numbers keep the reader's class
// (unsigned, signed or floating point); objects keep repeated keys in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zelko::protocol {

class BufferedContent {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  struct Member;

  // Out of line: Member is complete only there.
  BufferedContent();
  ~BufferedContent();
  BufferedContent(BufferedContent&&) noexcept;
  BufferedContent& operator=(BufferedContent&&) noexcept;
  BufferedContent(const BufferedContent&);
  BufferedContent& operator=(const BufferedContent&);

  static BufferedContent null();
  static BufferedContent boolean(bool v);
  static BufferedContent unsigned_int(std::uint64_t v);
  static BufferedContent signed_int(std::int64_t v);
  static BufferedContent floating(double v);
  static BufferedContent string(std::string v);
  static BufferedContent array(std::vector<BufferedContent> items);
  static BufferedContent object(std::vector<Member> members);

  // Holds one whole JSON text (nesting allowance 128, only whitespace after it).
  static Result<BufferedContent> from_json(std::string_view text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Each accessor gives its kind's value, or false, zero or empty for another kind.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_float() const;
  const std::string& as_string() const;
  std::string& as_string();
  std::vector<BufferedContent>& items();
  const std::vector<BufferedContent>& items() const;
  std::vector<Member>& members();
  const std::vector<Member>& members() const;

 private:
  // Alternatives in the order of Kind; one value per node keeps held content small.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::vector<BufferedContent>, std::vector<Member>>
      value_;
};

struct BufferedContent::Member {
  std::string key;
  BufferedContent value;
};

}  // namespace zelko::protocol
