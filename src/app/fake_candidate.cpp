/*
 * Parses a candidate's JSON, replaces the text of its "candidate" member and writes the whole
 * object back. The port comes from the old line, the address from the caller after a round trip
 * through inet_pton and inet_ntop. write_object and write_value call each other for nested
 * content, so the other members keep their values but not their order or repeats. Input that does
 * not fit gives nullopt, not a partial text.
 */
#include "app/fake_candidate.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <vector>

#include "protocol/buffered_content.hpp"
#include "protocol/json_writer.hpp"

namespace zelko::zelko_call {

namespace {

using protocol::BufferedContent;

// Length of the white-space character at the start of `s` (Unicode White_Space), or 0.
std::size_t white_space_at(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the splitting loop calls it only
  // while i is inside the line.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // Joins the lead byte's payload with six bits from each following byte. For E2 80 89 and len 3
  // the mask 0x0F leaves 2, and the shifts give 0x80 and then 0x2009, a space. A sequence cut
  // short gives 0, which matches none of the spaces below.
  auto code_point = [&](std::size_t len) -> std::uint32_t {
    if (s.size() < len) return 0;
    std::uint32_t cp = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
  };
  if ((b0 & 0xE0) == 0xC0) {
    const auto cp = code_point(2);
    return cp == 0x85 || cp == 0xA0 ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0) {
    const auto cp = code_point(3);
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// The fields are views into `line` and are valid only as long as its text. A run of several
// white-space characters gives no empty fields, because a field is added only when i has moved
// past start.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0, i = 0;
  while (i < line.size()) {
    if (const auto ws = white_space_at(line.substr(i)); ws != 0) {
      if (i > start) fields.push_back(line.substr(start, i - start));
      i += ws;
      start = i;
    } else {
      // One byte at a time is enough: a continuation byte inside a longer character matches
      // neither lead pattern and no ASCII space.
      ++i;
    }
  }
  if (i > start) fields.push_back(line.substr(start, i - start));
  return fields;
}

// The address in its standard text form (IPv6 compressed, without brackets).
std::optional<std::string> standard_address_text(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  unsigned char bytes[16];
  char buf[INET6_ADDRSTRLEN];
  for (const int family : {AF_INET, AF_INET6})
    if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, buf, sizeof buf) != nullptr)
      return std::string(buf);
  return std::nullopt;
}

void write_value(std::string& out, const BufferedContent& v);

// Members in the byte order of their names; a repeated name keeps its last value.
void write_object(std::string& out, const std::vector<BufferedContent::Member>& members) {
  // Borrows the names and values from `members`, which must stay unchanged until the object is
  // written.
  std::map<std::string_view, const BufferedContent*> sorted;
  for (const auto& m : members) sorted[m.key] = &m.value;
  out += '{';
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first) out += ',';
    first = false;
    protocol::json::write_string(out, key);
    out += ':';
    write_value(out, *value);
  }
  out += '}';
}

void write_value(std::string& out, const BufferedContent& v) {
  using Kind = BufferedContent::Kind;
  switch (v.kind()) {
    case Kind::Null:
      protocol::json::write_null(out);
      break;
    case Kind::Bool:
      protocol::json::write_bool(out, v.as_bool());
      break;
    case Kind::Unsigned:
      protocol::json::write_uint(out, v.as_unsigned());
      break;
    case Kind::Signed:
      protocol::json::write_int(out, v.as_signed());
      break;
    case Kind::Float: {
      // A whole number prints without a point, so 2.0 comes out as "2" and gets ".0" to stay a
      // float for the next reader. Text with an exponent, such as 1e+20, is left as it is.
      std::string text = fmt::format("{}", v.as_float());
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      out += text;
      break;
    }
    case Kind::String:
      protocol::json::write_string(out, v.as_string());
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Object:
      write_object(out, v.members());
      break;
  }
}

}  // namespace

std::optional<std::string> fake_host_candidate(std::string_view candidate_json, std::string_view address) {
  auto parsed = BufferedContent::from_json(candidate_json);
  if (!parsed || parsed->kind() != BufferedContent::Kind::Object) return std::nullopt;
  auto& members = parsed->members();
  BufferedContent* line = nullptr;
  for (auto& m : members)
    if (m.key == "candidate") line = &m.value;  // the last one counts, as when writing back
  if (line == nullptr || line->kind() != BufferedContent::Kind::String) return std::nullopt;

  const auto host = standard_address_text(address);
  // The port is the sixth field: in "candidate:1 1 udp 100 HOST 50000 typ host" fields[5] is
  // 50000. A shorter line has none to carry over and is refused.
  const auto fields = split_white_space(line->as_string());
  if (!host || fields.size() < 6) return std::nullopt;
  *line = BufferedContent::string(
      fmt::format("candidate:3141592653 1 udp 2130706431 {} {} typ host", *host, fields[5]));
  std::string out;
  write_object(out, members);
  return out;
}

}  // namespace zelko::zelko_call
