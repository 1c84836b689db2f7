#pragma once
// A name lookup that answers only when the test says so (or never, until the test
// ends): every name gets the addresses given for it, or none.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voice/links/server_resolver.hpp"

namespace zelko::voice::engine::names_test {

class SlowNames {
 public:
  SlowNames() = default;
  SlowNames(const SlowNames&) = delete;
  SlowNames& operator=(const SlowNames&) = delete;
  // Lookups still waiting are let go: their threads end with the test.
  ~SlowNames() { answer({}); }

  ServerResolver::Lookup lookup() const {
    return [s = state_](const std::string& name) {
      std::unique_lock lock(s->mutex);
      s->asked.push_back(name);
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->answered; });
      auto it = s->answers.find(name);
      return it == s->answers.end() ? std::vector<wire::SocketAddr>{} : it->second;
    };
  }
  void answer(std::map<std::string, std::vector<wire::SocketAddr>> answers) {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answers = std::move(answers);
    state_->answered = true;
    state_->changed.notify_all();
  }
  // The names asked so far, in order.
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  // Waits (bounded) until `count` lookups have started.
  bool wait_asked(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return state_->asked.size() >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    std::map<std::string, std::vector<wire::SocketAddr>> answers;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts calls of a `settled` callback and lets a test wait for them.
class SettledCount {
 public:
  std::function<void()> callback() const {
    return [s = state_] {
      std::lock_guard lock(s->mutex);
      ++s->count;
      s->changed.notify_all();
    };
  }
  bool wait(int count) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->count >= count; });
  }
  int count() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelko::voice::engine::names_test
