#pragma once
// The JSON text of one ICE candidate, carried as an opaque string in the
// "candidate" of rtc_ice. The record is the WebRTC stack's RTCIceCandidateInit;
// written for any record of its shape (schema::IceCandidateRecord), so that the
// stack needs nothing of the chat protocol and this library nothing of the stack.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/codec.hpp"
#include "protocol/schema.hpp"
#include "protocol/struct_writer.hpp"

namespace zelko::protocol::ice_candidate {

// Compact, keys in their fixed order; "url" only when present. Strings must be valid UTF-8.
template <schema::IceCandidateRecord C>
std::string to_json(const C& candidate) {
  std::string out;
  out.reserve(128);  // a host candidate's text fits
  json::write_struct(out, candidate);
  return out;
}

template <schema::IceCandidateRecord C>
Result<C> from_json(std::string_view text) {
  return json::read_text<C>(text);
}

}  // namespace zelko::protocol::ice_candidate
