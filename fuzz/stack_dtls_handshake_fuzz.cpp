// The DTLS handshake between our two endpoints with the fuzzer in the middle:
// it drops, repeats, truncates, alters and invents datagrams, and picks the
// fingerprints each side expects (right, wrong, another algorithm, none).
// Whatever happens, an endpoint is connected only when the peer's certificate
// matched a fingerprint it was given, and then both hold the same keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "input_reader.hpp"
#include "stack/dtls.hpp"

using namespace zelko;
using namespace zelko::stack;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Certificates {
  std::shared_ptr<const Certificate> client, server, stranger;
};
Certificates* certs = nullptr;

using Reader = zelko::fuzz::InputReader;

// What one side expects of the peer's certificate, and whether the peer's passes.
struct Expectation {
  std::vector<RemoteFingerprint> fingerprints;
  bool peer_matches = false;
};

Expectation expectation(std::uint8_t choice, const Certificate& peer) {
  Expectation e;
  auto fp = [&](const char* algorithm, const Certificate& c) {
    return RemoteFingerprint{algorithm, *fingerprint_of(algorithm, c.der())};
  };
  switch (choice % 6) {
    case 0:
    case 1:
      e.fingerprints = {fp("sha-256", peer)};
      e.peer_matches = true;
      break;
    case 2:
      e.fingerprints = {fp("sha-256", *certs->stranger)};
      break;
    case 3:  // a stranger's first, then the peer's under another algorithm
      e.fingerprints = {fp("sha-256", *certs->stranger), fp("sha-1", peer)};
      e.peer_matches = true;
      break;
    case 4: {  // the right value under an algorithm we do not know
      auto f = fp("sha-256", peer);
      f.algorithm = "md5";
      e.fingerprints = {f};
      break;
    }
    default:
      break;  // none at all
  }
  return e;
}

struct Side {
  std::unique_ptr<DtlsEndpoint> endpoint;
  Expectation expect;
  std::deque<Bytes> outbox;
  void collect() {
    while (auto d = endpoint->poll_datagram()) {
      if (outbox.size() < 64) outbox.push_back(std::move(*d));
    }
  }
};

void deliver(Side& to, std::span<const std::uint8_t> d) {
  (void)to.endpoint->handle_datagram(d);
  to.collect();
}

void check(const Side& s, const Side& peer) {
  const auto state = s.endpoint->state();
  if (state == RTCDtlsTransportState::Connected) {
    // Connected only past the fingerprint check, with the peer's certificate seen.
    if (!s.expect.peer_matches) __builtin_trap();
    if (s.endpoint->remote_certificates().empty()) __builtin_trap();
    const auto& keys = s.endpoint->srtp_keys();
    if (!keys || keys->profile == SrtpProfile::None) __builtin_trap();
    if (peer.endpoint->state() == RTCDtlsTransportState::Connected) {
      const auto& theirs = peer.endpoint->srtp_keys();
      if (!theirs || theirs->profile != keys->profile || theirs->local_key_salt != keys->remote_key_salt ||
          theirs->remote_key_salt != keys->local_key_salt)
        __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_filter(*log::Filter::parse("off"));
  certs = new Certificates{Certificate::generate().value(), Certificate::generate().value(),
                           Certificate::generate().value()};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint8_t setup = in.u8();
  Side client, server;
  DtlsSettings settings;
  settings.mtu = setup & 0x80 ? 300 : 1200;  // small: flights split over several records
  client.endpoint = DtlsEndpoint::create(certs->client, settings).value();
  server.endpoint = DtlsEndpoint::create(certs->server, settings).value();
  client.expect = expectation(setup & 0x7, *certs->server);
  server.expect = expectation((setup >> 3) & 0x7, *certs->client);

  // The server may see the first flight before it knows its role.
  const bool server_late = setup & 0x40;
  if (!server_late) (void)server.endpoint->start(DtlsRole::Server, server.expect.fingerprints);
  (void)client.endpoint->start(DtlsRole::Client, client.expect.fingerprints);
  client.collect();
  server.collect();

  auto step = [&](Side& from, Side& to, std::uint8_t op) {
    switch (op % 8) {
      case 0:
      case 1:
      case 2:  // on its way unchanged
        if (from.outbox.empty()) return;
        deliver(to, from.outbox.front());
        from.outbox.pop_front();
        return;
      case 3:  // lost
        if (!from.outbox.empty()) from.outbox.pop_front();
        return;
      case 4: {  // one byte altered
        if (from.outbox.empty()) return;
        auto d = std::move(from.outbox.front());
        from.outbox.pop_front();
        if (!d.empty()) d[in.u16() % d.size()] ^= in.u8() | 1;
        deliver(to, d);
        return;
      }
      case 5: {  // cut short
        if (from.outbox.empty()) return;
        auto d = std::move(from.outbox.front());
        from.outbox.pop_front();
        d.resize(d.empty() ? 0 : in.u16() % d.size());
        deliver(to, d);
        return;
      }
      case 6:  // repeated
        if (!from.outbox.empty()) deliver(to, Bytes(from.outbox.front()));
        return;
      default:  // the fuzzer's own
        deliver(to, in.bytes(in.u8() % 200));
        return;
    }
  };

  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    if (op == 0xFF) {  // late role, or a retransmission check
      if (!server.endpoint->started())
        (void)server.endpoint->start(DtlsRole::Server, server.expect.fingerprints);
      (void)client.endpoint->handle_timeout();
      (void)server.endpoint->handle_timeout();
      client.collect();
      server.collect();
      continue;
    }
    if (op & 0x80)
      step(server, client, op);
    else
      step(client, server, op);
    check(client, server);
    check(server, client);
  }
  // Then the rest of the handshake unhindered.
  if (!server.endpoint->started()) (void)server.endpoint->start(DtlsRole::Server, server.expect.fingerprints);
  server.collect();
  for (int round = 0; round < 16 && (!client.outbox.empty() || !server.outbox.empty()); ++round) {
    while (!client.outbox.empty()) step(client, server, 0);
    while (!server.outbox.empty()) step(server, client, 0);
  }
  check(client, server);
  check(server, client);
  // Connected both ways: application data goes across.
  if (client.endpoint->state() == RTCDtlsTransportState::Connected &&
      server.endpoint->state() == RTCDtlsTransportState::Connected) {
    const std::uint8_t hello[] = {1, 2, 3};
    (void)client.endpoint->write_application(hello);
    client.collect();
    while (!client.outbox.empty()) step(client, server, 0);
    auto got = server.endpoint->poll_application();
    if (!got || got->size() != sizeof hello) __builtin_trap();
  }
  return 0;
}
