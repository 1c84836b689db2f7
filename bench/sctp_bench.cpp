// Messages through a data channel between two in-process SCTP associations,
// 1 KiB and 64 KiB messages; the same through two whole stacks (SCTP inside
// DTLS records), beside the raw DTLS record throughput of the same bytes and
// the floor of the same bytes copied through the packet seam with no protocol.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "stack/data_channel_set.hpp"
#include "stack/dtls.hpp"
#include "stack/stack.hpp"

namespace {

using namespace zelko;
using namespace zelko::stack;

// Messages queued per iteration before anything is pumped: with 64 KiB messages that is 4 MiB
// handed over in one go.
constexpr int kBatch = 64;

// Two associations joined directly in memory. The channel is created on a before either side
// starts, and the constructor pumps until b is connected and has given out an event, so a
// benchmark starts with the association up.
struct Pair {
  DataChannelSet a, b;
  DataChannelId id = 0;

  Pair() {
    id = *a.create_channel("bench", {});
    const auto now = std::chrono::steady_clock::now();
    (void)a.start({true, 5000, 262144}, now);
    (void)b.start({false, 5000, 262144}, now);
    while (b.state() != SctpTransportState::Connected || !b.poll_event()) pump();
  }
  // Carries a's packets to b first, so b's replies to them go back in the same pass, while a's
  // answers to those wait for the next one. Both sides' timers get the current time on each pass.
  void pump() {
    const auto now = std::chrono::steady_clock::now();
    while (auto p = a.poll_dtls_data()) b.handle_dtls_data(*p, now);
    while (auto p = b.poll_dtls_data()) a.handle_dtls_data(*p, now);
    a.handle_timeout(now);
    b.handle_timeout(now);
  }
};

void BM_DataChannel(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair p;
  const std::vector<std::uint8_t> message(size, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!p.a.send(p.id, false, message)) state.SkipWithError("send refused");
    }
    int got = 0;
    // The iteration ends only when the whole batch has come out at b, so sending, acknowledging
    // and delivery are all inside the timed part.
    while (got < kBatch) {
      p.pump();
      while (auto m = p.b.poll_message()) {
        benchmark::DoNotOptimize(m->message.data.data());
        ++got;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Counts message bytes only, without packet headers, so the figures of the benchmarks in this
  // group can be compared directly.
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DataChannel)->Arg(1024)->Arg(65536);

// The floor: each message cut into packets of SCTP's size, queued, taken out
// and put together again, as the seam would carry them without SCTP.
void BM_SeamCopyFloor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPacket = 1200;
  const std::vector<std::uint8_t> message(size, 0x5A);
  std::deque<std::vector<std::uint8_t>> link;
  std::vector<std::uint8_t> assembled;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // A 1024-byte message fits one packet; 65536 bytes make 54 full packets of 1200 and a last
      // one of 736.
      for (std::size_t at = 0; at < size; at += kPacket) {
        const auto n = std::min(kPacket, size - at);
        link.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at),
                          message.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
      assembled.clear();
      while (!link.empty()) {
        assembled.insert(assembled.end(), link.front().begin(), link.front().end());
        link.pop_front();
      }
      // A fresh vector per message, for the copy a receiver would get to own; assembled itself is
      // reused.
      std::vector<std::uint8_t> delivered(assembled);
      benchmark::DoNotOptimize(delivered.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SeamCopyFloor)->Arg(1024)->Arg(65536);

// SCTP's packets and the DTLS records that carry them are this size at most.
constexpr std::size_t kRecord = 1200;

// Two stacks on a scripted link, with one channel from a to b open.
struct StackPair {
  std::unique_ptr<Stack> a, b;
  std::uint16_t id = 0;
  // Set by pump once b reports the channel; the constructor takes its presence as the sign that
  // the whole path works.
  std::optional<std::uint16_t> at_b;
  bool ok = false;

  StackPair() {
    const auto now = std::chrono::steady_clock::now();
    a = Stack::create(now, {}).value();
    b = Stack::create(now, {}).value();
    // The channel has to exist before the offer is made, so that the offer describes a data
    // section.
    id = a->create_data_channel("bench", {}).value();
    auto offer = a->create_offer(std::nullopt).value();
    (void)a->set_local_description(now, offer);
    (void)b->set_remote_description(now, offer);
    auto answer = b->create_answer(std::nullopt).value();
    (void)b->set_local_description(now, answer);
    (void)a->set_remote_description(now, answer);
    stack::RTCIceCandidateInit host;
    // No socket is opened for these addresses. They only label the datagrams that move passes
    // between the two stacks.
    host.candidate = "candidate:1 1 udp 2130706431 198.51.100.1 5000 typ host";
    (void)a->add_local_candidate(host);
    host.candidate = "candidate:1 1 udp 2130706431 203.0.113.1 6000 typ host";
    (void)b->add_local_candidate(host);
    // The loop condition also assigns ok, so running out of the ten seconds leaves it false and
    // the benchmark reports an error instead of measuring.
    const auto end = now + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !(ok = at_b.has_value())) pump();
  }
  static void move(Stack& from, Stack& to) {
    while (auto d = from.poll_write()) {
      // What the sender calls its local address is the receiver's peer address, so the two are
      // swapped before the datagram is handed over.
      std::swap(d->transport.local_addr, d->transport.peer_addr);
      (void)to.handle_read(std::move(*d));
    }
  }
  // One pass runs due timers, moves datagrams both ways and then handles events: ICE candidates
  // found by one stack are given to the other, and b's channel event of kind 0 fills at_b.
  void pump() {
    const auto now = std::chrono::steady_clock::now();
    for (auto* s : {a.get(), b.get()}) {
      if (auto t = s->poll_timeout(); t && *t <= now) (void)s->handle_timeout(now);
    }
    move(*a, *b);
    move(*b, *a);
    for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
      while (auto e = from->poll_event()) {
        if (e->kind == StackEventKind::IceCandidate) {
          if (auto init = e->get<RTCIceCandidate>()->to_init()) (void)to->add_remote_candidate(*init);
        }
        if (const auto* dc = e->get<StackDataChannelEvent>(); dc && from == b.get() && dc->kind == 0)
          at_b = dc->channel_id;
      }
    }
  }
};

void BM_StackDataChannel(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  StackPair p;
  if (!p.ok) {
    state.SkipWithError("the stacks did not connect");
    return;
  }
  const std::vector<std::uint8_t> message(size, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!p.a->send_data_channel(p.id, false, message)) state.SkipWithError("send refused");
    }
    int got = 0;
    while (got < kBatch) {
      p.pump();
      while (auto m = p.b->poll_data_channel_message()) {
        benchmark::DoNotOptimize(m->data.data());
        ++got;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_StackDataChannel)->Arg(1024)->Arg(65536);

// Two connected DTLS endpoints, application data from client to server.
struct DtlsPair {
  std::unique_ptr<DtlsEndpoint> client, server;
  bool ok = false;

  // Each endpoint is given the fingerprint of the other's certificate, which is what it checks the
  // peer against. The handshake then gets at most 100 rounds of move.
  DtlsPair() {
    auto client_cert = Certificate::generate().value();
    auto server_cert = Certificate::generate().value();
    client = DtlsEndpoint::create(client_cert, {}).value();
    server = DtlsEndpoint::create(server_cert, {}).value();
    (void)server->start(DtlsRole::Server, {{"sha-256", client_cert->sha256_fingerprint()}});
    (void)client->start(DtlsRole::Client, {{"sha-256", server_cert->sha256_fingerprint()}});
    for (int i = 0; i < 100 && !ok; ++i) {
      move();
      // Both ends must be connected: one side can finish the handshake while its last flight has
      // still to reach the other.
      ok = client->state() == RTCDtlsTransportState::Connected &&
           server->state() == RTCDtlsTransportState::Connected;
    }
  }
  void move() {
    while (auto d = client->poll_datagram()) (void)server->handle_datagram(*d);
    while (auto d = server->poll_datagram()) (void)client->handle_datagram(*d);
  }
};

// Raw DTLS records: each message cut into records of SCTP's packet size,
// sealed, carried and opened, with no SCTP.
void BM_DtlsRecords(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  DtlsPair p;
  if (!p.ok) {
    state.SkipWithError("DTLS did not connect");
    return;
  }
  const std::vector<std::uint8_t> message(size, 0x5A);
  std::vector<std::uint8_t> assembled;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // The same cut as in the copy floor, so 65536 bytes become 55 records.
      for (std::size_t at = 0; at < size; at += kRecord) {
        const auto n = std::min(kRecord, size - at);
        if (!p.client->write_application(std::span(message).subspan(at, n)))
          state.SkipWithError("write refused");
      }
      p.move();
      assembled.clear();
      while (auto d = p.server->poll_application()) assembled.insert(assembled.end(), d->begin(), d->end());
      // Nothing here retransmits, so a lost or refused record would show up as a short message.
      if (assembled.size() != size) state.SkipWithError("records lost");
      benchmark::DoNotOptimize(assembled.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DtlsRecords)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
