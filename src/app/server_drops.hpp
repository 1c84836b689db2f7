#pragma once
// How often the server connection dropped over a call and how long it was down.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zelko::zelko_call {

// The server connection over a call: how often it dropped (and, with
// --reconnect, came back) and how long it was down in all.
struct ServerDrops {
  std::uint32_t count = 0;
  std::chrono::steady_clock::duration down{};
};

// The drops as the call loop sees them: a Down event, then the next session's Connected.
class ServerOutages {
 public:
  void dropped(std::chrono::steady_clock::time_point now) {
    ++drops_.count;
    if (!since_) since_ = now;
  }
  void back(std::chrono::steady_clock::time_point now) {
    if (!since_) return;
    if (now > *since_) drops_.down += now - *since_;
    since_.reset();
  }
  // An outage still on counts up to `now`.
  ServerDrops until(std::chrono::steady_clock::time_point now) const {
    ServerOutages copy = *this;
    copy.back(now);
    return copy.drops_;
  }

 private:
  ServerDrops drops_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace zelko::zelko_call
