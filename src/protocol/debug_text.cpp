/*
 * Builds log text for protocol values by recursion over their types. The public overloads go
 * through text_of into append, which prints simple values itself, unwraps optional values and
 * lists, and passes records to append_struct; that walks the schema's field table and calls append
 * again for each ordinary field. Hiding happens in append_struct, because the secret and sdp marks
 * belong to the field and not to its type. A string printed through append directly is therefore
 * shown in full.
 */
#include "protocol/debug_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "protocol/schema.hpp"

namespace zelko::protocol {
namespace {

// Declared ahead because append_struct and append call each other.
template <class T>
void append(std::string& out, const T& v);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsIntId : std::false_type {};
template <class Tag>
struct IsIntId<IntId<Tag>> : std::true_type {};

// Keeps whether an optional secret was present but nothing of its value: an empty one prints None,
// a set one Some(<redacted>). A plain secret looks the same even when it is an empty string, so
// the log doesn't tell whether one was given.
template <class T>
void append_secret(std::string& out, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    out += log::kRedacted;
    out += ")";
  } else {
    out += log::kRedacted;
  }
}

// "a=ice-pwd:secret" lines keep their name and lose their value.
std::string without_ice_password(std::string_view sdp) {
  static constexpr std::string_view kPwd = "a=ice-pwd:";
  std::string out;
  std::size_t from = 0;
  // Each round copies the text up to and including the name, adds the mark and moves from to the
  // end of that line. "a=ice-pwd:abc\r\nm=x" becomes "a=ice-pwd:<redacted>\r\nm=x". The name is
  // found anywhere in the text, not just at a line start.
  for (auto at = sdp.find(kPwd); at != std::string_view::npos; at = sdp.find(kPwd, from)) {
    auto value = at + kPwd.size();
    out.append(sdp.substr(from, value - from));
    out += log::kRedacted;
    // Stops at either line-end character and leaves it in place, so the line structure survives in
    // the output.
    from = sdp.find_first_of("\r\n", value);
    // A value on the last line may have no line end. Without this, from would stay npos and the
    // substr after the loop would throw.
    if (from == std::string_view::npos) from = sdp.size();
  }
  out.append(sdp.substr(from));
  return out;
}

template <class R>
void append_struct(std::string& out, const R& record) {
  using S = schema::Schema<R>;
  out += S::name;
  // A record without fields prints as its bare name, with no braces.
  if constexpr (std::tuple_size_v < std::remove_cvref_t < decltype(S::fields) >>> 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out += ", ";
                first = false;
                out += f.key;
                out += ": ";
                // Tested before anything else, so a field marked both secret and sdp is hidden
                // whole. The mark is a run-time value, so the other branches are still compiled
                // for every field; the type check keeps without_ice_password to strings.
                if (f.secret) {
                  append_secret(out, record.*(f.member));
                } else if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Type,
                                                    std::string>) {
                  if (f.sdp) {
                    append_debug_string(out, without_ice_password(record.*(f.member)));
                  } else {
                    append(out, record.*(f.member));
                  }
                } else {
                  append(out, record.*(f.member));
                }
              }(),
              ...);
        },
        S::fields);
    out += " }";
  }
}

// Picks the form from the static type. Whatever matches no earlier branch is taken for a record
// and needs a Schema, so a new kind of value needs a branch of its own above the last one.
template <class T>
void append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_debug_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", v);
  } else if constexpr (IsIntId<T>::value) {
    // The type's name is part of the text, so ids of different kinds with the same number stay
    // apart in a log.
    out += fmt::format("{}({})", T::type_name(), v.value());
  } else if constexpr (std::is_same_v<T, AttachmentId>) {
    out += "AttachmentId(";
    append_debug_string(out, v.value);
    out += ")";
  } else if constexpr (std::is_same_v<T, ChannelKind>) {
    out += v == ChannelKind::Text ? "Text" : "Voice";
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      // Recursion keeps the inner form: an optional holding user 7 gives Some(UserId(7)).
      append(out, *v);
      out += ")";
    }
  } else if constexpr (IsVector<T>::value) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      append(out, v[i]);
    }
    out += "]";
  } else {
    append_struct(out, v);
  }
}

template <class T>
std::string text_of(const T& v) {
  std::string out;
  append(out, v);
  return out;
}

// append has a branch for vectors but none for spans, so the items are copied into a vector first.
// An empty span gives [].
template <class T>
std::string list_text(std::span<const T> items) {
  return text_of(std::vector<T>(items.begin(), items.end()));
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // The header has no increment because a step may cover several bytes: each escape moves on by
  // one, and the decoding path by the length of the character. A new case must advance i too, or
  // the loop never ends.
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        // Inside the switch, continue goes to the next round of the loop and so skips the decoding
        // below.
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    // A stray byte stands for itself (the text is meant to be valid UTF-8).
    const auto ch = decode_utf8(text.substr(i));
    if (is_unprintable(ch.code_point)) {
      out += fmt::format("\\u{{{:x}}}", ch.code_point);
    } else {
      out.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  out.push_back('"');
}

std::string debug_text(UserId id) { return text_of(id); }
std::string debug_text(ChannelId id) { return text_of(id); }
std::string debug_text(MessageId id) { return text_of(id); }
std::string debug_text(const AttachmentId& id) { return text_of(id); }
std::string debug_text(std::span<const UserId> ids) { return list_text(ids); }
std::string debug_text(std::span<const ChannelId> ids) { return list_text(ids); }
std::string debug_text(std::span<const MessageId> ids) { return list_text(ids); }
std::string debug_text(std::span<const AttachmentId> ids) { return list_text(ids); }
std::string debug_text(const std::optional<UserId>& id) { return text_of(id); }
std::string debug_text(const std::optional<ChannelId>& id) { return text_of(id); }
std::string debug_text(const std::optional<MessageId>& id) { return text_of(id); }
std::string debug_text(const std::optional<AttachmentId>& id) { return text_of(id); }
// Prints the alternative the message currently holds, under that record's own name; the ClientMsg
// wrapper leaves no trace in the text.
std::string debug_text(const ClientMsg& msg) {
  return std::visit([](const auto& v) { return text_of(v); }, msg.value);
}
std::string debug_text(const ServerMsg& msg) {
  return std::visit([](const auto& v) { return text_of(v); }, msg.value);
}
std::string debug_text(const User& v) { return text_of(v); }
std::string debug_text(const Channel& v) { return text_of(v); }
std::string debug_text(const IceServer& v) { return text_of(v); }
std::string debug_text(std::span<const IceServer> v) { return list_text(v); }
std::string debug_text(const VoiceRoom& v) { return text_of(v); }
std::string debug_text(const VoiceMemberState& v) { return text_of(v); }
std::string debug_text(const UserActivity& v) { return text_of(v); }
std::string debug_text(const Attachment& v) { return text_of(v); }
std::string debug_text(const Message& v) { return text_of(v); }
std::string debug_text(const Profile& v) { return text_of(v); }
std::string debug_text(const LiveStream& v) { return text_of(v); }
std::string debug_text(const LoginRequest& v) { return text_of(v); }
std::string debug_text(const RegisterRequest& v) { return text_of(v); }
std::string debug_text(const AuthResponse& v) { return text_of(v); }
std::string debug_text(const ErrorBody& v) { return text_of(v); }

// The bare number, such as 42, where debug_text gives UserId(42).
std::string display(UserId id) { return fmt::format("{}", id.value()); }

}  // namespace zelko::protocol
