#pragma once
// The task that owns one peer connection's I/O: its UDP sockets, ICE-TCP
// listeners and connections, the optional mDNS socket, the STUN gatherer, the
// TURN relayer and every timer. It feeds the stack, sends what the stack and
// the gatherers queue, hands the stack's news to the event handler one call
// at a time and routes received media to the tracks and data channels.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/select.hpp"
#include "webrtc/peer_connection/driver/burst_reader.hpp"
#include "webrtc/peer_connection/driver/parked_sockets.hpp"
#include "webrtc/peer_connection/driver/receive_slot.hpp"
#include "webrtc/peer_connection/driver/repeat_tally.hpp"
#include "webrtc/peer_connection/driver/timeout_pacer.hpp"
#include "webrtc/peer_connection/driver/transmit_plan.hpp"
#include "webrtc/peer_connection/shared.hpp"
#include "webrtc/transport/local_address.hpp"
#include "webrtc/transport/stun_gatherer.hpp"
#include "webrtc/transport/tcp_transport.hpp"
#include "webrtc/transport/turn_relayer.hpp"

namespace zelko::webrtc::peer_connection {

struct DriverConfig {
  std::vector<std::string> udp_bind_addresses;
  std::vector<std::string> tcp_bind_addresses;
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
  std::optional<wire::Duration> turn_refresh_interval;
  std::shared_ptr<const wire::crypto::Provider> crypto;
  bool mdns = false;
  std::shared_ptr<transport::TurnTimeouts> turn_timeouts;  // none: not counted
};

using InitSender = Sender<Result<void>>;
using DoneSender = Sender<bool>;

// Resolves the configured local address texts in order; unspecified addresses
// become the machine's usable interface addresses (expanded). Duplicates go.
Result<std::vector<transport::BindAddress>> resolve_bind_addresses(const std::vector<std::string>& texts);

class Driver final : private media_stream::RtpOutbox::InlineSend {
 public:
  // The task body: runs the loop, then marks the connection closed and
  // empties its queue registries so every reader sees its queue end.
  static boost::asio::awaitable<void> run_task(DriverConfig config, SharedPtr shared,
                                               CommandReceiver commands, InitSender init_result,
                                               DoneSender driver_done);

  Driver(DriverConfig config, SharedPtr shared, CommandReceiver commands, runtime::Executor ex);
  ~Driver() override;

 private:
  using AddrSet = std::set<wire::SocketAddr, transport::SocketAddrLess>;

  boost::asio::awaitable<Result<void>> run(InitSender& init_result);
  boost::asio::awaitable<Result<void>> bind_sockets();
  void receive_setup();
  boost::asio::awaitable<Result<bool>> pass();  // true: the loop ends with success

  // Inbound.
  Result<void> handle_datagram(const wire::DatagramView& datagram);
  void handle_datagram_batch(const wire::SocketAddr& local, const wire::SocketAddr& peer,
                             std::span<const std::uint8_t> buffer, std::size_t len, std::size_t stride);
  void feed_stack(std::vector<wire::StampedDatagram> datagrams);

  // Outbound.
  boost::asio::awaitable<void> drain_outputs();
  boost::asio::awaitable<void> drain_relayer();
  boost::asio::awaitable<Result<void>> write_transmit(const wire::StampedDatagram& d);
  boost::asio::awaitable<Result<void>> send_batch(runtime::AsyncUdpSocket& socket,
                                                  const wire::SocketAddr& dest,
                                                  std::optional<std::uint8_t> ecn,
                                                  std::span<const std::uint8_t> contents,
                                                  std::size_t segment);
  boost::asio::awaitable<void> send_stack_datagrams(std::span<const wire::StampedDatagram> datagrams);
  LocalPath local_path(const wire::SocketAddr& local) const;
  // The send step a pusher runs under the send token while the Driver is parked.
  bool send_queued() override;
  // Sends what leaves without waiting, in order; the rest goes to the carry list.
  // False when anything was carried.
  bool send_without_waiting(std::vector<wire::StampedDatagram>& datagrams);
  std::size_t try_send_step(std::span<const wire::StampedDatagram> datagrams, const TransmitStep& step);
  // After a failed send of n datagrams from local.
  void park_on_unreachable(const wire::SocketAddr& local, const Error& error, std::size_t n = 1);
  void note_sent(const wire::SocketAddr& local);
  // Our RTP as it met the network: left a socket, or never did.
  void count_rtp(std::span<const std::uint8_t> datagram, bool left);
  void count_rtp(std::span<const wire::StampedDatagram> run, bool left);
  void start_releases();
  boost::asio::awaitable<void> release_turn_allocations();

  // Event pump, media and data channels.
  boost::asio::awaitable<bool> handle_events();
  void end_of_candidates();
  void add_local_candidate(const stack::RTCIceCandidateInit& c, std::string_view trace,
                           std::string_view refused);
  boost::asio::awaitable<void> dispatch_event(stack::StackEvent event);
  boost::asio::awaitable<void> handle_track_event(const stack::StackTrackEvent& event);
  void route_media(stack::MediaMessage message);
  void refused_rtp(StackPump& s, const Error& error, wire::Instant now);
  void write_sender_rtp(StackPump& s, stack::RTCRtpSenderId id, wire::RtpPacket packet, wire::Instant now);
  // The local tracks' packets queued since the last pass, under one stack lock.
  void write_queued_rtp();
  void write_ring(StackPump& s, wire::Instant now);
  void note_ring_drops(wire::Instant now);
  // What the once-a-second lines have not told yet, when the Driver ends.
  void tell_untold();
  boost::asio::awaitable<void> handle_data_channel_event(const stack::StackDataChannelEvent& event);
  bool flush_data_channel_events();

  // Gathering and commands.
  boost::asio::awaitable<void> gather();
  boost::asio::awaitable<Result<bool>> handle_command(DriverCommand command);
  boost::asio::awaitable<Result<void>> rebind();

  // Timers and the wait.
  std::optional<wire::Instant> next_deadline();
  Result<void> handle_timeouts(wire::Instant now);
  boost::asio::awaitable<Result<bool>> wait(wire::Duration timer);
  void arm_alarm(wire::Duration timer);
  boost::asio::awaitable<Result<void>> handle_receive(std::size_t index);
  bool any_receive_ready() const;

  DriverConfig config_;
  SharedPtr shared_;
  CommandReceiver commands_;
  runtime::Executor ex_;
  runtime::RuntimePtr runtime_;

  Select select_;
  Alarm alarm_;
  std::optional<SteadyClock::time_point> alarm_due_;  // what the armed alarm waits for
  bool alarm_idle_ = false;                           // nothing was scheduled
  TimeoutPacer pacer_;

  std::vector<RTCIceServer> ice_servers_;
  RTCIceTransportPolicy policy_;
  std::optional<command::UpdateIceConfiguration> pending_configuration_;

  std::unique_ptr<transport::StunGatherer> gatherer_;
  std::unique_ptr<transport::TurnRelayer> relayer_;
  std::unique_ptr<transport::TcpTransport> tcp_;
  std::map<wire::SocketAddr, std::shared_ptr<runtime::AsyncUdpSocket>, transport::SocketAddrLess>
      udp_sockets_;
  std::shared_ptr<runtime::AsyncUdpSocket> mdns_socket_;
  ParkedSockets parked_;
  std::vector<std::uint8_t> staging_;
  std::vector<wire::StampedDatagram> outgoing_;  // the stack's datagrams of one drain
  std::vector<TransmitStep> steps_;
  // Under the send token while the Driver is parked: the datagrams a pusher took
  // from the stack, what it left for the next drain, and the deadline the wait is for.
  std::vector<wire::StampedDatagram> inline_out_;
  std::vector<wire::StampedDatagram> carry_;
  std::optional<wire::Instant> wait_deadline_;
  std::vector<stack::MediaMessage> media_;  // the stack's media of one pass
  std::unique_ptr<BurstReader> burst_;      // made once, after the first binding
  std::vector<std::unique_ptr<ReceiveSlot>> receives_;
  std::size_t live_receives_ = 0;
  data_channel::PendingDataChannelEvents pending_events_;
  // Relays given up at close: what the stack still addresses from them is not sent.
  AddrSet released_relays_;

  // Lines a peer or the network can make once a packet, told once a second;
  // each keeps the text of its last occurrence for the line at the end.
  struct Repeated {
    RepeatTally tally;
    std::string last;
  };
  Repeated rtp_queue_refused_;  // a remote track's reader falls behind or is gone
  Repeated rtp_not_ready_;      // media before the transport first connects
  Repeated rtp_refused_;        // media refused once it had connected
  Repeated rtp_outbox_full_;    // local tracks wrote faster than the Driver took their packets
  Repeated no_socket_;          // the stack still sends from addresses a rebind let go
  bool media_connected_ = false;

  bool cycle_open_ = false;
  bool gatherer_finished_ = false;
  bool relayer_finished_ = false;
};

}  // namespace zelko::webrtc::peer_connection
