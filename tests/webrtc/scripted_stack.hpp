#pragma once
// A stack for the peer-connection tests: every port scripted over one shared
// StackScript (see stack_script.hpp).
#include <memory>

#include "scripted_data_channels.hpp"
#include "scripted_pump.hpp"
#include "scripted_session.hpp"
#include "scripted_transceivers.hpp"
#include "stack_script.hpp"
#include "webrtc/peer_connection/stack_ports.hpp"

namespace zelko::webrtc::testing {

// The transport views: ICE as new, DTLS in the script's state, SCTP as scripted.
class ScriptedTransports final : public peer_connection::TransportPort {
 public:
  explicit ScriptedTransports(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  stack::IceTransportView ice_transport() const override { return {}; }
  stack::DtlsTransportView dtls_transport() const override { return s_->dtls_transport(); }
  std::optional<stack::SctpTransportView> sctp_transport() const override { return s_->sctp; }

 private:
  std::shared_ptr<StackScript> s_;
};

inline peer_connection::StackPorts scripted_ports(const std::shared_ptr<StackScript>& script) {
  return {std::make_unique<ScriptedPump>(script),         std::make_unique<ScriptedSession>(script),
          std::make_unique<ScriptedTransceivers>(script), std::make_unique<ScriptedSenders>(script),
          std::make_unique<ScriptedReceivers>(script),    std::make_unique<ScriptedDataChannels>(script),
          std::make_unique<ScriptedTransports>(script)};
}

}  // namespace zelko::webrtc::testing
