#pragma once
// What the m=application section of a session description says about SCTP:
// its protocol and format, the SCTP port and the largest message a side takes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelko::stack::sctp_sdp {

inline constexpr std::string_view kMediaType = "application";
inline constexpr std::string_view kProtocol = "UDP/DTLS/SCTP";
inline constexpr std::string_view kFormat = "webrtc-datachannel";
// The protocol and format of the m= line as one text.
inline constexpr std::string_view kProtocolAndFormat = "UDP/DTLS/SCTP webrtc-datachannel";

// The older form some peers still offer: "DTLS/SCTP <port>" and
// a=sctpmap:<port> webrtc-datachannel <streams>.
inline constexpr std::string_view kLegacyProtocol = "DTLS/SCTP";
inline constexpr std::string_view kLegacyMapAttribute = "sctpmap";

inline constexpr std::string_view kPortAttribute = "sctp-port";
inline constexpr std::string_view kMaxMessageSizeAttribute = "max-message-size";

inline constexpr std::uint16_t kDefaultPort = 5000;
// What a peer takes when its description names no maximum.
inline constexpr std::uint32_t kDefaultRemoteMaxMessageSize = 65536;
// What we offer to take.
inline constexpr std::uint32_t kLocalMaxMessageSize = 262144;

// Values of the attributes, without the attribute name.
Result<std::uint16_t> parse_port(std::string_view value);
std::string format_port(std::uint16_t port);

// 0 means the side takes messages of any size.
Result<std::uint32_t> parse_max_message_size(std::string_view value);
std::string format_max_message_size(std::uint32_t size);

}  // namespace zelko::stack::sctp_sdp
