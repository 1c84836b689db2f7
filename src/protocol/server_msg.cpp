/*
 * Turns one JSON frame into a ServerMsg. The frame may be an object with a "t" tag and a "d"
 * content, or an array holding the same two in that order. The tag's position in kServerTags is
 * also the variant index and the index into two tables of content readers, so these orders must
 * stay the same. Content met after its tag is decoded straight from the text; content met before
 * it is buffered first and decoded once the tag is known. The Reader carries position, error and
 * limits through all the steps.
 */
#include "protocol/server_msg.hpp"

#include <array>

#include "protocol/codec.hpp"

namespace zelko::protocol {
namespace {

using json::Codec;
using json::Reader;
using Value = ServerMsg::Value;

// In variant order: the list of names of the unknown-variant error.
constexpr std::string_view kServerTags[] = {"ready",
                                            "msg_new",
                                            "profile_updated",
                                            "msg_edited",
                                            "msg_deleted",
                                            "presence",
                                            "voice_roster",
                                            "voice_state",
                                            "rtc_offer",
                                            "rtc_answer",
                                            "rtc_ice",
                                            "error",
                                            "channel_created",
                                            "channel_renamed",
                                            "activity",
                                            "stream_state",
                                            "debug_audio_request",
                                            "echo_blamed",
                                            "stream_viewers",
                                            "stream_watch",
                                            "stream_leave",
                                            "stream_offer",
                                            "stream_answer",
                                            "stream_ice"};
// Catches a missing or extra name, but not two names swapped: the order has to be kept by hand
// with Value.
static_assert(std::size(kServerTags) == std::variant_size_v<Value>);

constexpr std::string_view kEnvelope = "adjacently tagged enum ServerMsg";

// The alternative is made current before its content is read, so a failed read can leave it half
// filled; from_json then returns the error and drops the message.
template <std::size_t I>
bool content_text(Reader& r, Value& value) {
  auto& content = value.emplace<I>();
  using T = std::variant_alternative_t<I, Value>;
  // For these two kinds "d" is the message or profile itself, with no wrapping key, so the codec
  // of the inner record is used instead of one for the wrapper struct.
  if constexpr (std::is_same_v<T, ServerMsg::MsgNew>) {
    return Codec<Message>::text(r, content.message);
  } else if constexpr (std::is_same_v<T, ServerMsg::ProfileUpdated>) {
    return Codec<Profile>::text(r, content.profile);
  } else {
    return Codec<T>::text(r, content);
  }
}

// Same choice of codec as content_text, but taking the content from the buffer filled by
// hold_value. A kind treated specially in one must be treated so in the other, or the result would
// depend on the order of "t" and "d".
template <std::size_t I>
bool content_held(Reader& r, BufferedContent& held, Value& value) {
  auto& content = value.emplace<I>();
  using T = std::variant_alternative_t<I, Value>;
  if constexpr (std::is_same_v<T, ServerMsg::MsgNew>) {
    return Codec<Message>::held(r, held, content.message);
  } else if constexpr (std::is_same_v<T, ServerMsg::ProfileUpdated>) {
    return Codec<Profile>::held(r, held, content.profile);
  } else {
    return Codec<T>::held(r, held, content);
  }
}

using TextReader = bool (*)(Reader&, Value&);
using HeldReader = bool (*)(Reader&, BufferedContent&, Value&);

template <std::size_t... I>
constexpr std::array<TextReader, sizeof...(I)> text_readers(std::index_sequence<I...>) {
  return {&content_text<I>...};
}
template <std::size_t... I>
constexpr std::array<HeldReader, sizeof...(I)> held_readers(std::index_sequence<I...>) {
  return {&content_held<I>...};
}

// Entry i reads alternative i: "msg_edited" is name 3, so kTextReaders[3] is content_text<3>,
// which fills a MsgEdited. The tables grow with the variant by themselves.
constexpr auto kTextReaders = text_readers(std::make_index_sequence<std::variant_size_v<Value>>{});
constexpr auto kHeldReaders = held_readers(std::make_index_sequence<std::variant_size_v<Value>>{});

// Sets index only when the name is found; an unknown name fails with the list of accepted ones.
bool read_tag_string(Reader& r, std::size_t& index) {
  std::string_view name;
  if (!r.read_string(name)) return false;
  for (std::size_t i = 0; i < std::size(kServerTags); ++i) {
    if (kServerTags[i] == name) {
      index = i;
      return true;
    }
  }
  return r.fail(json::unknown_variant(name, kServerTags));
}

// Accepts the keys in either order. {"t":"ready","d":{}} decodes "d" in place, while
// {"d":{},"t":"ready"} holds it and decodes on reaching the tag. Other keys are skipped. When both
// are absent, the missing "t" is the one reported.
bool read_object_form(Reader& r, Value& value) {
  if (!r.enter()) return false;
  std::optional<std::size_t> tag;
  std::optional<BufferedContent> held;
  // Kept apart from held, which stays empty when the content is read in place and is reset after
  // decoding; without it a second "d" would go unnoticed.
  bool content_seen = false;
  bool more;
  if (!r.object_first(more)) return false;
  while (more) {
    std::string_view key;
    if (!r.read_string(key)) return false;
    if (key == "t") {
      if (tag) return r.fail(json::duplicate_field("t"));
      if (!r.object_colon()) return false;
      std::size_t index = 0;
      if (!json::read_unit_variant_text(r, kServerTags, index)) return false;
      tag = index;
      if (held) {
        // Errors in the held content are placed after the tag, its trailing
        // whitespace and the closing brace when that comes next.
        bool closed = r.peek_after_ws() == '}';
        if (closed) r.advance();
        bool ok = kHeldReaders[index](r, *held, value);
        held.reset();
        if (!ok) return false;
        // The closing brace has already been consumed here, so object_next must not run again. If
        // another key follows the tag instead, the loop carries on and still checks it.
        if (closed) {
          r.leave();
          return true;
        }
      }
    } else if (key == "d") {
      if (content_seen) return r.fail(json::duplicate_field("d"));
      if (!r.object_colon()) return false;
      content_seen = true;
      // With the tag known there is no need to buffer.
      if (tag) {
        if (!kTextReaders[*tag](r, value)) return false;
      } else {
        held.emplace();
        if (!r.hold_value(*held)) return false;
      }
    } else {
      if (!r.object_colon() || !r.skip_value()) return false;
    }
    if (!r.object_next(more)) return false;
  }
  r.leave();
  if (!tag) return r.fail(json::missing_field("t"));
  if (!content_seen) return r.fail(json::missing_field("d"));
  return true;
}

// The tag comes first here, so content is never held. An empty array is reported as length 0, and
// ["ready"] as length 1.
bool read_array_form(Reader& r, Value& value) {
  if (!r.enter()) return false;
  bool more;
  if (!r.array_first(more)) return false;
  if (!more) return r.fail(json::invalid_length(0, kEnvelope));
  std::size_t index = 0;
  if (r.peek_after_ws() == '"') {
    if (!read_tag_string(r, index)) return false;
  } else {
    json::Scalar s;
    // The scalar is read before the type error is raised, so a malformed one reports its own fault
    // and a well-formed one is named in the message.
    return r.read_scalar(s) && r.fail(json::invalid_type(json::describe(s), "variant identifier"));
  }
  if (!r.array_next(more)) return false;
  if (!more) return r.fail(json::invalid_length(1, kEnvelope));
  if (!kTextReaders[index](r, value) || !r.array_close()) return false;
  r.leave();
  return true;
}

}  // namespace

Result<ServerMsg> ServerMsg::from_json(std::string_view text) {
  // Default limits are the largest size_t, so no text can exceed them and the overrun can be
  // ignored.
  auto read = from_json(text, SignalLimits{});
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->msg);
}

// The first character after whitespace picks the form; anything but an object or array ends in a
// type error. Limits are set before reading starts, as the codecs work through the same reader. An
// overrun is not a failure: it is returned beside the message.
Result<ServerMsg::Limited> ServerMsg::from_json(std::string_view text, const SignalLimits& limits) {
  Reader r(text);
  r.set_limits(limits);
  ServerMsg msg;
  int c = r.peek_after_ws();
  bool ok;
  if (c == '{') {
    ok = read_object_form(r, msg.value);
  } else if (c == '[') {
    ok = read_array_form(r, msg.value);
  } else {
    json::Scalar s;
    ok = r.read_scalar(s) && r.fail(json::invalid_type(json::describe(s), kEnvelope));
  }
  // finish runs only after a successful read, so the first error is the one returned.
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return Limited{std::move(msg), r.overrun()};
}

// A default-made ServerMsg holds the first alternative and so gives "ready".
std::string_view ServerMsg::tag() const { return kServerTags[value.index()]; }

std::optional<UserId> ServerMsg::sender() const {
  return std::visit(
      [](const auto& m) -> std::optional<UserId> {
        // Decided at compile time by the presence of a member called from. Kinds that name their
        // user otherwise, such as StreamWatch with viewer or EchoBlamed with by, give none.
        if constexpr (requires { m.from; }) {
          return m.from;
        } else {
          return std::nullopt;
        }
      },
      value);
}

}  // namespace zelko::protocol
