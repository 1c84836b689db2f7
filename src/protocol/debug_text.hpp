#pragma once
// Debug forms of protocol values for log lines, e.g. UserId(42),
// [UserId(1), UserId(2)], VoiceJoin { channel_id: ChannelId(3), resume: false }.
// Passwords, tokens and TURN credentials always show as <redacted>.
//
//   ZLOG_WARN("zelko_call", "no voice engine yet; action dropped",
//             zelko::log::field("action", debug_text(msg)));
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/auth.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/ids.hpp"
#include "protocol/records.hpp"
#include "protocol/server_msg.hpp"

namespace zelko::protocol {

// Quoted string for log lines: "a\"b\n"; controls and characters without a
// visible glyph of their own show as \u{hex}.
void append_debug_string(std::string& out, std::string_view text);

std::string debug_text(UserId id);
std::string debug_text(ChannelId id);
std::string debug_text(MessageId id);
std::string debug_text(const AttachmentId& id);
std::string debug_text(std::span<const UserId> ids);
std::string debug_text(std::span<const ChannelId> ids);
std::string debug_text(std::span<const MessageId> ids);
std::string debug_text(std::span<const AttachmentId> ids);
std::string debug_text(const std::optional<UserId>& id);
std::string debug_text(const std::optional<ChannelId>& id);
std::string debug_text(const std::optional<MessageId>& id);
std::string debug_text(const std::optional<AttachmentId>& id);
std::string debug_text(const ClientMsg& msg);
std::string debug_text(const ServerMsg& msg);
std::string debug_text(const User& v);
std::string debug_text(const Channel& v);
std::string debug_text(const IceServer& v);
std::string debug_text(std::span<const IceServer> v);
std::string debug_text(const VoiceRoom& v);
std::string debug_text(const VoiceMemberState& v);
std::string debug_text(const UserActivity& v);
std::string debug_text(const Attachment& v);
std::string debug_text(const Message& v);
std::string debug_text(const Profile& v);
std::string debug_text(const LiveStream& v);
std::string debug_text(const LoginRequest& v);
std::string debug_text(const RegisterRequest& v);
std::string debug_text(const AuthResponse& v);
std::string debug_text(const ErrorBody& v);

}  // namespace zelko::protocol
