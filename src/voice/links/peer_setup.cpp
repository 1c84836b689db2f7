/*
 * Gathers what one friend's connection needs and builds it. build_link creates the shared records
 * first, derives the relay wait, has peer_stack_config turn both into a stack configuration, and
 * awaits the builder. Only then does it add the local track. The counters, ring slot and loss
 * record go both to the connection's side and into the returned LinkParts, so the engine reads
 * what the connection's tasks write. The crypto warm-up stands apart and may run before any link
 * exists.
 */
#include "voice/links/peer_setup.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "stack/srtp.hpp"
#include "voice/links/buffered_runtime.hpp"
#include "voice/links/ice_settings.hpp"
#include "voice/links/peer_callbacks.hpp"
#include "voice/media/stream_seed.hpp"
#include "voice/rehearsal/env_switches.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kRedPayload = 63;
constexpr std::uint16_t kMaxBindingRequests = 28;
constexpr std::uint16_t kSrtpReplayWindow = 2048;

}  // namespace

stack::RTCRtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, kOpusPayloadType, ""};
}

// "111/111" names the payload type of the primary and the redundant block, so it must change
// together with kOpusPayloadType.
stack::RTCRtpCodecParameters red_codec() { return {{"audio/red", 48000, 2, "111/111", {}}, kRedPayload, ""}; }

bool is_stale_answer_error(std::string_view error) {
  // Matches the stack's wording: if that text changes, late answers count as ordinary failures.
  return error.find("invalid proposed signaling state transition") != std::string_view::npos;
}

// The first match wins: a friend both in the relayed links and remembered waits 0, not 500 ms. An
// unknown friend's relay waits 4 s, which gives direct routes time to succeed first.
Duration relay_acceptance_wait(bool force_relay, bool in_relayed_links, bool remembered_relayed) {
  if (force_relay || in_relayed_links) return Duration::zero();
  if (remembered_relayed) return 500ms;
  return 4s;
}

Result<stack::StackConfig> peer_stack_config(const VoiceConfig& config, Duration relay_wait, bool with_red,
                                             std::shared_ptr<rtcp::LossRecord> loss) {
  stack::StackConfig c;
  if (auto r = c.media_engine.register_codec(opus_codec(), stack::MediaKind::Audio); !r)
    return std::unexpected(r.error());
  if (with_red) {
    if (auto r = c.media_engine.register_codec(red_codec(), stack::MediaKind::Audio); !r)
      return std::unexpected(r.error());
  }
  auto registry = stack::register_default_interceptors(c.media_engine, {});
  if (!registry) return std::unexpected(registry.error());
  // The tap joins the registry that already holds the default interceptors and fills the same
  // record that build_link keeps in parts.loss.
  c.interceptors = rtcp::register_loss_tap(std::move(*registry), std::move(loss));

  c.configuration.ice_servers = ice_servers(config);
  c.configuration.ice_transport_policy =
      config.force_relay ? stack::RTCIceTransportPolicy::Relay : stack::RTCIceTransportPolicy::All;

  auto& s = c.settings;
  // Four keepalive intervals of 500 ms fit into this time, so one lost keepalive does not make the
  // link disconnected.
  s.ice_disconnected_timeout = 2s;
  s.ice_keepalive_interval = 500ms;
  s.ice_check_interval = 50ms;
  s.host_acceptance_wait = 0ms;
  s.server_reflexive_acceptance_wait = 100ms;
  s.peer_reflexive_acceptance_wait = 100ms;
  s.relay_acceptance_wait = relay_wait;
  s.ice_max_binding_requests = kMaxBindingRequests;
  s.mdns_mode = ice::MdnsMode::Disabled;
  s.srtp_replay_window = kSrtpReplayWindow;
  return c;
}

std::uint32_t link_ssrc(UserId user) {
  const std::uint64_t parts[2] = {wall_clock_nanos(), static_cast<std::uint64_t>(user.value())};
  std::array<std::uint8_t, sizeof parts> bytes{};
  std::memcpy(bytes.data(), parts, sizeof parts);
  const auto low = static_cast<std::uint32_t>(process_hash(bytes));
  // The hash is cut to its low 32 bits, which can be 0; 0 becomes 1, and every other value stays
  // as it is.
  return low <= 1 ? 1 : low;
}

std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> local_audio_track(UserId user,
                                                                             std::uint32_t ssrc) {
  stack::TrackCoding coding;
  coding.ssrc = ssrc;
  coding.codec = opus_codec().capability;
  return webrtc::media_stream::TrackLocalStaticRtp::create(stack::TrackDescription::make(
      "zelko", "mic-for-" + std::to_string(user.value()), "microphone", stack::MediaKind::Audio, {coding}));
}

// The request is taken by value because it is still read after the co_await, when a caller's
// object could be gone.
boost::asio::awaitable<Result<LinkParts>> build_link(LinkRequest request, NoticeSender notices) {
  LinkParts parts;
  parts.rx_counters = std::make_shared<RxCounters>();
  parts.ring_slot = std::make_shared<reopen::RingSlot>();
  parts.loss = std::make_shared<rtcp::LossRecord>();

  const auto relay_wait =
      relay_acceptance_wait(request.voice.force_relay, request.in_relayed_links, request.remembered_relayed);
  auto config = peer_stack_config(request.voice, relay_wait, !no_red(), parts.loss);
  if (!config) co_return std::unexpected(config.error());
  // A list that is set replaces the configured servers even when it is empty; the transport policy
  // chosen from force_relay stays.
  if (request.servers) config->configuration.ice_servers = std::move(*request.servers);

  webrtc::peer_connection::PeerConnectionBuilder builder;
  builder.stack_config = std::move(*config);
  builder.udp_bind_addresses =
      request.udp_addresses.empty() ? probe_ipv6() : std::move(request.udp_addresses);
  builder.rebind_on_restart = true;
  builder.turn_timeouts = request.turn_timeouts;
  builder.runtime = sockets::peer_runtime(sockets::kPeerSocketBuffer, request.knobs, request.reactors);
  builder.handler = std::make_shared<PeerCallbacks>(std::move(notices), parts.rx_counters, parts.ring_slot,
                                                    request.user, request.generation);
  auto pc = co_await builder.build();
  if (!pc) co_return std::unexpected(pc.error());
  parts.pc = std::move(*pc);

  // The same number goes into the track's coding and into parts, so both must come from this one
  // call: a second call would hash a later time.
  parts.ssrc = link_ssrc(request.user);
  parts.track = local_audio_track(request.user, parts.ssrc);
  auto sender = parts.pc->add_track(parts.track);
  if (!sender) {
    // The connection is already running here, so it is closed before the error drops the last use
    // of parts.
    co_await parts.pc->close();
    co_return std::unexpected(sender.error());
  }
  parts.sender = std::move(*sender);
  co_return parts;
}

void warm_up_link_crypto() {
  // Joined at exit, so no static destructor runs while the start-up is still going.
  struct WarmUp {
    std::thread thread;
    ~WarmUp() {
      // Destroying a joinable thread ends the process; the test covers a thread that never
      // started.
      if (thread.joinable()) thread.join();
    }
  };
  static WarmUp warm_up;
  static std::once_flag once;
  // The exception is caught inside the lambda, so a failed start still counts as done and later
  // calls do not try again.
  std::call_once(once, [] {
    try {
      warm_up.thread = std::thread([] { (void)stack::ensure_srtp_initialised(); });
    } catch (const std::system_error&) {
      // The first link's build starts it instead.
    }
  });
}

}  // namespace zelko::voice::engine
