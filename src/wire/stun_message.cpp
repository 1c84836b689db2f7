/*
 * Converts between STUN messages and their bytes. MessageBuilder grows one buffer and keeps the
 * header length current after each attribute, so integrity and fingerprint are computed over what
 * precedes them and have to be added in that order, at the end. Message::decode() copies the
 * datagram, checks its framing and records where each kept value lies; find() and
 * check_integrity() then work on that copy. Decoding does not verify MESSAGE-INTEGRITY, since that
 * needs a key: the caller does it separately.
 */
#include "wire/stun_message.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

#include "base/byte_io.hpp"
#include "wire/crypto.hpp"

namespace zelko::wire::stun {
namespace {

// Builder and decoder both XOR the CRC-32 with this value, so they have to agree on it.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20;

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8 and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// HMAC over the message up to `at`, with the header length covering the
// MESSAGE-INTEGRITY attribute that starts there.
crypto::Sha1Digest integrity_over(std::span<const std::uint8_t> bytes, std::size_t at,
                                  std::span<const std::uint8_t> key) {
  // Works on a copy because the length has to be patched: a builder has not counted the attribute
  // yet, and a received header may also count a later FINGERPRINT. For an attribute at offset 40
  // the length becomes 40 + 4 + 20 - 20 = 44.
  std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  be::store16(head.data() + 2, static_cast<std::uint16_t>(at + 4 + kIntegritySize - kHeaderSize));
  return crypto::hmac_sha1(key, head);
}

}  // namespace

// The two class bits sit between the method bits, at bits 4 and 8, so the method is split in three
// and spread around them. Binding (0x001) with ErrorResponse (binary 11) gives 0x001 | 0x010 |
// 0x100 = 0x0111.
std::uint16_t MessageType::value() const {
  auto m = static_cast<std::uint16_t>(method & 0x0FFF);
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// Reverses value(): 0x0111 gives method 0x001 and class 3. Two class bits cover exactly the four
// enumerators, so the cast cannot leave the enum. The top two bits of v are dropped.
MessageType MessageType::from_value(std::uint16_t v) {
  auto m = static_cast<std::uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80));
  auto c = static_cast<std::uint8_t>(((v >> 4) & 1) | ((v >> 7) & 2));
  return MessageType(m, static_cast<MessageClass>(c));
}

std::string_view class_text(MessageClass c) {
  switch (c) {
    case MessageClass::Request:
      return "request";
    case MessageClass::Indication:
      return "indication";
    case MessageClass::SuccessResponse:
      return "success response";
    case MessageClass::ErrorResponse:
      return "error response";
  }
  return "request";
}

std::string method_text(std::uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::Binding:
      return "Binding";
    case Method::Allocate:
      return "Allocate";
    case Method::Refresh:
      return "Refresh";
    case Method::Send:
      return "Send";
    case Method::Data:
      return "Data";
    case Method::CreatePermission:
      return "CreatePermission";
    case Method::ChannelBind:
      return "ChannelBind";
  }
  // Methods read off the wire can be outside the enum; 0x00A comes out as "0xa".
  return fmt::format("0x{:x}", method);
}

std::vector<std::uint8_t> short_term_key(std::string_view password) {
  auto b = crypto::bytes_of(password);
  return {b.begin(), b.end()};
}

std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  // The colons are part of the hashed text, so a change to the separators or the order gives a
  // different key from the peer's.
  joined.append(username).append(":").append(realm).append(":").append(password);
  auto d = crypto::md5(crypto::bytes_of(joined));
  return {d.begin(), d.end()};
}

Result<Message> Message::decode(std::span<const std::uint8_t> bytes) {
  // Comes first because the checks below read fixed header offsets.
  if (bytes.size() < kHeaderSize) return fail("STUN message too short");
  if ((bytes[0] & 0xC0) != 0) return fail("not a STUN message: leading bits set");
  if (read_u32(bytes.data() + 4) != kMagicCookie) return fail("not a STUN message: bad magic cookie");
  std::size_t length = read_u16(bytes.data() + 2);
  if (length % 4 != 0) return fail("STUN message length is not a multiple of 4");
  // The length field leaves out the header, so a length of 8 needs a datagram of exactly 28 bytes.
  // Trailing bytes are refused too.
  if (kHeaderSize + length != bytes.size()) return fail("STUN message length does not match the datagram");

  Message m;
  m.bytes_.assign(bytes.begin(), bytes.end());
  m.type_ = MessageType::from_value(read_u16(bytes.data()));
  std::memcpy(m.tid_.bytes.data(), bytes.data() + 8, 12);

  const std::uint8_t* p = m.bytes_.data();
  std::size_t pos = kHeaderSize;
  const std::size_t end = m.bytes_.size();
  while (pos < end) {
    if (end - pos < 4) return fail("STUN attribute header truncated");
    std::uint16_t type = read_u16(p + pos);
    std::size_t len = read_u16(p + pos + 2);
    std::size_t value_at = pos + 4;
    // The 4 header bytes were just checked, so end - value_at cannot wrap. Padding has to be
    // present as well: a 5-byte value needs 8 bytes here.
    if (padded(len) > end - value_at) return fail("STUN attribute value truncated");
    std::size_t next = value_at + padded(len);

    // Tested ahead of the integrity branch so that a FINGERPRINT is still checked and recorded
    // after MESSAGE-INTEGRITY.
    if (type == attr::kFingerprint) {
      if (len != 4) return fail("attribute size is invalid");
      if (next != end) return fail("FINGERPRINT is not the last attribute");
      // The CRC covers the header and everything before this attribute, but not the attribute
      // itself.
      std::vector<std::uint8_t> head(m.bytes_.begin(), m.bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
      be::store16(head.data() + 2, static_cast<std::uint16_t>(end - kHeaderSize));
      if ((crypto::crc32(head) ^ kFingerprintXor) != read_u32(p + value_at))
        return fail("fingerprint check failed");
      m.attrs_.push_back({type, static_cast<std::uint32_t>(value_at), static_cast<std::uint16_t>(len)});
    } else if (!m.integrity_at_) {
      if (type == attr::kMessageIntegrity) {
        if (len != kIntegritySize) return fail("attribute size is invalid");
        // Setting this closes the branch for later attributes: the HMAC does not cover them, so
        // they are not recorded and find() cannot return them. MESSAGE-INTEGRITY itself is still
        // recorded below.
        m.integrity_at_ = pos;
      }
      m.attrs_.push_back({type, static_cast<std::uint32_t>(value_at), static_cast<std::uint16_t>(len)});
    }
    // Anything else after MESSAGE-INTEGRITY is ignored, but it still had to fit.
    pos = next;
  }
  return m;
}

// An empty value is still a find, which lets has() detect a flag such as USE-CANDIDATE that
// carries no bytes.
std::optional<std::span<const std::uint8_t>> Message::find(std::uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return value(a);
  return std::nullopt;
}

Result<void> Message::check_integrity(std::span<const std::uint8_t> key) const {
  if (!integrity_at_) return fail("integrity check failed");
  auto expected = integrity_over(bytes_, *integrity_at_, key);
  // CRYPTO_memcmp takes the same time wherever the digests differ, unlike memcmp. The 4 skips the
  // attribute header; decode() has already made sure that 20 value bytes follow.
  if (CRYPTO_memcmp(expected.data(), bytes_.data() + *integrity_at_ + 4, kIntegritySize) != 0)
    return fail("integrity check failed");
  return {};
}

MessageBuilder::MessageBuilder(MessageType type, const TransactionId& tid) {
  // The new bytes are zero, so the length field is right for a message without attributes.
  buf_.resize(kHeaderSize);
  be::store16(buf_.data(), type.value());
  be::store32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, tid.bytes.data(), 12);
}

void MessageBuilder::set_length(std::size_t body) {
  be::store16(buf_.data() + 2, static_cast<std::uint16_t>(body));
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (error_) return *this;
  // Both the value length and the body length are 16-bit fields. The size is tested first, so
  // padded() only sees values it can round without wrapping.
  if (value.size() > 0xFFFF || buf_.size() - kHeaderSize + 4 + padded(value.size()) > 0xFFFF) {
    error_ = Error("STUN message too long");
    return *this;
  }
  std::size_t at = buf_.size();
  // Growing the buffer may move it, so value must not point into buf_. The zero fill supplies the
  // padding.
  buf_.resize(at + 4 + padded(value.size()), 0);
  be::store16(buf_.data() + at, type);
  // The attribute states its unpadded size while the header counts the padding: a 5-byte value
  // writes 5 here but adds 12 to the body.
  be::store16(buf_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(buf_.data() + at + 4, value.data(), value.size());
  set_length(buf_.size() - kHeaderSize);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t type, std::string_view text) {
  return add(type, crypto::bytes_of(text));
}

MessageBuilder& MessageBuilder::add_username(std::string_view user) {
  // An earlier error is left in place. Once error_ is set, the add_text() below appends nothing.
  if (!error_ && user.size() > 512) error_ = Error("USERNAME too long");
  return add_text(attr::kUsername, user);
}
MessageBuilder& MessageBuilder::add_realm(std::string_view realm) {
  if (!error_ && realm.size() > 763) error_ = Error("REALM too long");
  return add_text(attr::kRealm, realm);
}
MessageBuilder& MessageBuilder::add_nonce(std::string_view nonce) {
  if (!error_ && nonce.size() > 763) error_ = Error("NONCE too long");
  return add_text(attr::kNonce, nonce);
}
MessageBuilder& MessageBuilder::add_software(std::string_view software) {
  if (!error_ && software.size() > 763) error_ = Error("SOFTWARE too long");
  return add_text(attr::kSoftware, software);
}

MessageBuilder& MessageBuilder::add_priority(std::uint32_t priority) {
  std::uint8_t v[4];
  be::store32(v, priority);
  return add(attr::kPriority, v);
}

MessageBuilder& MessageBuilder::add_use_candidate() { return add(attr::kUseCandidate, {}); }

MessageBuilder& MessageBuilder::add_ice_controlling(std::uint64_t tiebreaker) {
  std::uint8_t v[8];
  // The upper half goes first, so the 8 bytes are big-endian as get_tiebreaker() reads them.
  be::store32(v, static_cast<std::uint32_t>(tiebreaker >> 32));
  be::store32(v + 4, static_cast<std::uint32_t>(tiebreaker));
  return add(attr::kIceControlling, v);
}

MessageBuilder& MessageBuilder::add_ice_controlled(std::uint64_t tiebreaker) {
  std::uint8_t v[8];
  be::store32(v, static_cast<std::uint32_t>(tiebreaker >> 32));
  be::store32(v + 4, static_cast<std::uint32_t>(tiebreaker));
  return add(attr::kIceControlled, v);
}

MessageBuilder& MessageBuilder::add_lifetime(std::uint32_t seconds) {
  std::uint8_t v[4];
  be::store32(v, seconds);
  return add(attr::kLifetime, v);
}

MessageBuilder& MessageBuilder::add_requested_transport(std::uint8_t protocol) {
  const std::uint8_t v[4] = {protocol, 0, 0, 0};
  return add(attr::kRequestedTransport, v);
}

MessageBuilder& MessageBuilder::add_data(std::span<const std::uint8_t> data) {
  return add(attr::kData, data);
}

MessageBuilder& MessageBuilder::add_channel_number(std::uint16_t channel) {
  std::uint8_t v[4] = {};
  be::store16(v, channel);
  return add(attr::kChannelNumber, v);
}

MessageBuilder& MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
  if (error_) return *this;
  if (code < 300 || code > 699) {
    error_ = Error(fmt::format("invalid STUN error code {}", code));
    return *this;
  }
  if (reason.size() > 763) {
    error_ = Error("ERROR-CODE reason too long");
    return *this;
  }
  std::vector<std::uint8_t> v(4 + reason.size());
  // Hundreds and remainder are stored apart: 438 becomes 4 and 38. The range check above keeps the
  // first within 3 to 6, as get_error_code() demands.
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return add(attr::kErrorCode, v);
}

MessageBuilder& MessageBuilder::add_xor_address(std::uint16_t type, const SocketAddr& addr) {
  std::uint8_t v[20] = {};
  v[1] = addr.ip.is_v4() ? 0x01 : 0x02;
  be::store16(v + 2, static_cast<std::uint16_t>(addr.port ^ (kMagicCookie >> 16)));
  std::uint8_t mask[16];
  be::store32(mask, kMagicCookie);
  // The transaction id is taken from the header, where the constructor put it. The mask is
  // therefore the same 16 bytes that get_xor_address() copies from the received message.
  std::memcpy(mask + 4, buf_.data() + 8, 12);
  std::size_t n = addr.ip.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) v[4 + i] = addr.ip.bytes()[i] ^ mask[i];
  return add(type, std::span<const std::uint8_t>(v, 4 + n));
}

MessageBuilder& MessageBuilder::add_message_integrity(std::span<const std::uint8_t> key) {
  if (error_) return *this;
  // Covers what has been added so far. Attributes added later, other than FINGERPRINT, would be
  // dropped by decode().
  auto mac = integrity_over(buf_, buf_.size(), key);
  return add(attr::kMessageIntegrity, mac);
}

MessageBuilder& MessageBuilder::add_fingerprint() {
  if (error_) return *this;
  // Checked here as well as in add(), because set_length() below would already cut an overlong
  // length to 16 bits.
  if (buf_.size() - kHeaderSize + 8 > 0xFFFF) {
    error_ = Error("STUN message too long");
    return *this;
  }
  // The CRC covers the header, so the length must count these 8 bytes (4 of header, 4 of value)
  // before it is computed; otherwise decode() would refuse the message. Nothing may be added
  // afterwards.
  set_length(buf_.size() - kHeaderSize + 8);
  std::uint8_t v[4];
  be::store32(v, crypto::crc32(buf_) ^ kFingerprintXor);
  return add(attr::kFingerprint, v);
}

Result<std::vector<std::uint8_t>> MessageBuilder::build() {
  if (error_) return std::unexpected(*error_);
  // Returns a copy, so the builder keeps its bytes and can be built again.
  return buf_;
}

}  // namespace zelko::wire::stun
