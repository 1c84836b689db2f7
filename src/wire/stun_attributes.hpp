#pragma once
// Readers of the typed STUN attributes. Each reads the first attribute of its
// type; a missing one gives "attribute not found", a malformed one
// "attribute size is invalid" (or a more precise text below).
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"
#include "wire/stun_message.hpp"

namespace zelko::wire::stun {

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string reason;
};

Result<std::string> get_text(const Message& m, std::uint16_t type);
Result<std::string> get_username(const Message& m);
Result<std::string> get_realm(const Message& m);
Result<std::string> get_nonce(const Message& m);
Result<std::string> get_software(const Message& m);
Result<std::uint32_t> get_priority(const Message& m);
// ICE-CONTROLLING / ICE-CONTROLLED: exactly 8 bytes, big-endian.
Result<std::uint64_t> get_tiebreaker(const Message& m, std::uint16_t type);
Result<std::uint32_t> get_lifetime(const Message& m);
Result<std::uint8_t> get_requested_transport(const Message& m);
Result<std::span<const std::uint8_t>> get_data(const Message& m);
Result<std::uint16_t> get_channel_number(const Message& m);
Result<ErrorCode> get_error_code(const Message& m);
// XOR-MAPPED-, XOR-PEER- or XOR-RELAYED-ADDRESS.
Result<SocketAddr> get_xor_address(const Message& m, std::uint16_t type);
// Plain MAPPED-ADDRESS of older servers.
Result<SocketAddr> get_mapped_address(const Message& m);

// The standard reason phrase of an error code ("Role Conflict" for 487), or "".
std::string_view reason_phrase(std::uint16_t code);

}  // namespace zelko::wire::stun
