#pragma once
// DTLS 1.2 for one connection on OpenSSL: our certificate, the handshake in
// either role over a datagram BIO of our own (one record flight per datagram,
// never merged), the peer's fingerprint check, SRTP keying material, and
// application data in and out for what rides on top (SCTP).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stack/states.hpp"
#include "wire/instant.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace zelko::stack {

// Deleters of the OpenSSL handles (defined where OpenSSL is included).
struct OpensslFree {
  void operator()(ssl_st* p) const;
  void operator()(ssl_ctx_st* p) const;
  void operator()(x509_st* p) const;
  void operator()(evp_pkey_st* p) const;
};
template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

// Our self-signed ECDSA P-256 certificate and its key.
class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // "AB:CD:..." of the DER form under SHA-256.
  const std::string& sha256_fingerprint() const { return fingerprint_; }
  const std::vector<std::uint8_t>& der() const { return der_; }
  x509_st* x509() const { return x509_.get(); }
  evp_pkey_st* pkey() const { return pkey_.get(); }

 private:
  Certificate() = default;
  OpensslPtr<x509_st> x509_;
  OpensslPtr<evp_pkey_st> pkey_;
  std::vector<std::uint8_t> der_;
  std::string fingerprint_;
};

// "sha-256", "sha-1", "sha-384" or "sha-512" over data, as upper-case hex pairs
// joined by ':'; nothing for another algorithm.
std::optional<std::string> fingerprint_of(std::string_view algorithm, std::span<const std::uint8_t> der);

enum class SrtpProfile : std::uint8_t { None = 0, Aes128CmHmacSha1_80 = 1, AeadAes128Gcm = 2 };
std::string_view display_text(SrtpProfile p);  // "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::None;
  std::vector<std::uint8_t> local_key_salt;   // master key then salt, ours
  std::vector<std::uint8_t> remote_key_salt;  // the peer's
};

struct RemoteFingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::string value;      // upper case hex with ':'
};

struct DtlsSettings {
  std::size_t mtu = 1200;
  wire::Duration initial_retransmit = std::chrono::seconds(1);
};

class DtlsEndpoint {
 public:
  static Result<std::unique_ptr<DtlsEndpoint>> create(std::shared_ptr<const Certificate> certificate,
                                                      DtlsSettings settings);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // Starts the handshake in the role (Client sends the first flight). The
  // fingerprints are what the peer's certificate must match (any one of them).
  Result<void> start(DtlsRole role, std::vector<RemoteFingerprint> fingerprints);
  bool started() const { return role_ != DtlsRole::Auto; }
  DtlsRole role() const { return role_; }

  // One received DTLS datagram. A handshake failure or a fingerprint mismatch
  // moves the state to Failed and is returned as the error.
  Result<void> handle_datagram(std::span<const std::uint8_t> datagram);
  // DTLS datagrams to send, one record flight each.
  std::optional<std::vector<std::uint8_t>> poll_datagram();
  // Retransmission: due at the instant next_timeout gives for `now`.
  std::optional<wire::Instant> next_timeout(wire::Instant now) const;
  Result<void> handle_timeout();

  RTCDtlsTransportState state() const { return state_; }
  // Once connected: the negotiated profile and keys for our role.
  const std::optional<SrtpKeys>& srtp_keys() const { return keys_; }
  // The peer's certificate chain (DER), its own first, once the handshake saw it.
  const std::vector<std::vector<std::uint8_t>>& remote_certificates() const { return remote_certificates_; }

  // Application data, once connected.
  Result<void> write_application(std::span<const std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> poll_application();

  // Sends close_notify once; the state becomes Closed.
  void close();

  // For the BIO and the timer callback.
  struct Io;

 private:
  DtlsEndpoint() = default;
  Result<void> advance();
  Result<void> finish_handshake();
  void set_failed();
  void drain_reads();

  std::shared_ptr<const Certificate> certificate_;
  DtlsSettings settings_;
  std::unique_ptr<Io> io_;
  OpensslPtr<ssl_ctx_st> ctx_;
  OpensslPtr<ssl_st> ssl_;  // after io_: freed first, it holds the BIO that points into io_
  DtlsRole role_ = DtlsRole::Auto;
  RTCDtlsTransportState state_ = RTCDtlsTransportState::New;
  std::vector<RemoteFingerprint> fingerprints_;
  std::optional<SrtpKeys> keys_;
  std::vector<std::vector<std::uint8_t>> remote_certificates_;
  std::deque<std::vector<std::uint8_t>> application_in_;
};

}  // namespace zelko::stack
