/*
 * Adds up separate periods of a state, and can include one still running.
 */
#include "voice/model/timed.hpp"

namespace zelko::voice::model {

void Timed::begin(Instant now) {
  // A repeated begin keeps the earlier start.
  if (!since) since = now;
}

void Timed::end(Instant now) {
  if (since) {
    total += age(*since, now);
    since.reset();
  }
}

Duration Timed::upto(Instant now) const { return since ? total + age(*since, now) : total; }

}  // namespace zelko::voice::model
