/*
 * Runs two timers together, so that unheard time starts only while the friend's time in the call
 * is running.
 */
#include "voice/model/hearing.hpp"

namespace zelko::voice::model {

void Hearing::on_audio(Instant now) {
  in_call_.begin(now);
  unheard_.end(now);
}

void Hearing::on_connection_lost(Instant now) {
  if (in_call_.since) unheard_.begin(now);
}

void Hearing::on_left(Instant now) {
  unheard_.end(now);
  in_call_.end(now);
}

}  // namespace zelko::voice::model
