#pragma once
// Read-only views of the transports the stack keeps for a connection: the DTLS
// transport a sender or receiver rides, and the ICE transport under it. They
// hold the shared state strongly and copy every answer out of the stack under
// its lock; once the sender or receiver that led to them is gone (or its
// transceiver has no transport) they answer "DTLSTransport not existed".
// The SCTP transport leads to the DTLS transport that carries it.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/peer_connection/shared.hpp"

namespace zelko::webrtc::peer_connection {

// Through whom the transport was reached.
using TransportOwner = std::variant<std::monostate, stack::RTCRtpSenderId, stack::RTCRtpReceiverId>;

class IceTransport {
 public:
  IceTransport(TransportOwner owner, SharedPtr shared, std::string id)
      : owner_(owner), shared_(std::move(shared)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  std::uint16_t component() const { return 0; }
  Result<stack::RTCIceRole> role() const;
  Result<stack::RTCIceConnectionState> state() const;
  Result<stack::RTCIceGatheringState> gathering_state() const;
  Result<std::vector<ice::Candidate>> get_local_candidates() const;
  Result<std::vector<ice::Candidate>> get_remote_candidates() const;
  Result<std::optional<std::pair<ice::Candidate, ice::Candidate>>> get_selected_candidate_pair() const;
  Result<stack::IceCredentials> get_local_parameters() const;
  Result<std::optional<stack::IceCredentials>> get_remote_parameters() const;

 private:
  Result<stack::IceTransportView> view() const;
  template <class F>
  auto from_view(F&& f) const -> Result<std::invoke_result_t<F, stack::IceTransportView&>> {
    auto v = view();
    if (!v) return std::unexpected(v.error());
    return f(*v);
  }
  TransportOwner owner_;
  SharedPtr shared_;
  std::string id_;
};

class DtlsTransport {
 public:
  DtlsTransport(TransportOwner owner, SharedPtr shared, std::string id, std::string ice_id)
      : owner_(owner), shared_(std::move(shared)), id_(std::move(id)), ice_id_(std::move(ice_id)) {}

  const std::string& id() const { return id_; }
  IceTransport ice_transport() const { return IceTransport(owner_, shared_, ice_id_); }
  Result<stack::RTCDtlsTransportState> state() const;
  Result<std::vector<std::vector<std::uint8_t>>> get_remote_certificates() const;

 private:
  TransportOwner owner_;
  SharedPtr shared_;
  std::string id_;
  std::string ice_id_;
};

// The connection's SCTP transport, once data channels are negotiated; its
// asynchronous reads answer "SCTPTransport not existed" when the stack has none.
class SctpTransport {
 public:
  SctpTransport(SharedPtr shared, std::string id, std::string dtls_id, std::string ice_id)
      : shared_(std::move(shared)),
        id_(std::move(id)),
        dtls_id_(std::move(dtls_id)),
        ice_id_(std::move(ice_id)) {}

  const std::string& id() const { return id_; }
  DtlsTransport transport() const { return DtlsTransport(std::monostate{}, shared_, dtls_id_, ice_id_); }
  Result<stack::SctpTransportState> state() const;
  Result<std::uint32_t> max_message_size() const;
  // None until the association is up.
  Result<std::optional<std::uint16_t>> max_channels() const;

 private:
  Result<stack::SctpTransportView> view() const;
  SharedPtr shared_;
  std::string id_;
  std::string dtls_id_;
  std::string ice_id_;
};

using SctpTransportPtr = std::shared_ptr<SctpTransport>;

// The owner check, under the stack lock: the sender or receiver exists and its
// transceiver rides a transport (owner none: the stack has an SCTP transport).
bool transport_exists(const StackPorts& stack, const TransportOwner& owner);
// A DTLS transport for a sender or receiver, none before negotiation.
std::optional<DtlsTransport> dtls_transport_for(const StackPorts& stack, TransportOwner owner,
                                                SharedPtr shared);

}  // namespace zelko::webrtc::peer_connection
