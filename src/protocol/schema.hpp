/*
 * Describes records as compile-time tables: a tuple of rows per type, where a row joins a pointer
 * to member with its JSON key and its rules. Generic code picks the table by type through Schema
 * and walks the tuple, so it needs no code per record. required, optional and defaulted start a
 * row, and chained calls such as redacted() return a changed copy. Nested records are reached
 * through their own tables. The tables hold no state and do no reading themselves; the rules take
 * effect in the code that walks them.
 */
#pragma once
// Field tables of every record and message content: keys in declaration
// order, which keys are required, optional or defaulted, the expecting texts
// and the debug names. Reading (codec.hpp), writing and debug texts are all
// driven by these tables, so a key is spelt in one place only.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/auth.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/records.hpp"
#include "protocol/server_msg.hpp"

namespace zelko::protocol::schema {

// What a missing key means to the reader. It is chosen apart from the member's C++ type, so the
// two have to be matched by hand.
enum class Need : std::uint8_t { Required, Optional, Defaulted };
// When the writer leaves a member out.
enum class Omit : std::uint8_t { Never, IfEmpty, IfFalse, IfNone };

// One row of a table. It stays an aggregate, so that the helpers below can fill the first three
// members and leave the flags at their defaults.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  // A pointer to member rather than a value: one constant row serves reading and writing of any R,
  // as record.*member.
  T R::*member;
  std::string_view key;
  Need need;
  bool secret = false;  // shown as <redacted> in debug texts
  // A session description: its ICE password is redacted in debug texts. A
  // description or candidate is kept only within the reader's limit (SignalLimits).
  bool sdp = false;
  bool candidate = false;
  // With Never, the key is written even for an empty optional or list.
  Omit omit = Omit::Never;

  // Returns a changed copy, as the other modifiers do, so calls can be chained on a temporary
  // while a constexpr table is built. The mark concerns debug texts; the written JSON still needs
  // the real value.
  constexpr Field redacted() const {
    Field f = *this;
    f.secret = true;
    return f;
  }
  // For SDP texts. Unlike redacted(), it does not hide the whole text in debug output.
  constexpr Field session_description() const {
    Field f = *this;
    f.sdp = true;
    return f;
  }
  // Puts the text under the reader's limit, so it matters for messages that are read.
  constexpr Field candidate_text() const {
    Field f = *this;
    f.candidate = true;
    return f;
  }
  // Concerns writing alone; whether the reader accepts a missing key is decided by `need`.
  constexpr Field omitted(Omit rule) const {
    Field f = *this;
    f.omit = rule;
    return f;
  }
};

// R and T are deduced from the pointer: required(&User::id, "id") gives Field<User, UserId>. The
// key is held as a view, so it must outlive the table, as a string literal does.
template <class R, class T>
constexpr Field<R, T> required(T R::*member, std::string_view key) {
  return {member, key, Need::Required};
}
// Inside this namespace the bare name optional means this function, so the type has to be written
// std::optional. The compiler does not check that T is one.
template <class R, class T>
constexpr Field<R, T> optional(T R::*member, std::string_view key) {
  return {member, key, Need::Optional};
}
// For members whose plain type has no absent state, such as the lists and flags below: `states` of
// a VoiceRoom may be missing and is then empty.
template <class R, class T>
constexpr Field<R, T> defaulted(T R::*member, std::string_view key) {
  return {member, key, Need::Defaulted};
}

// Base of the tables. A table overrides a value by declaring the same name, which hides this one.
// There is no default for `expecting`, so generic code that asks for it does not compile for a
// table without one.
struct Defaults {
  static constexpr std::string_view array_text{};  // empty: no array form
  static constexpr bool array_needs_all = false;   // every element required in the array form
};

// Declared but not defined: using a type without a table is a compile error rather than an empty
// record.
template <class R>
struct Schema;

// False, not an error, for a type without a table, so generic code can branch on it. A type's
// table must be visible before the concept is first asked about that type, since the answer may
// not change later in the program.
template <class R>
concept HasSchema = requires {
  Schema<R>::fields;
};

// ---- directory records

template <>
struct Schema<User> : Defaults {
  // The count in array_text is written by hand here and in the tables below. It has to follow the
  // number of rows when one is added or removed.
  static constexpr std::string_view name = "User", expecting = "struct User",
                                    array_text = "struct User with 2 elements";
  // The row order is the key order, so it is part of the format and not a matter of taste.
  static constexpr auto fields = std::tuple(required(&User::id, "id"), required(&User::username, "username"));
};

// `kind` and `position` are required although the record gives them initial values: those serve a
// Channel built in code, not a missing key.
template <>
struct Schema<Channel> : Defaults {
  static constexpr std::string_view name = "Channel", expecting = "struct Channel",
                                    array_text = "struct Channel with 4 elements";
  static constexpr auto fields =
      std::tuple(required(&Channel::id, "id"), required(&Channel::name, "name"),
                 required(&Channel::kind, "kind"), required(&Channel::position, "position"));
};

template <>
struct Schema<IceServer> : Defaults {
  static constexpr std::string_view name = "IceServer", expecting = "struct IceServer",
                                    array_text = "struct IceServer with 3 elements";
  // A server without sign-in data is valid, so just `urls` has to be there. The credential is
  // hidden in debug texts.
  static constexpr auto fields =
      std::tuple(required(&IceServer::urls, "urls"), optional(&IceServer::username, "username"),
                 optional(&IceServer::credential, "credential").redacted());
};

template <>
struct Schema<VoiceRoom> : Defaults {
  static constexpr std::string_view name = "VoiceRoom", expecting = "struct VoiceRoom",
                                    array_text = "struct VoiceRoom with 3 elements";
  // A room without `states` is accepted, but one without `members` is not.
  static constexpr auto fields =
      std::tuple(required(&VoiceRoom::channel_id, "channel_id"), required(&VoiceRoom::members, "members"),
                 defaulted(&VoiceRoom::states, "states"));
};

template <>
struct Schema<VoiceMemberState> : Defaults {
  static constexpr std::string_view name = "VoiceMemberState", expecting = "struct VoiceMemberState",
                                    array_text = "struct VoiceMemberState with 4 elements";
  // `unreachable` is the one flag that may be missing; the record starts it as false.
  static constexpr auto fields =
      std::tuple(required(&VoiceMemberState::user, "user"), required(&VoiceMemberState::muted, "muted"),
                 required(&VoiceMemberState::deafened, "deafened"),
                 defaulted(&VoiceMemberState::unreachable, "unreachable"));
};

template <>
struct Schema<UserActivity> : Defaults {
  static constexpr std::string_view name = "UserActivity", expecting = "struct UserActivity",
                                    array_text = "struct UserActivity with 2 elements";
  static constexpr auto fields =
      std::tuple(required(&UserActivity::user, "user"), required(&UserActivity::name, "name"));
};

// ---- chat and stream records

template <>
struct Schema<Attachment> : Defaults {
  static constexpr std::string_view name = "Attachment", expecting = "struct Attachment",
                                    array_text = "struct Attachment with 7 elements";
  // `duration_ms` may be missing, which stays distinct from a duration of 0. The other six keys
  // have to be present.
  static constexpr auto fields =
      std::tuple(required(&Attachment::id, "id"), required(&Attachment::name, "name"),
                 required(&Attachment::mime, "mime"), required(&Attachment::size, "size"),
                 required(&Attachment::width, "width"), required(&Attachment::height, "height"),
                 optional(&Attachment::duration_ms, "duration_ms"));
};

template <>
struct Schema<Message> : Defaults {
  static constexpr std::string_view name = "Message", expecting = "struct Message",
                                    array_text = "struct Message with 8 elements";
  // `edited_at` can be absent and stays distinguishable from a time of 0, while missing
  // `attachments` give an empty list. The list's elements follow the Attachment table above.
  static constexpr auto fields =
      std::tuple(required(&Message::id, "id"), required(&Message::channel_id, "channel_id"),
                 required(&Message::author_id, "author_id"), required(&Message::author, "author"),
                 required(&Message::content, "content"), required(&Message::created_at, "created_at"),
                 optional(&Message::edited_at, "edited_at"), defaulted(&Message::attachments, "attachments"));
};

template <>
struct Schema<Profile> : Defaults {
  static constexpr std::string_view name = "Profile", expecting = "struct Profile",
                                    array_text = "struct Profile with 4 elements";
  // The avatar and accent keep "not given" apart from an empty string. `status` is a plain string,
  // so a missing key and an empty status look the same afterwards.
  static constexpr auto fields =
      std::tuple(required(&Profile::user, "user"), optional(&Profile::avatar, "avatar"),
                 defaulted(&Profile::status, "status"), optional(&Profile::accent, "accent"));
};

template <>
struct Schema<LiveStream> : Defaults {
  static constexpr std::string_view name = "LiveStream", expecting = "struct LiveStream",
                                    array_text = "struct LiveStream with 4 elements";
  // A stream without the `viewers` key is read as one with no viewers.
  static constexpr auto fields =
      std::tuple(required(&LiveStream::user, "user"), required(&LiveStream::channel_id, "channel_id"),
                 required(&LiveStream::title, "title"), defaulted(&LiveStream::viewers, "viewers"));
};

// ---- sign-in bodies

template <>
struct Schema<LoginRequest> : Defaults {
  // No expecting or array text: this table serves writing and debug texts, and reading through it
  // would need an expecting text first.
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple(required(&LoginRequest::username, "username"),
                                            required(&LoginRequest::password, "password").redacted());
};

template <>
struct Schema<RegisterRequest> : Defaults {
  static constexpr std::string_view name = "RegisterRequest";
  // The password is marked so that printing the request does not reveal it; it is still written
  // into the request body.
  static constexpr auto fields = std::tuple(required(&RegisterRequest::invite_code, "invite_code"),
                                            required(&RegisterRequest::username, "username"),
                                            required(&RegisterRequest::password, "password").redacted());
};

template <>
struct Schema<AuthResponse> : Defaults {
  static constexpr std::string_view name = "AuthResponse", expecting = "struct AuthResponse",
                                    array_text = "struct AuthResponse with 2 elements";
  // The token gives access to the account, so debug texts hide it. `user` is read through the User
  // table.
  static constexpr auto fields =
      std::tuple(required(&AuthResponse::token, "token").redacted(), required(&AuthResponse::user, "user"));
};

template <>
struct Schema<ErrorBody> : Defaults {
  static constexpr std::string_view name = "ErrorBody", expecting = "struct ErrorBody",
                                    array_text = "struct ErrorBody with 2 elements";
  // Both keys are required, so an error reply with just one of them does not match this shape.
  static constexpr auto fields =
      std::tuple(required(&ErrorBody::error, "error"), required(&ErrorBody::message, "message"));
};

// ---- ICE candidate text

// The shape of the WebRTC stack's RTCIceCandidateInit, which this library does not see.
template <class C>
concept IceCandidateRecord = std::same_as<decltype(C::candidate), std::string> &&
    std::same_as<decltype(C::sdp_mid), std::optional<std::string>> &&
    std::same_as<decltype(C::sdp_mline_index), std::optional<std::uint16_t>> &&
    std::same_as<decltype(C::username_fragment), std::optional<std::string>> &&
    std::same_as<decltype(C::url), std::optional<std::string>>;

// A constrained specialisation: it applies to any type that meets the concept, with no need to
// name the type here. The member types must match exactly; an index of std::uint32_t, for
// instance, would leave the type without a table.
template <IceCandidateRecord C>
struct Schema<C> : Defaults {
  // These texts are fixed and do not follow the actual name of C.
  static constexpr std::string_view name = "RTCIceCandidateInit", expecting = "struct RTCIceCandidateInit",
                                    array_text = "struct RTCIceCandidateInit with 5 elements";
  // Hides the false of Defaults. Although four of the five rows are optional, an array of fewer
  // than five elements is refused; optional keys may be missing in the object form alone.
  static constexpr bool array_needs_all = true;
  // The keys are in camel case, unlike the members. `url` alone is left out when it has no value;
  // the other three optional keys are written even when empty, so dropping or adding an omit rule
  // changes the text sent to the peer.
  static constexpr auto fields = std::tuple(
      required(&C::candidate, "candidate"), optional(&C::sdp_mid, "sdpMid"),
      optional(&C::sdp_mline_index, "sdpMLineIndex"), optional(&C::username_fragment, "usernameFragment"),
      optional(&C::url, "url").omitted(Omit::IfNone));
};

// ---- server message contents (struct variants: no array form)

#define ZELKO_SERVER_VARIANT(V, ...)                                                          \
  template <>                                                                                 \
  struct Schema<ServerMsg::V> : Defaults {                                                    \
    using M = ServerMsg::V;                                                                   \
    static constexpr std::string_view name = #V, expecting = "struct variant ServerMsg::" #V; \
    static constexpr auto fields = std::tuple(__VA_ARGS__);                                   \
  };

// The alias M in each table lets a row name its member without repeating the message type, and the
// type's name is also its debug name. In Ready, a defaulted key such as `users` becomes an
// ordinary empty value when missing, while an optional one such as `activities` stays visibly
// absent, so the receiver can tell "not sent" from "none". SDP and candidate rows carry their
// marks here because these messages are read; a new row of that sort without its mark would escape
// the reader's limit.
ZELKO_SERVER_VARIANT(Ready, required(&M::proto_version, "proto_version"), required(&M::me, "me"),
                     required(&M::channels, "channels"), required(&M::online, "online"),
                     defaulted(&M::users, "users"), defaulted(&M::voice, "voice"), defaulted(&M::ice, "ice"),
                     optional(&M::activities, "activities"), optional(&M::streams, "streams"),
                     defaulted(&M::upload_types, "upload_types"),
                     defaulted(&M::message_edits, "message_edits"), optional(&M::profiles, "profiles"),
                     defaulted(&M::voice_resume, "voice_resume"), defaulted(&M::debug_audio, "debug_audio"))
ZELKO_SERVER_VARIANT(MsgEdited, required(&M::id, "id"), required(&M::channel_id, "channel_id"),
                     required(&M::content, "content"), required(&M::edited_at, "edited_at"))
ZELKO_SERVER_VARIANT(MsgDeleted, required(&M::id, "id"), required(&M::channel_id, "channel_id"))
ZELKO_SERVER_VARIANT(Presence, required(&M::user, "user"), required(&M::online, "online"),
                     optional(&M::voice_channel, "voice_channel"))
ZELKO_SERVER_VARIANT(VoiceRoster, required(&M::channel_id, "channel_id"), required(&M::members, "members"),
                     defaulted(&M::states, "states"), defaulted(&M::suspended, "suspended"))
ZELKO_SERVER_VARIANT(VoiceState, required(&M::user, "user"), required(&M::muted, "muted"),
                     required(&M::deafened, "deafened"))
ZELKO_SERVER_VARIANT(RtcOffer, required(&M::from, "from"), required(&M::sdp, "sdp").session_description())
ZELKO_SERVER_VARIANT(RtcAnswer, required(&M::from, "from"), required(&M::sdp, "sdp").session_description())
ZELKO_SERVER_VARIANT(RtcIce, required(&M::from, "from"),
                     required(&M::candidate, "candidate").candidate_text())
ZELKO_SERVER_VARIANT(Error, required(&M::code, "code"), required(&M::message, "message"))
ZELKO_SERVER_VARIANT(ChannelCreated, required(&M::channel, "channel"))
ZELKO_SERVER_VARIANT(ChannelRenamed, required(&M::id, "id"), required(&M::name, "name"))
ZELKO_SERVER_VARIANT(Activity, required(&M::user, "user"), optional(&M::name, "name"))
ZELKO_SERVER_VARIANT(StreamState, required(&M::user, "user"), optional(&M::channel_id, "channel_id"),
                     required(&M::live, "live"), optional(&M::title, "title"))
ZELKO_SERVER_VARIANT(DebugAudioRequest, required(&M::by, "by"))
ZELKO_SERVER_VARIANT(EchoBlamed, required(&M::by, "by"))
ZELKO_SERVER_VARIANT(StreamViewers, required(&M::streamer, "streamer"), required(&M::viewers, "viewers"))
ZELKO_SERVER_VARIANT(StreamWatch, required(&M::viewer, "viewer"))
ZELKO_SERVER_VARIANT(StreamLeave, required(&M::viewer, "viewer"))
ZELKO_SERVER_VARIANT(StreamOffer, required(&M::from, "from"), required(&M::sdp, "sdp").session_description())
ZELKO_SERVER_VARIANT(StreamAnswer, required(&M::from, "from"), required(&M::sdp, "sdp").session_description())
ZELKO_SERVER_VARIANT(StreamIce, required(&M::from, "from"), required(&M::streamer, "streamer"),
                     required(&M::candidate, "candidate").candidate_text())
#undef ZELKO_SERVER_VARIANT

// msg_new and profile_updated carry one whole record; their debug form wraps it.
template <>
struct Schema<ServerMsg::MsgNew> : Defaults {
  // Written out instead of using the macro above, which would add an expecting text that this
  // table does without.
  static constexpr std::string_view name = "MsgNew";
  // The single row gives the debug form its wrapping; the keys of the message itself are in the
  // Message table.
  static constexpr auto fields = std::tuple(required(&ServerMsg::MsgNew::message, "message"));
};
// Same arrangement as MsgNew, with Profile as the record inside.
template <>
struct Schema<ServerMsg::ProfileUpdated> : Defaults {
  static constexpr std::string_view name = "ProfileUpdated";
  static constexpr auto fields = std::tuple(required(&ServerMsg::ProfileUpdated::profile, "profile"));
};

// ---- client messages (written only)

#define ZELKO_CLIENT_VARIANT(V, ...)                        \
  template <>                                               \
  struct Schema<ClientMsg::V> : Defaults {                  \
    using M = ClientMsg::V;                                 \
    static constexpr std::string_view name = #V;            \
    static constexpr auto fields = std::tuple(__VA_ARGS__); \
  };

// Here required means that the key is written unless an omit rule applies: a VoiceJoin with
// `resume` false holds just `channel_id`, and a MsgSend without attachments has no `attachments`
// key. Activity has no such rule, so its `name` key is written even without a value. Messages
// without rows, such as VoiceLeave, get an empty tuple. SDP rows are marked for the debug texts,
// while candidate rows are unmarked, as that mark concerns reading.
ZELKO_CLIENT_VARIANT(MsgSend, required(&M::channel_id, "channel_id"), required(&M::content, "content"),
                     required(&M::attachments, "attachments").omitted(Omit::IfEmpty))
ZELKO_CLIENT_VARIANT(MsgEdit, required(&M::id, "id"), required(&M::content, "content"))
ZELKO_CLIENT_VARIANT(MsgDelete, required(&M::id, "id"))
ZELKO_CLIENT_VARIANT(VoiceJoin, required(&M::channel_id, "channel_id"),
                     required(&M::resume, "resume").omitted(Omit::IfFalse))
ZELKO_CLIENT_VARIANT(VoiceLeave)
ZELKO_CLIENT_VARIANT(EchoHeard)
ZELKO_CLIENT_VARIANT(EchoBlame, required(&M::user, "user"))
ZELKO_CLIENT_VARIANT(VoiceState, required(&M::muted, "muted"), required(&M::deafened, "deafened"))
ZELKO_CLIENT_VARIANT(RtcOffer, required(&M::to, "to"), required(&M::sdp, "sdp").session_description())
ZELKO_CLIENT_VARIANT(RtcAnswer, required(&M::to, "to"), required(&M::sdp, "sdp").session_description())
ZELKO_CLIENT_VARIANT(RtcIce, required(&M::to, "to"), required(&M::candidate, "candidate"))
ZELKO_CLIENT_VARIANT(Activity, optional(&M::name, "name"))
ZELKO_CLIENT_VARIANT(StreamStart, required(&M::title, "title"))
ZELKO_CLIENT_VARIANT(StreamStop)
ZELKO_CLIENT_VARIANT(StreamWatch, required(&M::streamer, "streamer"))
ZELKO_CLIENT_VARIANT(StreamLeave, required(&M::streamer, "streamer"))
ZELKO_CLIENT_VARIANT(StreamOffer, required(&M::to, "to"), required(&M::sdp, "sdp").session_description())
ZELKO_CLIENT_VARIANT(StreamAnswer, required(&M::to, "to"), required(&M::sdp, "sdp").session_description())
ZELKO_CLIENT_VARIANT(StreamIce, required(&M::to, "to"), required(&M::streamer, "streamer"),
                     required(&M::candidate, "candidate"))
#undef ZELKO_CLIENT_VARIANT

}  // namespace zelko::protocol::schema
