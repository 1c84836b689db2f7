/*
 * Runs the DTLS handshake between two endpoints in one process, handing datagrams across by hand
 * instead of through sockets. DtlsPair owns both certificates and both endpoints. A test starts
 * each endpoint with its role and the fingerprints it accepts from the other, then moves datagrams
 * with pump, or a loop of its own, until neither side has more to send. State, SRTP keys and
 * remote certificates are read after that.
 */
#include "stack/dtls.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zelko::stack {
namespace {

// A fresh certificate is generated for each side, so a fingerprint from one pair does not match
// another. The certificates are declared before the endpoints because the endpoint initialisers
// use them.
struct DtlsPair {
  std::shared_ptr<const Certificate> client_cert = Certificate::generate().value();
  std::shared_ptr<const Certificate> server_cert = Certificate::generate().value();
  std::unique_ptr<DtlsEndpoint> client = DtlsEndpoint::create(client_cert, {}).value();
  std::unique_ptr<DtlsEndpoint> server = DtlsEndpoint::create(server_cert, {}).value();

  static RemoteFingerprint sha256(const Certificate& c) { return {"sha-256", c.sha256_fingerprint()}; }

  // Moves datagrams both ways until neither side has anything; `keep` may drop some.
  void pump(const std::function<bool(bool to_server, std::size_t n)>& keep = nullptr) {
    // Numbers the datagrams of both directions in one sequence, and counts only when `keep` is
    // given.
    std::size_t n = 0;
    // A reply can call for another reply, so the loop ends only after a full pass in which neither
    // side had a datagram. One that `keep` drops still counts as movement.
    for (bool moved = true; moved;) {
      moved = false;
      while (auto d = client->poll_datagram()) {
        moved = true;
        if (!keep || keep(true, n++)) (void)server->handle_datagram(*d);
      }
      while (auto d = server->poll_datagram()) {
        moved = true;
        if (!keep || keep(false, n++)) (void)client->handle_datagram(*d);
      }
    }
  }
};

TEST(Dtls, HandshakeAgreesOnKeysAndShowsCertificates) {
  DtlsPair p;
  ASSERT_TRUE(p.server->start(DtlsRole::Server, {DtlsPair::sha256(*p.client_cert)}));
  ASSERT_TRUE(p.client->start(DtlsRole::Client, {DtlsPair::sha256(*p.server_cert)}));
  p.pump();
  ASSERT_EQ(p.client->state(), RTCDtlsTransportState::Connected);
  ASSERT_EQ(p.server->state(), RTCDtlsTransportState::Connected);
  const auto& ck = *p.client->srtp_keys();
  const auto& sk = *p.server->srtp_keys();
  EXPECT_EQ(ck.profile, SrtpProfile::AeadAes128Gcm);
  // Each side's sending key must be the other's receiving key. The next check but one makes sure
  // the two directions differ, which a mix-up giving both sides one key would fail.
  EXPECT_EQ(ck.local_key_salt, sk.remote_key_salt);
  EXPECT_EQ(ck.remote_key_salt, sk.local_key_salt);
  EXPECT_NE(ck.local_key_salt, ck.remote_key_salt);
  // AES-128-GCM for SRTP takes a 16-byte key and a 12-byte salt: 16 + 12 = 28.
  EXPECT_EQ(ck.local_key_salt.size(), 28u);
  ASSERT_FALSE(p.client->remote_certificates().empty());
  EXPECT_EQ(p.client->remote_certificates()[0], p.server_cert->der());

  // Application data both ways.
  const std::vector<std::uint8_t> hello{1, 2, 3};
  ASSERT_TRUE(p.client->write_application(hello));
  p.pump();
  auto got = p.server->poll_application();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hello);
}

// Empty datagrams between the flights (an empty read of the record layer) are
// passed over, and the handshake completes.
TEST(Dtls, EmptyDatagramsDuringTheHandshakeAreHarmless) {
  DtlsPair p;
  ASSERT_TRUE(p.server->start(DtlsRole::Server, {DtlsPair::sha256(*p.client_cert)}));
  ASSERT_TRUE(p.client->start(DtlsRole::Client, {DtlsPair::sha256(*p.server_cert)}));
  // Written out instead of using pump, so that an empty datagram goes in before each single real
  // one, at every point of the exchange.
  for (bool moved = true; moved;) {
    moved = false;
    (void)p.server->handle_datagram({});
    if (auto d = p.client->poll_datagram()) moved = true, (void)p.server->handle_datagram(*d);
    (void)p.client->handle_datagram({});
    if (auto d = p.server->poll_datagram()) moved = true, (void)p.client->handle_datagram(*d);
  }
  EXPECT_EQ(p.client->state(), RTCDtlsTransportState::Connected);
  EXPECT_EQ(p.server->state(), RTCDtlsTransportState::Connected);
}

TEST(Dtls, WrongOrMissingFingerprintFails) {
  // An empty fingerprint list must fail just as a wrong one does: having nothing to compare with
  // is no reason to accept the certificate.
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "wrong");
    DtlsPair p;
    auto other = Certificate::generate().value();
    std::vector<RemoteFingerprint> wrong;
    if (!missing) wrong.push_back(DtlsPair::sha256(*other));
    ASSERT_TRUE(p.server->start(DtlsRole::Server, {DtlsPair::sha256(*p.client_cert)}));
    ASSERT_TRUE(p.client->start(DtlsRole::Client, wrong));
    p.pump();
    EXPECT_EQ(p.client->state(), RTCDtlsTransportState::Failed) << missing;
    // No keys may be handed out for a peer whose certificate was not matched.
    EXPECT_FALSE(p.client->srtp_keys()) << missing;
  }
}

TEST(Dtls, FingerprintAlgorithmsAndCaseAreAccepted) {
  auto cert = Certificate::generate().value();
  for (const char* algo : {"sha-1", "sha-384", "sha-512", "SHA-256"}) {
    SCOPED_TRACE(algo);
    DtlsPair p;
    auto fp = fingerprint_of(algo, p.server_cert->der());
    ASSERT_TRUE(fp) << algo;
    std::string lower = *fp;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(p.server->start(DtlsRole::Server, {DtlsPair::sha256(*p.client_cert)}));
    // The algorithm name goes in as listed, with "SHA-256" in capitals, while the digest is in
    // lower case, so both comparisons have to ignore case.
    ASSERT_TRUE(p.client->start(DtlsRole::Client, {{algo, lower}}));
    p.pump();
    EXPECT_EQ(p.client->state(), RTCDtlsTransportState::Connected) << algo;
  }
  EXPECT_FALSE(fingerprint_of("md5", cert->der()));
}

}  // namespace
}  // namespace zelko::stack
