/*
 * Joins the peer links to the audio pipeline. Attaching hands the links a set of callbacks that
 * turn link events into pipeline commands, with one packet ring per friend between the two. Gains
 * and levels come back through each link's receive counters, and the gains are remembered here so
 * that they survive a change of pipeline.
 */
#include "voice/call_audio/link_audio.hpp"

#include "audio/packet.hpp"
#include "voice/media/track_reader.hpp"
#include "voice/supervision/supervision.hpp"

namespace zelko::voice::engine {
namespace {

namespace cmd = audio::pipeline::cmd;

}  // namespace

LinkAudio::LinkAudio(PeerLinks& links) : links_(links) {}

void LinkAudio::attach(PipelinePort& pipeline, std::shared_ptr<TxTrackList> tx_tracks) {
  ZELKO_ASSERT_OWNER(owner_);
  // The callbacks keep this bare pointer and `this`, so both objects must outlive the AudioPath
  // given to the links.
  PipelinePort* port = &pipeline;
  links_.attach_audio(
      AudioPath{std::move(tx_tracks),
                [this, port](UserId user, const std::shared_ptr<RxCounters>& rx) {
                  auto [producer, consumer] = audio::packet::make_packet_ring();
                  // The link's own close keeps the freshest figure; the audio's is at most a second old.
                  std::optional<float> gain = links_.carried_gain(user);
                  // The link's own gain wins, then the remembered one; with neither, AddPeer
                  // carries no gain.
                  if (auto it = remembered_gains_.find(user); !gain && it != remembered_gains_.end())
                    gain = it->second;
                  port->send({cmd::AddPeer{gain, std::move(consumer), audio_stats_of(rx), user.value()}});
                  return std::move(producer);
                },
                [port](UserId user) { port->send({cmd::RemovePeer{user.value()}}); },
                [port](std::uint8_t loss) { port->send({cmd::SetExpectedLoss{loss}}); },
                [port](std::uint32_t bps) { port->send({cmd::SetBitrate{bps}}); }});
}

void LinkAudio::remember_gains() {
  ZELKO_ASSERT_OWNER(owner_);
  for (auto user : links_.friend_ids()) {
    const PeerLink* link = links_.find(user);
    if (!link || !link->parts.rx_counters) continue;
    const float gain = link->parts.rx_counters->audio.leveling_db.load(std::memory_order_relaxed);
    // A reading that carried_gain turns down leaves the friend's earlier value in place.
    if (carried_gain(gain)) remembered_gains_[user] = gain;
  }
}

std::vector<FriendHearing> LinkAudio::hearing() {
  ZELKO_ASSERT_OWNER(owner_);
  std::vector<FriendHearing> friends;
  for (auto user : links_.friend_ids()) {
    const PeerLink* link = links_.find(user);
    // Relaxed is enough for a lone figure that no other data depends on; without counters the
    // level is 0.
    const float level = link && link->parts.rx_counters
                            ? link->parts.rx_counters->audio.level.load(std::memory_order_relaxed)
                            : 0;
    friends.push_back({user, link && link->state == LinkState::Connected, level});
  }
  return friends;
}

void LinkAudio::set_speaking(UserId user, bool speaking) {
  ZELKO_ASSERT_OWNER(owner_);
  if (auto* link = links_.find(user)) link->speaking = speaking;
}

}  // namespace zelko::voice::engine
