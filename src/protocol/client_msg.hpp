#pragma once
// Everything the client says to the chat server over the WebSocket session.
//
//   ClientMsg msg = ClientMsg::VoiceJoin{ChannelId{7}, false};
//   std::string frame = msg.to_json();   // {"t":"voice_join","d":{"channel_id":7}}
//   std::string text = debug_text(msg);  // VoiceJoin { channel_id: ChannelId(7), resume: false }
//   std::visit([](const auto& v) { ... }, msg.value);
//
// Every string must be valid UTF-8 (zelko::is_valid_utf8); the writer does not
// check and cannot fail. Variant order, tags and key order are the wire contract.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/ids.hpp"

namespace zelko::protocol {

// The contents, one struct per variant; ClientMsg::X names them too.
namespace client {

struct MsgSend {
  ChannelId channel_id;
  std::string content;
  std::vector<AttachmentId> attachments;  // key left out when empty
  friend bool operator==(const MsgSend&, const MsgSend&) = default;
};
struct MsgEdit {
  MessageId id;
  std::string content;
  friend bool operator==(const MsgEdit&, const MsgEdit&) = default;
};
struct MsgDelete {
  MessageId id;
  friend bool operator==(const MsgDelete&, const MsgDelete&) = default;
};
struct VoiceJoin {
  ChannelId channel_id;
  bool resume = false;  // written only when true
  friend bool operator==(const VoiceJoin&, const VoiceJoin&) = default;
};
struct VoiceLeave {
  friend bool operator==(const VoiceLeave&, const VoiceLeave&) = default;
};
struct EchoHeard {
  friend bool operator==(const EchoHeard&, const EchoHeard&) = default;
};
struct EchoBlame {
  UserId user;
  friend bool operator==(const EchoBlame&, const EchoBlame&) = default;
};
struct VoiceState {
  bool muted = false;
  bool deafened = false;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};
struct RtcOffer {
  UserId to;
  std::string sdp;
  friend bool operator==(const RtcOffer&, const RtcOffer&) = default;
};
struct RtcAnswer {
  UserId to;
  std::string sdp;
  friend bool operator==(const RtcAnswer&, const RtcAnswer&) = default;
};
struct RtcIce {
  UserId to;
  std::string candidate;  // ice_candidate::to_json text
  friend bool operator==(const RtcIce&, const RtcIce&) = default;
};
struct Activity {
  std::optional<std::string> name;  // written as null when absent
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct StreamStart {
  std::string title;
  friend bool operator==(const StreamStart&, const StreamStart&) = default;
};
struct StreamStop {
  friend bool operator==(const StreamStop&, const StreamStop&) = default;
};
struct StreamWatch {
  UserId streamer;
  friend bool operator==(const StreamWatch&, const StreamWatch&) = default;
};
struct StreamLeave {
  UserId streamer;
  friend bool operator==(const StreamLeave&, const StreamLeave&) = default;
};
struct StreamOffer {
  UserId to;
  std::string sdp;
  friend bool operator==(const StreamOffer&, const StreamOffer&) = default;
};
struct StreamAnswer {
  UserId to;
  std::string sdp;
  friend bool operator==(const StreamAnswer&, const StreamAnswer&) = default;
};
struct StreamIce {
  UserId to;
  UserId streamer;
  std::string candidate;
  friend bool operator==(const StreamIce&, const StreamIce&) = default;
};

}  // namespace client

struct ClientMsg {
  using MsgSend = client::MsgSend;
  using MsgEdit = client::MsgEdit;
  using MsgDelete = client::MsgDelete;
  using VoiceJoin = client::VoiceJoin;
  using VoiceLeave = client::VoiceLeave;
  using EchoHeard = client::EchoHeard;
  using EchoBlame = client::EchoBlame;
  using VoiceState = client::VoiceState;
  using RtcOffer = client::RtcOffer;
  using RtcAnswer = client::RtcAnswer;
  using RtcIce = client::RtcIce;
  using Activity = client::Activity;
  using StreamStart = client::StreamStart;
  using StreamStop = client::StreamStop;
  using StreamWatch = client::StreamWatch;
  using StreamLeave = client::StreamLeave;
  using StreamOffer = client::StreamOffer;
  using StreamAnswer = client::StreamAnswer;
  using StreamIce = client::StreamIce;

  // Index order is the wire order of the variants.
  using Value = std::variant<MsgSend, MsgEdit, MsgDelete, VoiceJoin, VoiceLeave, EchoHeard, EchoBlame,
                             VoiceState, RtcOffer, RtcAnswer, RtcIce, Activity, StreamStart, StreamStop,
                             StreamWatch, StreamLeave, StreamOffer, StreamAnswer, StreamIce>;
  Value value;

  template <class V>
  requires std::constructible_from<Value, V&&> &&
      (!std::same_as<std::remove_cvref_t<V>, ClientMsg>)ClientMsg(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  // Compact JSON text of one WebSocket frame.
  std::string to_json() const;
  // Appends the same text to `out` (the session reuses one buffer).
  void write_json(std::string& out) const;
  // The wire tag, e.g. "voice_join".
  std::string_view tag() const;

  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

}  // namespace zelko::protocol
