#pragma once
// Every message the chat server sends over the WebSocket session.
//
//   zelko::Result<ServerMsg> msg = ServerMsg::from_json(frame_text);
//   if (!msg) { /* msg.error().text(): "missing field `d` at line 1 column 13" */ }
//   if (auto* ready = std::get_if<ServerMsg::Ready>(&msg->value)) { ... }
//
// from_json never throws and never crashes on hostile input: every fault is a
// reading error whose text is the message plus " at line L column C". Frames
// must be UTF-8 text; strings held in a message are valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/records.hpp"
#include "protocol/signal_limits.hpp"

namespace zelko::protocol {

// The contents, one struct per variant; ServerMsg::X names them too.
namespace server {

struct Ready {
  std::uint32_t proto_version = 0;
  User me;
  std::vector<Channel> channels;
  std::vector<User> online;
  std::vector<User> users;
  std::vector<VoiceRoom> voice;
  std::vector<IceServer> ice;
  std::optional<std::vector<UserActivity>> activities;
  std::optional<std::vector<LiveStream>> streams;
  std::vector<std::string> upload_types;
  bool message_edits = false;
  std::optional<std::vector<Profile>> profiles;
  bool voice_resume = false;
  bool debug_audio = false;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct MsgNew {
  Message message;
  friend bool operator==(const MsgNew&, const MsgNew&) = default;
};
struct ProfileUpdated {
  Profile profile;
  friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
};
struct MsgEdited {
  MessageId id;
  ChannelId channel_id;
  std::string content;
  std::int64_t edited_at = 0;
  friend bool operator==(const MsgEdited&, const MsgEdited&) = default;
};
struct MsgDeleted {
  MessageId id;
  ChannelId channel_id;
  friend bool operator==(const MsgDeleted&, const MsgDeleted&) = default;
};
struct Presence {
  User user;
  bool online = false;
  std::optional<ChannelId> voice_channel;
  friend bool operator==(const Presence&, const Presence&) = default;
};
struct VoiceRoster {
  ChannelId channel_id;
  std::vector<UserId> members;
  std::vector<VoiceMemberState> states;
  std::vector<UserId> suspended;
  friend bool operator==(const VoiceRoster&, const VoiceRoster&) = default;
};
struct VoiceState {
  UserId user;
  bool muted = false;
  bool deafened = false;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};
struct RtcOffer {
  UserId from;
  std::string sdp;
  friend bool operator==(const RtcOffer&, const RtcOffer&) = default;
};
struct RtcAnswer {
  UserId from;
  std::string sdp;
  friend bool operator==(const RtcAnswer&, const RtcAnswer&) = default;
};
struct RtcIce {
  UserId from;
  std::string candidate;  // read later with ice_candidate::from_json
  friend bool operator==(const RtcIce&, const RtcIce&) = default;
};
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct ChannelCreated {
  Channel channel;
  friend bool operator==(const ChannelCreated&, const ChannelCreated&) = default;
};
struct ChannelRenamed {
  ChannelId id;
  std::string name;
  friend bool operator==(const ChannelRenamed&, const ChannelRenamed&) = default;
};
struct Activity {
  UserId user;
  std::optional<std::string> name;
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct StreamState {
  UserId user;
  std::optional<ChannelId> channel_id;
  bool live = false;
  std::optional<std::string> title;
  friend bool operator==(const StreamState&, const StreamState&) = default;
};
struct DebugAudioRequest {
  UserId by;
  friend bool operator==(const DebugAudioRequest&, const DebugAudioRequest&) = default;
};
struct EchoBlamed {
  UserId by;
  friend bool operator==(const EchoBlamed&, const EchoBlamed&) = default;
};
struct StreamViewers {
  UserId streamer;
  std::vector<UserId> viewers;
  friend bool operator==(const StreamViewers&, const StreamViewers&) = default;
};
struct StreamWatch {
  UserId viewer;
  friend bool operator==(const StreamWatch&, const StreamWatch&) = default;
};
struct StreamLeave {
  UserId viewer;
  friend bool operator==(const StreamLeave&, const StreamLeave&) = default;
};
struct StreamOffer {
  UserId from;
  std::string sdp;
  friend bool operator==(const StreamOffer&, const StreamOffer&) = default;
};
struct StreamAnswer {
  UserId from;
  std::string sdp;
  friend bool operator==(const StreamAnswer&, const StreamAnswer&) = default;
};
struct StreamIce {
  UserId from;
  UserId streamer;
  std::string candidate;
  friend bool operator==(const StreamIce&, const StreamIce&) = default;
};

}  // namespace server

struct ServerMsg {
  using Ready = server::Ready;
  using MsgNew = server::MsgNew;
  using ProfileUpdated = server::ProfileUpdated;
  using MsgEdited = server::MsgEdited;
  using MsgDeleted = server::MsgDeleted;
  using Presence = server::Presence;
  using VoiceRoster = server::VoiceRoster;
  using VoiceState = server::VoiceState;
  using RtcOffer = server::RtcOffer;
  using RtcAnswer = server::RtcAnswer;
  using RtcIce = server::RtcIce;
  using Error = server::Error;
  using ChannelCreated = server::ChannelCreated;
  using ChannelRenamed = server::ChannelRenamed;
  using Activity = server::Activity;
  using StreamState = server::StreamState;
  using DebugAudioRequest = server::DebugAudioRequest;
  using EchoBlamed = server::EchoBlamed;
  using StreamViewers = server::StreamViewers;
  using StreamWatch = server::StreamWatch;
  using StreamLeave = server::StreamLeave;
  using StreamOffer = server::StreamOffer;
  using StreamAnswer = server::StreamAnswer;
  using StreamIce = server::StreamIce;

  // Index order is the wire order of the 24 kinds.
  using Value = std::variant<Ready, MsgNew, ProfileUpdated, MsgEdited, MsgDeleted, Presence, VoiceRoster,
                             VoiceState, RtcOffer, RtcAnswer, RtcIce, Error, ChannelCreated, ChannelRenamed,
                             Activity, StreamState, DebugAudioRequest, EchoBlamed, StreamViewers, StreamWatch,
                             StreamLeave, StreamOffer, StreamAnswer, StreamIce>;
  Value value;

  // Reads one WebSocket text frame.
  static Result<ServerMsg> from_json(std::string_view text);
  // As from_json, but a session description or candidate text over its limit
  // is not kept: the message is read whole with that text left empty, and the
  // overrun says how long it was.
  struct Limited;
  static Result<Limited> from_json(std::string_view text, const SignalLimits& limits);
  // The user a signalling message comes from ("from"), or none.
  std::optional<UserId> sender() const;
  // The wire tag, e.g. "ready".
  std::string_view tag() const;

  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

struct ServerMsg::Limited {
  ServerMsg msg;
  std::optional<Overrun> overrun;
};

}  // namespace zelko::protocol
