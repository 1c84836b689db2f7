#include "protocol/buffered_content.hpp"

#include "protocol/json_reader.hpp"

namespace zelko::protocol {

BufferedContent BufferedContent::boolean(bool v) {
  BufferedContent c;
  c.kind_ = Kind::Bool;
  c.bool_ = v;
  return c;
}
BufferedContent BufferedContent::unsigned_int(std::uint64_t v) {
  BufferedContent c;
  c.kind_ = Kind::Unsigned;
  c.unsigned_ = v;
  return c;
}
BufferedContent BufferedContent::signed_int(std::int64_t v) {
  BufferedContent c;
  c.kind_ = Kind::Signed;
  c.signed_ = v;
  return c;
}
BufferedContent BufferedContent::floating(double v) {
  BufferedContent c;
  c.kind_ = Kind::Float;
  c.float_ = v;
  return c;
}
BufferedContent BufferedContent::string(std::string v) {
  BufferedContent c;
  c.kind_ = Kind::String;
  c.string_ = std::move(v);
  return c;
}
BufferedContent BufferedContent::array(std::vector<BufferedContent> items) {
  BufferedContent c;
  c.kind_ = Kind::Array;
  c.items_ = std::move(items);
  return c;
}
BufferedContent BufferedContent::object(std::vector<Member> members) {
  BufferedContent c;
  c.kind_ = Kind::Object;
  c.members_ = std::move(members);
  return c;
}

Result<BufferedContent> BufferedContent::from_json(std::string_view text) {
  json::Reader reader(text);
  BufferedContent out;
  if (!reader.hold_value(out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

}  // namespace zelko::protocol
