// The WebSocket session's text helpers (no I/O).
#include <fmt/format.h>

#include "base/log.hpp"
#include "net/ws.hpp"

namespace zelko::net::ws {

std::string ws_url(std::string_view server) {
  std::string url(server);
  if (const auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/ws";
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == 9 || (c >= 32 && c != 127))) return false;
  return true;
}

namespace {

// End of a JSON string body starting at i (the index after the opening quote).
std::size_t string_end(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
  return std::min(i, s.size());
}

}  // namespace

std::string mask_secrets(std::string_view frame) {
  std::string out;
  out.reserve(frame.size());
  std::size_t i = 0;
  constexpr std::string_view kCredential = "\"credential\"";
  constexpr std::string_view kIcePwd = "a=ice-pwd:";
  while (i < frame.size()) {
    const auto cred = frame.find(kCredential, i);
    const auto pwd = frame.find(kIcePwd, i);
    const auto next = std::min(cred, pwd);
    if (next == std::string_view::npos) break;
    if (next == cred) {
      std::size_t j = cred + kCredential.size();
      while (j < frame.size() &&
             (frame[j] == ' ' || frame[j] == ':' || frame[j] == '\t' || frame[j] == '\n' || frame[j] == '\r'))
        ++j;
      out.append(frame.substr(i, j - i));
      if (j < frame.size() && frame[j] == '"') {
        const auto end = string_end(frame, j + 1);
        out += fmt::format("\"{}\"", log::kRedacted);
        i = std::min(end + 1, frame.size());
      } else {
        i = j;
      }
    } else {
      std::size_t j = pwd + kIcePwd.size();
      out.append(frame.substr(i, j - i));
      // The value ends at the line end, which inside JSON text is an escape or the string's end.
      std::size_t end = j;
      while (end < frame.size() && frame[end] != '\\' && frame[end] != '"' && frame[end] != '\r' &&
             frame[end] != '\n')
        ++end;
      out += log::kRedacted;
      i = end;
    }
  }
  out.append(frame.substr(std::min(i, frame.size())));
  return out;
}

}  // namespace zelko::net::ws
