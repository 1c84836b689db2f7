/*
 * Turns SDP text into a SessionDescription and back. Reading walks the text line by line and hands
 * structured lines to small field parsers; a pointer to the latest media section decides whether a
 * line belongs to the session or to that section. The first error ends the read, and no partial
 * description is returned. Writing emits the session part and then each section through one shared
 * routine, which puts the lines in their required order.
 */
#include "stack/sdp.hpp"

#include <fmt/format.h>

#include <charconv>

namespace zelko::stack::sdp {

namespace {

// Splits on spaces only; a run of spaces counts as one separator, so no field is ever empty. The
// fields are views into text and must not outlive it.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be the number: "12x" stops before the end and fails, and so does a value too
// large for T, such as 70000 for a 16-bit port.
template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

Result<ConnectionData> parse_connection(std::string_view value, std::size_t line) {
  auto f = split_fields(value);
  if (f.size() != 3) return fail(fmt::format("malformed c= line at line {}", line));
  return ConnectionData{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

Result<Origin> parse_origin(std::string_view value, std::size_t line) {
  auto f = split_fields(value);
  Origin o;
  if (f.size() != 6 || !parse_number(f[1], o.session_id) || !parse_number(f[2], o.session_version)) {
    return fail(fmt::format("malformed o= line at line {}", line));
  }
  o.username = f[0];
  o.network_type = f[3];
  o.address_type = f[4];
  o.address = f[5];
  return o;
}

Result<MediaSection> parse_media(std::string_view value, std::size_t line) {
  auto f = split_fields(value);
  MediaSection m;
  if (f.size() < 3) return fail(fmt::format("malformed m= line at line {}", line));
  m.media = f[0];
  auto port = f[1];
  auto slash = port.find('/');
  // An optional count follows the slash: "9/2" gives port 9 and port_count 2. A written count of 0
  // is refused because 0 in the field means that none was written.
  if (slash != std::string_view::npos) {
    if (!parse_number(port.substr(slash + 1), m.port_count) || m.port_count == 0) {
      return fail(fmt::format("malformed m= line at line {}", line));
    }
    port = port.substr(0, slash);
  }
  if (!parse_number(port, m.port)) return fail(fmt::format("malformed m= line at line {}", line));
  m.protocol = f[2];
  // Three fields are enough, so formats may stay empty.
  for (std::size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
  return m;
}

// Only the first colon separates, so later colons stay in the value. "key:" gives an empty value
// rather than none, which keeps it distinct from the flag "key" when written back.
Attribute parse_attribute(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return Attribute::flag(std::string(value));
  return Attribute::with_value(std::string(value.substr(0, colon)), std::string(value.substr(colon + 1)));
}

// Tells which kept lines go ahead of c=: i, u, e and p in the session part, only i in a media
// section.
bool before_connection(char type, bool session) {
  return session ? (type == 'i' || type == 'u' || type == 'e' || type == 'p') : type == 'i';
}

void write_connection(std::string& out, const ConnectionData& c) {
  out += fmt::format("c={} {} {}\r\n", c.network_type, c.address_type, c.address);
}

// Goes over the lines twice, once for those ahead of c= and once for the rest, such as b= and t=.
// Within each group the stored order is kept.
void write_part(std::string& out, const std::optional<ConnectionData>& connection,
                const std::vector<Line>& lines, const AttributeList& attributes, bool session) {
  for (const auto& l : lines) {
    if (before_connection(l.type, session)) out += fmt::format("{}={}\r\n", l.type, l.value);
  }
  if (connection) write_connection(out, *connection);
  for (const auto& l : lines) {
    if (!before_connection(l.type, session)) out += fmt::format("{}={}\r\n", l.type, l.value);
  }
  for (const auto& a : attributes.items) {
    if (a.value) {
      out += fmt::format("a={}:{}\r\n", a.key, *a.value);
    } else {
      out += fmt::format("a={}\r\n", a.key);
    }
  }
}

}  // namespace

const Attribute* AttributeList::find(std::string_view key) const {
  for (const auto& a : items) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

// Skips flags of the same key, so this can succeed where the attribute returned by find has no
// value. The view points into items and is good only while that attribute stays unchanged.
std::optional<std::string_view> AttributeList::value(std::string_view key) const {
  for (const auto& a : items) {
    if (a.key == key && a.value) return std::string_view(*a.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> AttributeList::values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& a : items) {
    if (a.key == key && a.value) out.emplace_back(*a.value);
  }
  return out;
}

Result<SessionDescription> parse(std::string_view text) {
  if (text.size() > kMaxSdpBytes) {
    return fail(
        fmt::format("session description too large: {} bytes (at most {})", text.size(), kMaxSdpBytes));
  }
  SessionDescription d;
  // Null while the session part is being read; afterwards the section that receives c=, a= and
  // other lines.
  MediaSection* media = nullptr;
  std::size_t line_no = 0;
  bool seen_version = false, seen_origin = false, seen_name = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    // Without a final newline this lands one past the size, which the loop condition accepts as
    // the end.
    pos = end + 1;
    ++line_no;
    // The CR goes first, so line ends do not count towards the length limit.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) {
      return fail(
          fmt::format("SDP line {} too long: {} bytes (at most {})", line_no, line.size(), kMaxLineBytes));
    }
    // Blank lines are skipped but still counted, so line numbers in errors match the text.
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return fail(fmt::format("malformed SDP line {}", line_no));
    }
    const char type = line[0];
    const auto value = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0") return fail("SDP must start with v=0");
      seen_version = true;
      continue;
    }
    switch (type) {
      case 'v':
        return fail(fmt::format("second v= line at line {}", line_no));
      case 'o': {
        // The origin belongs to the session: one after the first m= is refused, as is a second
        // one.
        if (media || seen_origin) return fail(fmt::format("misplaced o= line at line {}", line_no));
        auto o = parse_origin(value, line_no);
        if (!o) return std::unexpected(o.error());
        d.origin = std::move(*o);
        seen_origin = true;
        break;
      }
      case 's':
        if (media || seen_name) return fail(fmt::format("misplaced s= line at line {}", line_no));
        d.session_name = value;
        seen_name = true;
        break;
      case 'm': {
        if (d.media.size() == kMaxMediaSections) {
          return fail(fmt::format("too many media sections (at most {})", kMaxMediaSections));
        }
        auto m = parse_media(value, line_no);
        if (!m) return std::unexpected(m.error());
        d.media.push_back(std::move(*m));
        // Taken again after every push_back, since growing the vector can move the sections and
        // leave the old pointer dangling.
        media = &d.media.back();
        break;
      }
      case 'c': {
        auto c = parse_connection(value, line_no);
        if (!c) return std::unexpected(c.error());
        (media ? media->connection : d.connection) = std::move(*c);
        break;
      }
      case 'a':
        // An attribute needs a key, so both "a=" and "a=:x" are refused.
        if (value.empty() || value[0] == ':')
          return fail(fmt::format("malformed a= line at line {}", line_no));
        (media ? media->attributes : d.attributes).items.push_back(parse_attribute(value));
        break;
      default:
        (media ? media->other_lines : d.other_lines).push_back(Line{type, std::string(value)});
        break;
    }
  }
  // Reached with the flag unset only when the text is empty or all blank lines. A missing s= is
  // accepted and leaves the default name "-".
  if (!seen_version) return fail("SDP must start with v=0");
  if (!seen_origin) return fail("SDP has no o= line");
  return d;
}

std::string write(const SessionDescription& d) {
  std::string out;
  out.reserve(1024);
  out += fmt::format("v={}\r\n", d.version);
  const auto& o = d.origin;
  out += fmt::format("o={} {} {} {} {} {}\r\n", o.username, o.session_id, o.session_version, o.network_type,
                     o.address_type, o.address);
  out += fmt::format("s={}\r\n", d.session_name);
  write_part(out, d.connection, d.other_lines, d.attributes, true);
  for (const auto& m : d.media) {
    out += fmt::format("m={} {}", m.media, m.port);
    // Zero leaves the slash out, so the line reads back with the same port_count.
    if (m.port_count) out += fmt::format("/{}", m.port_count);
    out += fmt::format(" {}", m.protocol);
    for (const auto& f : m.formats) out += fmt::format(" {}", f);
    out += "\r\n";
    write_part(out, m.connection, m.other_lines, m.attributes, false);
  }
  return out;
}

}  // namespace zelko::stack::sdp
