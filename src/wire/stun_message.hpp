#pragma once
// STUN messages: build one from a type, a transaction id and attributes in order,
// or decode received bytes into class, method, transaction id and attributes.
//
//   auto bytes = stun::MessageBuilder(stun::kBindingRequest, stun::TransactionId::random())
//                    .add_username("remote:local")
//                    .add_priority(prio)
//                    .add_message_integrity(stun::short_term_key(remote_pwd))
//                    .add_fingerprint()
//                    .build();                       // Result<std::vector<uint8_t>>
//   auto msg = stun::Message::decode(datagram);     // Result<stun::Message>; checks the
//                                                   // framing and a FINGERPRINT if present
//   if (msg && msg->check_integrity(key)) { auto user = stun::get_username(*msg); }
//
// Long-term credentials: stun::long_term_key(user, realm, password) gives the key
// (MD5 of "user:realm:password"; the texts are used as given, without SASLprep).
// Attribute readers and writers for the typed attributes are in stun_attributes.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"
#include "wire/transaction_id.hpp"

namespace zelko::wire::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class MessageClass : std::uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3
};

enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

struct MessageType {
  std::uint16_t method = 0;  // 12 bits; a Method or any other value read off the wire
  MessageClass cls = MessageClass::Request;

  constexpr MessageType() = default;
  constexpr MessageType(Method m, MessageClass c) : method(static_cast<std::uint16_t>(m)), cls(c) {}
  constexpr MessageType(std::uint16_t m, MessageClass c) : method(m), cls(c) {}

  std::uint16_t value() const;
  static MessageType from_value(std::uint16_t v);
  bool operator==(const MessageType&) const = default;
};

inline constexpr MessageType kBindingRequest{Method::Binding, MessageClass::Request};
inline constexpr MessageType kBindingSuccess{Method::Binding, MessageClass::SuccessResponse};
inline constexpr MessageType kBindingError{Method::Binding, MessageClass::ErrorResponse};
inline constexpr MessageType kBindingIndication{Method::Binding, MessageClass::Indication};

// "request", "indication", "success response", "error response".
std::string_view class_text(MessageClass c);
// "Binding", "Allocate", ... or "0x" and the number in lower-case hexadecimal.
std::string method_text(std::uint16_t method);

// Attribute types.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Key for MESSAGE-INTEGRITY.
std::vector<std::uint8_t> short_term_key(std::string_view password);
std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password);

// A decoded message. It owns a copy of the bytes; attribute values are views into it.
class Message {
 public:
  struct Attribute {
    std::uint16_t type;
    std::uint32_t offset;  // of the value, from the start; can pass 65535
    std::uint16_t length;  // of the value, without padding
  };

  // Strict: header, cookie, length (exactly the datagram), every attribute within
  // bounds, FINGERPRINT last and correct when present. Attributes after
  // MESSAGE-INTEGRITY other than FINGERPRINT are dropped.
  static Result<Message> decode(std::span<const std::uint8_t> bytes);

  MessageType type() const { return type_; }
  MessageClass message_class() const { return type_.cls; }
  std::uint16_t method() const { return type_.method; }
  const TransactionId& transaction_id() const { return tid_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }
  std::span<const std::uint8_t> raw() const { return bytes_; }

  bool has(std::uint16_t type) const { return find(type).has_value(); }
  // Value of the first attribute of that type.
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t type) const;
  std::span<const std::uint8_t> value(const Attribute& a) const {
    return std::span<const std::uint8_t>(bytes_).subspan(a.offset, a.length);
  }

  // MESSAGE-INTEGRITY against the key; "integrity check failed" when it is wrong
  // or missing.
  Result<void> check_integrity(std::span<const std::uint8_t> key) const;

 private:
  std::vector<std::uint8_t> bytes_;
  MessageType type_;
  TransactionId tid_;
  std::vector<Attribute> attrs_;
  std::optional<std::size_t> integrity_at_;  // offset of the MESSAGE-INTEGRITY header
};

// Appends attributes in the order given. The first failing step is kept and
// reported by build(); later steps are then skipped.
class MessageBuilder {
 public:
  MessageBuilder(MessageType type, const TransactionId& tid);

  MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  MessageBuilder& add_text(std::uint16_t type, std::string_view text);
  MessageBuilder& add_username(std::string_view user);  // at most 512 bytes
  MessageBuilder& add_realm(std::string_view realm);    // at most 763 bytes
  MessageBuilder& add_nonce(std::string_view nonce);    // at most 763 bytes
  MessageBuilder& add_software(std::string_view software);
  MessageBuilder& add_priority(std::uint32_t priority);
  MessageBuilder& add_use_candidate();
  MessageBuilder& add_ice_controlling(std::uint64_t tiebreaker);
  MessageBuilder& add_ice_controlled(std::uint64_t tiebreaker);
  MessageBuilder& add_lifetime(std::uint32_t seconds);
  MessageBuilder& add_requested_transport(std::uint8_t protocol = 17);
  MessageBuilder& add_data(std::span<const std::uint8_t> data);
  MessageBuilder& add_channel_number(std::uint16_t channel);
  MessageBuilder& add_error_code(std::uint16_t code, std::string_view reason);
  // XOR-MAPPED-, XOR-PEER- or XOR-RELAYED-ADDRESS (the type says which).
  MessageBuilder& add_xor_address(std::uint16_t type, const SocketAddr& addr);
  MessageBuilder& add_message_integrity(std::span<const std::uint8_t> key);
  MessageBuilder& add_fingerprint();

  Result<std::vector<std::uint8_t>> build();

 private:
  void set_length(std::size_t body);
  std::vector<std::uint8_t> buf_;
  std::optional<Error> error_;
};

}  // namespace zelko::wire::stun
