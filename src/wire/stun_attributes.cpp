/*
 * Turns the raw value bytes of a decoded STUN message into typed results. Readers look their
 * attribute up through require(), and those with a fixed layout check the size before they index,
 * so a short value ends as an error instead of a read past its end. Lookup errors travel back
 * unchanged. Both address readers share read_address(), which undoes the XOR on request. No state
 * is kept between calls.
 */
#include "wire/stun_attributes.hpp"

#include <cstring>

namespace zelko::wire::stun {
namespace {

// Tells absent from empty: an attribute of length 0 passes with an empty span, so the size rule is
// left to the caller.
Result<std::span<const std::uint8_t>> require(const Message& m, std::uint16_t type) {
  auto v = m.find(type);
  if (!v) return fail("attribute not found");
  return *v;
}

Result<std::uint32_t> get_u32(const Message& m, std::uint16_t type) {
  auto v = require(m, type);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 4) return fail("attribute size is invalid");
  const auto& b = *v;
  // b[0] is widened before the shift because a uint8_t would promote to int, where 0x80 or more
  // shifted by 24 does not fit. Bytes 00 00 02 58 give 600.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Result<std::string> get_bounded_text(const Message& m, std::uint16_t type, std::size_t max) {
  auto t = get_text(m, type);
  // The limit counts bytes and is itself allowed: for the user name 512 bytes pass and 513 do not.
  // A lookup error skips this test.
  if (t && t->size() > max) return fail("attribute size is invalid");
  return t;
}

Result<SocketAddr> read_address(std::span<const std::uint8_t> v, const std::uint8_t* mask, bool xored) {
  if (v.size() < 4) return fail("attribute size is invalid");
  std::uint8_t family = v[1];
  // The family byte fixes the address length, with 0 standing for an unknown family. The exact
  // size test below then keeps v[4 + i] in range.
  std::size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  if (n == 0) return fail("unknown address family in STUN address");
  if (v.size() != 4 + n) return fail("attribute size is invalid");
  std::uint16_t port = static_cast<std::uint16_t>((v[2] << 8) | v[3]);
  // This is the upper half of the magic cookie. A wire port of 0x329A becomes 0x1388, which is
  // 5000.
  if (xored) port ^= 0x2112;
  std::array<std::uint8_t, 16> ip{};
  // The mask is read only when xored is set, so plain addresses can pass null. IPv4 uses just its
  // first 4 bytes, the cookie.
  for (std::size_t i = 0; i < n; ++i) ip[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
  SocketAddr a;
  if (n == 4) {
    a.ip = IpAddr::v4({ip[0], ip[1], ip[2], ip[3]});
  } else {
    a.ip = IpAddr::v6(ip);
  }
  a.port = port;
  return a;
}

}  // namespace

Result<std::string> get_text(const Message& m, std::uint16_t type) {
  auto v = require(m, type);
  if (!v) return std::unexpected(v.error());
  return std::string(reinterpret_cast<const char*>(v->data()), v->size());
}

Result<std::string> get_username(const Message& m) { return get_bounded_text(m, attr::kUsername, 512); }
Result<std::string> get_realm(const Message& m) { return get_bounded_text(m, attr::kRealm, 763); }
Result<std::string> get_nonce(const Message& m) { return get_bounded_text(m, attr::kNonce, 763); }
Result<std::string> get_software(const Message& m) { return get_bounded_text(m, attr::kSoftware, 763); }
Result<std::uint32_t> get_priority(const Message& m) { return get_u32(m, attr::kPriority); }
Result<std::uint32_t> get_lifetime(const Message& m) { return get_u32(m, attr::kLifetime); }

Result<std::uint64_t> get_tiebreaker(const Message& m, std::uint16_t type) {
  auto v = require(m, type);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 8) return fail("attribute size is invalid");
  std::uint64_t out = 0;
  for (auto b : *v) out = (out << 8) | b;
  return out;
}

Result<std::uint8_t> get_requested_transport(const Message& m) {
  auto v = require(m, attr::kRequestedTransport);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 4) return fail("attribute size is invalid");
  return (*v)[0];
}

// The span is a view into m and must not outlive it.
Result<std::span<const std::uint8_t>> get_data(const Message& m) { return require(m, attr::kData); }

Result<std::uint16_t> get_channel_number(const Message& m) {
  auto v = require(m, attr::kChannelNumber);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 4) return fail("attribute size is invalid");
  // The number sits in the first two bytes; the other two must be present but are not looked at.
  return static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]);
}

Result<ErrorCode> get_error_code(const Message& m) {
  auto v = require(m, attr::kErrorCode);
  if (!v) return std::unexpected(v.error());
  if (v->size() < 4) return fail("attribute size is invalid");
  // The low three bits of the third byte are the hundreds digit. Bytes 00 00 04 26 give 4 * 100 +
  // 38 = 438.
  unsigned cls = (*v)[2] & 0x07;
  unsigned number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return fail("invalid STUN error code");
  ErrorCode e;
  e.code = static_cast<std::uint16_t>(cls * 100 + number);
  e.reason.assign(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4);
  return e;
}

Result<SocketAddr> get_xor_address(const Message& m, std::uint16_t type) {
  auto v = require(m, type);
  if (!v) return std::unexpected(v.error());
  std::uint8_t mask[16];
  auto raw = m.raw();
  // An attribute was found, so m came out of decode() and has the full 20-byte header this copy
  // needs.
  std::memcpy(mask, raw.data() + 4, 16);  // cookie and transaction id, in wire order
  return read_address(*v, mask, true);
}

Result<SocketAddr> get_mapped_address(const Message& m) {
  auto v = require(m, attr::kMappedAddress);
  if (!v) return std::unexpected(v.error());
  return read_address(*v, nullptr, false);
}

std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 486:
      return "Allocation Quota Reached";
    case 487:
      return "Role Conflict";
    case 500:
      return "Server Error";
    case 508:
      return "Insufficient Capacity";
  }
  return "";
}

}  // namespace zelko::wire::stun
