/*
 * Builds a PeerConnection whose command channel ends in the test, and runs coroutines against it
 * on an io_context. ScriptedConnection wires the script, the handler and the shared state
 * together; a test runs a coroutine through run_to_end and then reads what was queued with
 * drain_commands. Callbacks arrive in RecordingHandler as short texts. Data channel events collect
 * in a ChannelInbox, filled by a coroutine that read_channel starts and that advances only while
 * the same io_context runs.
 */
#pragma once
// Shared pieces of the peer-connection tests: running a coroutine to its end
// on a test io_context, a recording event handler, and a connection over a
// scripted stack whose command queue the test reads itself.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "scripted_stack.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/runtime/default_runtime.hpp"

namespace zelko::webrtc::testing {

template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  // An earlier run that ran out of work leaves the context stopped, and run() would then return at
  // once with the new task not started.
  io.restart();
  io.run();
  // Precondition: the task reaches its co_return during run(). One that throws, or waits for
  // something no handler on io delivers, leaves out empty.
  return std::move(*out);
}

inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.restart();
  io.run();
}

class RecordingHandler : public peer_connection::PeerConnectionEventHandler {
 public:
  std::vector<std::string> calls;
  std::vector<media_stream::TrackRemotePtr> tracks;
  // Runs inside a callback, before it returns (for tests that act from there).
  std::function<boost::asio::awaitable<void>(std::string_view)> inside;

  boost::asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate) override {
    co_await note("candidate");
  }
  boost::asio::awaitable<void> on_ice_connection_state_change(stack::RTCIceConnectionState s) override {
    co_await note(std::string("ice:") + std::string(stack::display_text(s)));
  }
  boost::asio::awaitable<void> on_ice_gathering_state_change(stack::RTCIceGatheringState s) override {
    co_await note(std::string("gathering:") + std::string(stack::display_text(s)));
  }
  boost::asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState s) override {
    co_await note(std::string("pc:") + std::string(stack::display_text(s)));
  }
  boost::asio::awaitable<void> on_track(media_stream::TrackRemotePtr track) override {
    // Stored before note, so a hook in inside already finds the track in the list.
    tracks.push_back(track);
    co_await note("track");
  }
  boost::asio::awaitable<void> on_data_channel(data_channel::DataChannelPtr channel) override {
    channels.push_back(std::move(channel));
    co_await note("data_channel");
  }
  std::vector<data_channel::DataChannelPtr> channels;

 private:
  boost::asio::awaitable<void> note(std::string what) {
    calls.push_back(what);
    // The view refers to the last element of calls, so a hook that waits while another callback is
    // recorded must copy the text first.
    if (inside) co_await inside(calls.back());
  }
};

// Everything a data channel's queue yields, read by a task of its own until the queue ends.
struct ChannelInbox {
  std::vector<data_channel::DataChannelEvent> events;
  bool ended = false;

  std::vector<data_channel::DataChannelEvent> messages() const {
    std::vector<data_channel::DataChannelEvent> out;
    for (const auto& e : events) {
      if (e.is_message()) out.push_back(e);
    }
    return out;
  }
  std::size_t count(stack::DataChannelEventKind kind) const {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.state_kind() == kind; });
  }
};

inline std::shared_ptr<ChannelInbox> read_channel(boost::asio::io_context& io,
                                                  data_channel::DataChannelPtr channel) {
  auto inbox = std::make_shared<ChannelInbox>();
  // The lambda holds the channel and the inbox by shared_ptr, so both live until the queue ends
  // even if the test drops its own.
  boost::asio::co_spawn(
      io,
      [channel, inbox]() -> boost::asio::awaitable<void> {
        while (auto e = co_await channel->next_event()) inbox->events.push_back(std::move(*e));
        // Tells a queue that has ended from one that merely has no event yet.
        inbox->ended = true;
      },
      boost::asio::detached);
  return inbox;
}

// A connection without a Driver: the test holds the command queue's receiver.
struct ScriptedConnection {
  explicit ScriptedConnection(bool rebind_on_restart = false,
                              std::shared_ptr<StackScript> s = std::make_shared<StackScript>(),
                              std::uint64_t data_channel_buffer_limit = 0) {
    script = std::move(s);
    auto [tx, rx] = bounded_channel<peer_connection::DriverCommand>(peer_connection::kCommandQueue);
    commands.emplace(std::move(rx));
    handler = std::make_shared<RecordingHandler>();
    shared = std::make_shared<peer_connection::PeerConnectionShared>(
        runtime::default_runtime(), handler, scripted_ports(script), std::move(tx), data_channel_buffer_limit,
        rebind_on_restart);
    // done_tx is local and goes away with the constructor, leaving pc with the receiving end.
    auto [done_tx, done_rx] = bounded_channel<bool>(1);
    pc = std::make_shared<peer_connection::PeerConnection>(shared, std::nullopt, std::move(done_rx), false);
  }

  // The names of the commands queued so far, in order.
  std::vector<std::string> drain_commands() {
    std::vector<std::string> names;
    for (;;) {
      auto [state, c] = commands->try_recv();
      // Empty and closed both end the loop, so the call never waits for a command.
      if (state != RecvState::Value) return names;
      auto text = peer_connection::debug_text(*c);
      // Cuts the arguments off: "Name(1)" and "Name 1" both give "Name", and a text with neither
      // character is kept whole.
      names.push_back(text.substr(0, text.find_first_of("( ")));
    }
  }

  std::shared_ptr<StackScript> script;
  std::optional<peer_connection::CommandReceiver> commands;
  std::shared_ptr<RecordingHandler> handler;
  peer_connection::SharedPtr shared;
  peer_connection::PeerConnectionPtr pc;
  // Declared last and so destroyed first: coroutines still suspended on it are torn down while the
  // handler, the script and the shared state exist.
  boost::asio::io_context io;
};

}  // namespace zelko::webrtc::testing
