/*
 * Holds the data of server messages as plain structs with no behaviour beyond comparison. Bigger
 * records contain smaller ones and refer to users and channels by typed id. The key of each member
 * stands in the tables of schema.hpp, so a new member needs a row there to be read or shown.
 */
#pragma once
// Records the server sends inside its messages. Plain data: reading them is
// done by ServerMsg::from_json (server_msg.hpp) and AuthResponse::from_json.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ids.hpp"

namespace zelko::protocol {

enum class ChannelKind : std::uint8_t { Text, Voice };

struct User {
  UserId id;
  std::string username;
  // Compares member by member, so a member added later takes part by itself.
  friend bool operator==(const User&, const User&) = default;
};

struct Channel {
  ChannelId id;
  std::string name;
  ChannelKind kind = ChannelKind::Text;
  std::int64_t position = 0;
  friend bool operator==(const Channel&, const Channel&) = default;
};

// A STUN or TURN server offered by the chat server. `credential` is a secret:
// its debug form is always redacted.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct VoiceMemberState {
  UserId user;
  bool muted = false;
  bool deafened = false;
  bool unreachable = false;
  friend bool operator==(const VoiceMemberState&, const VoiceMemberState&) = default;
};

struct VoiceRoom {
  ChannelId channel_id;
  std::vector<UserId> members;
  // Kept apart from `members`; nothing here makes the two lists agree in length or order.
  std::vector<VoiceMemberState> states;
  friend bool operator==(const VoiceRoom&, const VoiceRoom&) = default;
};

struct UserActivity {
  UserId user;
  std::string name;
  friend bool operator==(const UserActivity&, const UserActivity&) = default;
};

struct Attachment {
  AttachmentId id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Absent and zero are different values, also when compared.
  std::optional<std::uint32_t> duration_ms;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Message {
  MessageId id;
  ChannelId channel_id;
  UserId author_id;
  std::string author;
  std::string content;
  std::int64_t created_at = 0;
  // An absent value means that the record carries no edit time.
  std::optional<std::int64_t> edited_at;
  std::vector<Attachment> attachments;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Profile {
  UserId user;
  // An absent avatar and an empty string compare as different; `status` below has no absent state.
  std::optional<std::string> avatar;
  std::string status;
  std::optional<std::string> accent;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct LiveStream {
  UserId user;
  ChannelId channel_id;
  std::string title;
  std::vector<UserId> viewers;
  friend bool operator==(const LiveStream&, const LiveStream&) = default;
};

}  // namespace zelko::protocol
