#pragma once
// The links' side of the call's audio: each friend's ring into the open pipeline and its send
// entry, the friends' gains kept across pipelines, and what the audio says through the links.
// Runs on the engine thread only.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_owner.hpp"
#include "voice/audio_control/pipeline_port.hpp"
#include "voice/links/peer_links.hpp"
#include "voice/records/event.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

// One friend as the 50 ms tick hears it.
struct FriendHearing {
  UserId user;
  bool connected = false;
  float level = 0;
};

class LinkAudio {
 public:
  explicit LinkAudio(PeerLinks& links);

  // Every link, and each one built later, gets its ring into `pipeline` and its send entry.
  void attach(PipelinePort& pipeline, std::shared_ptr<TxTrackList> tx_tracks);
  void detach() { links_.detach_audio(); }
  // An open of the devices runs beside the links, and its end.
  void opening() { links_.audio_opening(); }
  void opening_ended() { links_.audio_opening_ended(); }
  // Keeps each friend's leveling gain, so the next pipeline starts the friend there.
  void remember_gains();

  std::size_t friend_count() const { return links_.friend_ids().size(); }
  std::vector<FriendHearing> hearing();
  void set_speaking(UserId user, bool speaking);

  void emit(EngineEvent event) { links_.emit(std::move(event)); }
  void voice_error(std::string message) { links_.emit_voice_error(std::nullopt, std::move(message)); }

 private:
  PeerLinks& links_;
  std::map<UserId, float> remembered_gains_;
  ThreadOwner owner_;  // the engine thread, bound at the first call
};

}  // namespace zelko::voice::engine
