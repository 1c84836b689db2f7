#pragma once
// How long a friend went unheard in a call, across its connections: from the
// moment the connection that carried it was lost until one carries its voice
// again. A pause the friend chose (muted) keeps its link up and is not counted;
// nor is the set-up before its first audio, nor the time after it left.
#include "voice/model/timed.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::model {

class Hearing {
 public:
  // Its received count grew: it is heard, and in the call with us from now on.
  void on_audio(Instant now);
  // Its connection fell, or we closed it: unheard from now until
  // audio comes again. Before its first audio this is still set-up.
  void on_connection_lost(Instant now);
  // It left the call with us: neither time runs on until its next audio.
  void on_left(Instant now);

  Duration unheard(Instant now) const { return unheard_.upto(now); }
  // The time in the call with us since its first audio.
  Duration in_call(Instant now) const { return in_call_.upto(now); }
  // Unheard for more than half of that time.
  bool mostly_unheard(Instant now) const { return unheard(now) * 2 > in_call(now); }

 private:
  Timed in_call_;
  Timed unheard_;
};

}  // namespace zelko::voice::model
