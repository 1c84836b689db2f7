#pragma once
// The peer-connection layer's names for base's async primitives: the lock,
// the channel ends and the wake-up event that wakes every waiter.
//
//   Mutex<State> m(State{});        auto guard = co_await m.lock();  guard->field = 1;
//   auto [tx, rx] = bounded_channel<Cmd>(256);  co_await tx.send(cmd);  auto v = co_await rx.recv();
//   Notify wake;  auto l = wake.listen();  ...;  co_await l.wait();
#include "base/async_mutex.hpp"
#include "base/broadcast_notify.hpp"
#include "base/channel.hpp"

namespace zelko::webrtc::runtime {

template <class T>
using Mutex = zelko::AsyncMutex<T>;
using Notify = zelko::BroadcastNotify;
using zelko::Receiver;
using zelko::Sender;
using zelko::TrySendError;

}  // namespace zelko::webrtc::runtime
