#pragma once
// Identifiers of the server protocol. The three integer ids share a wire form
// but are distinct types, so a user id can never be passed as a channel id.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelko::protocol {

template <class Tag>
class IntId {
 public:
  constexpr IntId() = default;
  constexpr explicit IntId(std::int64_t value) : value_(value) {}
  constexpr std::int64_t value() const { return value_; }
  friend constexpr auto operator<=>(IntId, IntId) = default;
  // Type name used by the debug form, e.g. UserId(42).
  static constexpr std::string_view type_name() { return Tag::kName; }

 private:
  std::int64_t value_ = 0;
};

struct UserIdTag {
  static constexpr std::string_view kName = "UserId";
};
struct ChannelIdTag {
  static constexpr std::string_view kName = "ChannelId";
};
struct MessageIdTag {
  static constexpr std::string_view kName = "MessageId";
};

using UserId = IntId<UserIdTag>;
using ChannelId = IntId<ChannelIdTag>;
using MessageId = IntId<MessageIdTag>;

// Display form of a user id: the bare number ("user#" + display(id) is the
// fallback name of an unknown user).
std::string display(UserId id);

struct AttachmentId {
  std::string value;
  friend auto operator<=>(const AttachmentId&, const AttachmentId&) = default;
};

}  // namespace zelko::protocol

template <class Tag>
struct std::hash<zelko::protocol::IntId<Tag>> {
  std::size_t operator()(zelko::protocol::IntId<Tag> id) const noexcept {
    return std::hash<std::int64_t>{}(id.value());
  }
};
