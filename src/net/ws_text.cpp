// The WebSocket session's text helpers (no I/O).
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace zelko::net::ws {

std::string ws_url(std::string_view server) {
  std::string url(server_base(server));
  // Found without regard to case, as the sign-in reads the scheme.
  std::string folded = url;
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (const auto at = folded.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/ws";
}

bool closed_on_purpose(std::uint16_t code) { return code == 1000 || (code >= 4000 && code <= 4999); }

bool ended_on_purpose(const SessionEnd& end) { return end.close_code && closed_on_purpose(*end.close_code); }

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == 9 || (c >= 32 && c != 127))) return false;
  return true;
}

namespace {

constexpr std::string_view kIcePwd = "a=ice-pwd:";

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "a=ice-pwd:secret" lines keep their name and lose their value.
std::string without_ice_passwords(std::string_view sdp) {
  std::string out;
  std::size_t from = 0;
  for (auto at = sdp.find(kIcePwd); at != std::string_view::npos; at = sdp.find(kIcePwd, from)) {
    const auto value = at + kIcePwd.size();
    out.append(sdp.substr(from, value - from));
    out += log::kRedacted;
    from = std::min(sdp.find_first_of("\r\n", value), sdp.size());
  }
  out.append(sdp.substr(from));
  return out;
}

}  // namespace

// Works on the decoded strings, so that a key or a line written with JSON
// escapes ("cred\u0065ntial", "a=ice\u002dpwd:") is found all the same.
std::string mask_secrets(std::string_view frame) {
  std::string out;
  out.reserve(frame.size());
  bool credential_next = false;  // the value after a "credential" key
  std::size_t i = 0;
  while (i < frame.size()) {
    const char c = frame[i];
    if (c != '"') {
      if (c != ':' && !json_space(c)) credential_next = false;
      out += c;
      ++i;
      continue;
    }
    protocol::json::Reader reader(frame.substr(i));
    std::string_view decoded;
    if (!reader.read_string(decoded)) {
      out += log::kRedacted;  // not JSON after all: show nothing of the rest
      break;
    }
    const std::string_view raw = frame.substr(i, reader.pos());
    i += reader.pos();
    std::size_t after = i;
    while (after < frame.size() && json_space(frame[after])) ++after;
    if (after < frame.size() && frame[after] == ':') {
      credential_next = decoded == "credential";
      out += raw;
    } else if (credential_next) {
      credential_next = false;
      out += fmt::format("\"{}\"", log::kRedacted);
    } else if (decoded.find(kIcePwd) != std::string_view::npos) {
      protocol::json::write_string(out, without_ice_passwords(decoded));
    } else {
      out += raw;
    }
  }
  return out;
}

}  // namespace zelko::net::ws
