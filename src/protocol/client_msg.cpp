/*
 * Writes a client message as one JSON object, with the tag first and the content after it. The
 * variant's index picks the tag, and std::visit picks the struct whose fields are written.
 */
#include "protocol/client_msg.hpp"

#include "protocol/struct_writer.hpp"

namespace zelko::protocol {
namespace {

// Must follow the order of ClientMsg::Value, because tag() indexes it by variant position. The
// assertion below compares only the counts, so two swapped entries would still compile and send
// wrong tags.
constexpr std::string_view kClientTags[] = {"msg_send",     "msg_edit",      "msg_delete",   "voice_join",
                                            "voice_leave",  "echo_heard",    "echo_blame",   "voice_state",
                                            "rtc_offer",    "rtc_answer",    "rtc_ice",      "activity",
                                            "stream_start", "stream_stop",   "stream_watch", "stream_leave",
                                            "stream_offer", "stream_answer", "stream_ice"};
static_assert(std::size(kClientTags) == std::variant_size_v<ClientMsg::Value>);

}  // namespace

void ClientMsg::write_json(std::string& out) const {
  out += "{\"t\":";
  json::write_string(out, tag());
  std::visit(
      [&](const auto& content) {
        using T = std::remove_cvref_t<decltype(content)>;
        // Variants without fields carry no "d" at all.
        if constexpr (std::tuple_size_v < std::remove_cvref_t < decltype(schema::Schema<T>::fields) >>> 0) {
          // VoiceLeave skips this and becomes {"t":"voice_leave"}.
          out += ",\"d\":";
          json::write_struct(out, content);
        }
      },
      value);
  out.push_back('}');
}

std::string ClientMsg::to_json() const {
  std::string out;
  out.reserve(128);
  write_json(out);
  return out;
}

std::string_view ClientMsg::tag() const { return kClientTags[value.index()]; }

}  // namespace zelko::protocol
