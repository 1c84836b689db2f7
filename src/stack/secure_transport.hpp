#pragma once
// The stack's one transport: the ICE agent and the pair it selected, DTLS with
// our certificate, the SRTP keys it yields and the queue of datagrams for the
// peer, with the transport's counters. Its own state only: the clock is handed
// in, and what it means for the connection's states is the stack's to say.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ring_queue.hpp"
#include "ice/agent.hpp"
#include "interceptor/interceptor.hpp"
#include "stack/config.hpp"
#include "stack/dtls.hpp"
#include "stack/recycled_buffers.hpp"
#include "stack/srtp.hpp"
#include "stack/stats.hpp"
#include "wire/crypto.hpp"
#include "wire/datagram.hpp"
#include "wire/shared_bytes.hpp"

namespace zelko::stack {

class SecureTransport {
 public:
  // Makes the agent, the certificate (self-signed ECDSA P-256) and DTLS.
  static Result<std::unique_ptr<SecureTransport>> create(
      Instant now, const StackSettings& settings, std::shared_ptr<const wire::crypto::Provider> crypto);

  // The agent's checks, candidates and credentials are negotiation's to drive.
  ice::IceAgent& agent() { return *agent_; }
  const ice::IceAgent& agent() const { return *agent_; }
  const DtlsEndpoint& dtls() const { return *dtls_; }
  // The data channels' association rides on DTLS application data.
  DtlsEndpoint& dtls() { return *dtls_; }
  // "sha-256 AB:CD:..." of our certificate.
  std::string fingerprint() const { return "sha-256 " + certificate_->sha256_fingerprint(); }

  // What the descriptions settled: our DTLS role and the peer's certificate.
  void set_dtls_role(DtlsRole role) { dtls_role_ = role; }
  void set_remote_fingerprints(std::vector<RemoteFingerprint> fingerprints) {
    remote_fingerprints_ = std::move(fingerprints);
  }

  // The agent's datagrams to the queue and the selected pair followed.
  void take_agent_output();
  // Where media goes: the selected pair.
  void refresh_peer_context();
  const std::optional<wire::TransportContext>& peer_context() const { return peer_ctx_; }
  bool from_remote_candidate(const wire::TransportContext& ctx) const;
  void send(Instant now, std::vector<std::uint8_t> payload);
  std::optional<wire::StampedDatagram> poll_write();

  // The handshake can start once the role is known; the caller says when ICE is up.
  bool can_start_dtls() const { return !dtls_->started() && dtls_role_ != DtlsRole::Auto; }
  Result<void> start_dtls() { return dtls_->start(dtls_role_, remote_fingerprints_); }
  // Sends what DTLS holds and keys SRTP once connected. A keying failure is the step's error.
  Result<void> settle_dtls(Instant now, Result<void> step);
  bool keyed() const { return srtp_ != nullptr; }
  // SRTP keyed and DTLS still up (a peer's close_notify ends sending).
  bool media_ready() const { return srtp_ && dtls_->state() == RTCDtlsTransportState::Connected; }

  // Protected and queued; dropped until SRTP is keyed.
  void send_media(Instant now, const interceptor::InterceptorPacket& packet);
  // Decrypted into the transport's own storage; none for a packet to drop
  // (counted when unauthentic or replayed). Whoever takes an RTP packet may keep
  // its bytes; the RTCP bytes last until the next call.
  std::optional<wire::SharedBytes> unprotect_rtp(std::span<const std::uint8_t> payload);
  std::optional<std::span<const std::uint8_t>> unprotect_rtcp(std::span<const std::uint8_t> payload);
  void count_received(std::size_t bytes);

  std::optional<Instant> poll_timeout(Instant now) const;
  // DTLS says goodbye while the pair still carries it; the agent stops.
  void close(Instant now);

  // The transport's part of the stats: its counters, profile and certificates.
  void fill_stats(TransportStats& stats) const;
  void add_certificate_stats(Instant now, StatsReport& report) const;

 private:
  SecureTransport() = default;

  std::unique_ptr<ice::IceAgent> agent_;
  std::shared_ptr<const Certificate> certificate_;
  std::unique_ptr<DtlsEndpoint> dtls_;
  std::unique_ptr<SrtpContext> srtp_;
  RecycledBuffers rtp_buffers_;
  std::vector<std::uint8_t> rtcp_buffer_;
  std::uint16_t srtp_replay_window_ = 0;
  DtlsRole dtls_role_ = DtlsRole::Auto;
  std::vector<RemoteFingerprint> remote_fingerprints_;
  std::optional<wire::TransportContext> peer_ctx_;
  RingQueue<wire::StampedDatagram> outgoing_;
  std::uint64_t packets_sent_ = 0, packets_received_ = 0, bytes_sent_ = 0, bytes_received_ = 0;
  std::uint64_t srtp_auth_failures_ = 0, srtp_replay_drops_ = 0;
};

}  // namespace zelko::stack
