#pragma once
// Two stacks in one process over a scripted network: every datagram either
// side writes is handed to the other (unless the test's filter drops it).
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/registry.hpp"
#include "stack/stack.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::stack::testing {

inline RTCRtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111, ""};
}

// An Opus packet whose payload and timestamp follow from its sequence number.
inline wire::RtpPacket opus_packet(std::uint32_t ssrc, std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = 480u * seq;
  p.header.ssrc = ssrc;
  std::vector<std::uint8_t> payload(60, static_cast<std::uint8_t>(seq));
  p.payload = wire::SharedBytes(payload);
  return p;
}

inline StackConfig audio_config(StackSettings settings = {}) {
  StackConfig c;
  (void)c.media_engine.register_codec(opus_codec(), MediaKind::Audio);
  (void)c.media_engine.register_codec({{"audio/red", 48000, 2, "111/111", {}}, 63, ""}, MediaKind::Audio);
  c.interceptors = register_default_interceptors(c.media_engine, {}).value();
  c.settings = settings;
  return c;
}

inline TrackDescription audio_track(std::string id, std::uint32_t ssrc) {
  TrackCoding coding;
  coding.ssrc = ssrc;
  coding.codec = opus_codec().capability;
  return TrackDescription::make("zelko", std::move(id), "microphone", MediaKind::Audio, {coding});
}

struct Side {
  std::unique_ptr<Stack> stack;
  std::string host;  // candidate address
  std::uint16_t port = 0;
  std::vector<StackEvent> events;
  std::vector<MediaMessage> media;

  bool connected() const { return stack->connection_state() == RTCPeerConnectionState::Connected; }
  template <class T>
  std::vector<T> events_of(StackEventKind kind) const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (e.kind == kind)
        if (const auto* p = e.get<T>()) out.push_back(*p);
    }
    return out;
  }
};

struct TwoStacks {
  using Clock = std::chrono::steady_clock;
  // DTLS retransmission runs on OpenSSL's own clock, so the script's clock
  // follows the real one: the scripted instants never run ahead of it.
  Instant now = Clock::now();
  Side a, b;
  // Return false to drop a datagram; `from_a` tells the direction.
  std::function<bool(bool from_a, const StackDatagram&)> filter;
  std::deque<std::pair<bool, StackDatagram>> held;  // reordered delivery, see hold_next
  std::size_t delivered = 0;
  // DTLS retransmission needs the real clock to move: with this set, every step
  // waits until the real clock has caught up with the script's.
  bool real_time = false;

  explicit TwoStacks(StackSettings settings = {}) {
    a.stack = Stack::create(now, audio_config(settings)).value();
    b.stack = Stack::create(now, audio_config(settings)).value();
    a.host = "198.51.100.1";
    a.port = 5000;
    b.host = "203.0.113.1";
    b.port = 6000;
  }

  static stack::RTCIceCandidateInit host_candidate(const Side& s) {
    stack::RTCIceCandidateInit c;
    c.candidate = "candidate:1 1 udp 2130706431 " + s.host + " " + std::to_string(s.port) + " typ host";
    return c;
  }

  Result<void> negotiate(Side& offerer, Side& answerer,
                         std::optional<RTCOfferOptions> options = std::nullopt) {
    auto offer = offerer.stack->create_offer(options);
    if (!offer) return std::unexpected(offer.error());
    if (auto r = offerer.stack->set_local_description(now, *offer); !r) return r;
    if (auto r = answerer.stack->set_remote_description(now, *offer); !r) return r;
    auto answer = answerer.stack->create_answer(std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    if (auto r = answerer.stack->set_local_description(now, *answer); !r) return r;
    return offerer.stack->set_remote_description(now, *answer);
  }

  void gather() {
    (void)a.stack->add_local_candidate(host_candidate(a));
    (void)b.stack->add_local_candidate(host_candidate(b));
    (void)a.stack->add_local_candidate({});
    (void)b.stack->add_local_candidate({});
  }

  // Events of one side; local candidates trickle to the other.
  void take_events(Side& from, Side& to) {
    while (auto e = from.stack->poll_event()) {
      if (e->kind == StackEventKind::IceCandidate) {
        if (auto init = e->get<RTCIceCandidate>()->to_init()) (void)to.stack->add_remote_candidate(*init);
      }
      from.events.push_back(std::move(*e));
    }
    while (auto m = from.stack->poll_media()) from.media.push_back(std::move(*m));
  }

  void deliver(bool from_a, StackDatagram d) {
    auto& to = from_a ? b : a;
    ++delivered;
    d.now = now;
    std::swap(d.transport.local_addr, d.transport.peer_addr);  // as the receiver sees it
    (void)to.stack->handle_read(std::move(d));
  }

  // One pass: move every datagram, then run the timers that are due.
  bool pass() {
    bool moved = false;
    for (bool from_a : {true, false}) {
      auto& from = from_a ? a : b;
      while (auto d = from.stack->poll_write()) {
        moved = true;
        if (filter && !filter(from_a, *d)) continue;
        deliver(from_a, std::move(*d));
      }
    }
    take_events(a, b);
    take_events(b, a);
    return moved;
  }

  void advance(std::chrono::milliseconds step) {
    now += step;
    if (real_time) std::this_thread::sleep_until(now);
    auto real = Clock::now();
    if (now < real) now = real;
    for (auto* s : {&a, &b}) {
      auto t = s->stack->poll_timeout();
      if (t && *t <= now) (void)s->stack->handle_timeout(now);
    }
  }

  // Runs until `done` or the scripted time runs out.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10),
                 std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    auto end = now + limit;
    while (now < end) {
      while (pass()) {
      }
      if (done()) return true;
      advance(step);
    }
    while (pass()) {
    }
    return done();
  }

  bool connect() {
    return run_until([&] { return a.connected() && b.connected(); });
  }
};

}  // namespace zelko::stack::testing
