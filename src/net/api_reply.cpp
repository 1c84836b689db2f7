// Reading sign-in replies: no I/O here.
#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "net/api.hpp"

namespace zelko::net::api {

std::string ApiError::display() const {
  if (kind_ == Kind::Unreachable) return fmt::format("cannot reach server: {}", text_);
  return fmt::format("{} ({})", body_.message, body_.error);
}

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  // A number Beast does not list becomes unknown, so 599 gives "599 <unknown status code>" and 404
  // gives "404 Not Found".
  const auto s = http::int_to_status(status);
  if (s == http::status::unknown) return fmt::format("{} <unknown status code>", status);
  const auto reason = http::obsolete_reason(s);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when invalid.
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  // Lowest code point that needs n bytes; anything below it is an overlong form, such as C0 80 for
  // 0.
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Rejects a sequence cut off by the end of the text and keeps b(i + k) in bounds.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The longest prefix of an invalid sequence that could start a valid one is
// replaced as one unit, so "\xE2\x82" becomes a single U+FFFD.
std::size_t invalid_length(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  // Range of the second byte, narrowed below for the lead bytes where part of it would be overlong
  // (E0, F0), a surrogate (ED) or above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Starts at 1, so the caller moves on by at least one byte. ED A0 80 breaks at once and ends as
  // three U+FFFD.
  std::size_t k = 1;
  for (; k < n && i + k < text.size(); ++k) {
    const unsigned char d = static_cast<unsigned char>(text[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    if (const auto n = sequence_length(bytes, i, cp)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

// Returns a view into the caller's text, which must outlive it. Invalid bytes at either end stop
// the trimming there.
std::string_view trim_unicode_space(std::string_view text) {
  // Leading.
  for (;;) {
    char32_t cp = 0;
    const auto n = text.empty() ? 0 : sequence_length(text, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    text.remove_prefix(n);
  }
  // Trailing: step back over one code point at a time.
  for (;;) {
    if (text.empty()) break;
    // Finds the lead byte: for a text ending in E3 80 80 it stops at E3, and U+3000 is removed
    // whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const auto n = sequence_length(text, start, cp);
    // start + n falls short of the end when stray continuation bytes follow, as in 20 80; the
    // space is then not last and stays.
    if (n == 0 || start + n != text.size() || !is_unicode_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

// A 2xx reply must parse as AuthResponse, or it counts as unreachable although the server
// answered. Any other status gives a server error, taken from the JSON body if that parses.
AuthResult read_reply(const Reply& reply) {
  const std::string text = utf8_lossy(reply.body);
  if (reply.status >= 200 && reply.status <= 299) {
    auto auth = protocol::AuthResponse::from_json(text);
    if (auth) return std::move(*auth);
    return std::unexpected(ApiError::unreachable(fmt::format("bad response body: {}", auth.error().text())));
  }
  if (auto body = protocol::ErrorBody::from_json(text))
    return std::unexpected(ApiError::server(std::move(*body)));
  // Fallback for a body that is no ErrorBody: status 502 with "oops" and a newline gives the text
  // "502 Bad Gateway: oops".
  return std::unexpected(ApiError::server(protocol::ErrorBody{
      "http_error", fmt::format("{}: {}", status_text(reply.status), trim_unicode_space(text))}));
}

}  // namespace zelko::net::api
