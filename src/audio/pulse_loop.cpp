/*
 * Serves libpulse's events in passes on one thread: deferred work first, then the freeing of dead
 * events, a rebuild of the poll set if it changed, a ppoll, and last the due timers and ready
 * descriptors. The mutex is held throughout a pass except around ppoll, which is when other
 * threads get in. The functions put in libpulse's table edit the event lists and flags and wake
 * the poll if it must notice. Freeing an event there just marks it dead, so a callback may free
 * its own event or another while the lists are being walked.
 */
#include "audio/pulse_loop.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "audio/priority.hpp"
#include "platform/thread_name.hpp"

namespace zelko::audio::device::pulse {

// libpulse holds the address of this object as its opaque event pointer, so it lives on the heap
// and stays put when the vector grows.
struct OwnLoop::Io {
  using Opaque = pa_io_event;
  OwnLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct OwnLoop::Timer {
  using Opaque = pa_time_event;
  OwnLoop* loop;
  pa_time_event_cb_t callback;
  void* userdata;
  // Starts false: time_restart turns it on when it is given a time.
  bool enabled = false;
  // On the monotonic clock, in µs; `when` is the time as libpulse gave it.
  std::int64_t due_us = 0;
  timeval when{};
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct OwnLoop::Defer {
  using Opaque = pa_defer_event;
  OwnLoop* loop;
  pa_defer_event_cb_t callback;
  void* userdata;
  bool enabled = true;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace {

std::int64_t clock_us(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// libpulse hands a loop that is not its own wall-clock times; the loop waits
// on the monotonic clock.
std::int64_t monotonic_due(const timeval& tv) {
  const std::int64_t wall = static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
  // Carries the remaining time over to the other clock: with the wall clock at 5,000,000 µs, a
  // time of 5,010,000 and the monotonic clock at 800,000, the result is 810,000. A later step of
  // the wall clock doesn't move it.
  return clock_us(CLOCK_MONOTONIC) + (wall - clock_us(CLOCK_REALTIME));
}

short to_poll(pa_io_event_flags_t f) {
  return static_cast<short>((f & PA_IO_EVENT_INPUT ? POLLIN : 0) | (f & PA_IO_EVENT_OUTPUT ? POLLOUT : 0) |
                            (f & PA_IO_EVENT_ERROR ? POLLERR : 0) | (f & PA_IO_EVENT_HANGUP ? POLLHUP : 0));
}

// A descriptor closed under a live event is an error to its owner, not a
// wake-up to ignore (ppoll would report it at once, again and again).
pa_io_event_flags_t from_poll(short r) {
  return static_cast<pa_io_event_flags_t>(
      (r & POLLIN ? PA_IO_EVENT_INPUT : 0) | (r & POLLOUT ? PA_IO_EVENT_OUTPUT : 0) |
      (r & (POLLERR | POLLNVAL) ? PA_IO_EVENT_ERROR : 0) | (r & POLLHUP ? PA_IO_EVENT_HANGUP : 0));
}

template <class Event, class Opaque>
Event* event_of(Opaque* e) {
  return reinterpret_cast<Event*>(e);
}

// Frees the first event marked dead, after its destroy callback; false when none is.
template <class Event>
bool sweep_one(std::vector<std::unique_ptr<Event>>& events, pa_mainloop_api* api) {
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (!(*it)->dead) continue;
    // Taken out of the vector before the callback runs: the callback may add events and move the
    // vector, which would leave the iterator stale. The object itself lives until this function
    // returns.
    const std::unique_ptr<Event> gone = std::move(*it);
    events.erase(it);
    if (gone->destroy)
      gone->destroy(api, reinterpret_cast<typename Event::Opaque*>(gone.get()), gone->userdata);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<EventLoop> make_own_loop(const std::string& thread_name, bool realtime) {
  return std::make_unique<OwnLoop>(thread_name, realtime);
}

OwnLoop::OwnLoop(std::string thread_name, bool realtime)
    : name_(std::move(thread_name)), realtime_(realtime), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  api_.userdata = this;
  api_.io_new = &OwnLoop::io_new;
  api_.io_enable = &OwnLoop::io_enable;
  api_.io_free = &OwnLoop::io_free;
  api_.io_set_destroy = &OwnLoop::io_set_destroy;
  api_.time_new = &OwnLoop::time_new;
  api_.time_restart = &OwnLoop::time_restart;
  api_.time_free = &OwnLoop::time_free;
  api_.time_set_destroy = &OwnLoop::time_set_destroy;
  api_.defer_new = &OwnLoop::defer_new;
  api_.defer_enable = &OwnLoop::defer_enable;
  api_.defer_free = &OwnLoop::defer_free;
  api_.defer_set_destroy = &OwnLoop::defer_set_destroy;
  api_.quit = &OwnLoop::quit;
  // Kept for start(), which reports it, since a constructor has no result to return.
  if (wake_fd_ < 0) wake_error_ = errno;
}

OwnLoop::~OwnLoop() {
  // The thread must be gone before the events are, as it uses them without the lock held while it
  // polls.
  stop();
  // Destroy callbacks may call back into the interface, which expects the lock.
  MutexLock lock(mutex_);
  for (auto& io : ios_) io->dead = true;
  for (auto& t : timers_) t->dead = true;
  for (auto& d : defers_) d->dead = true;
  sweep();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<void> OwnLoop::start() {
  if (wake_fd_ < 0)
    return fail(std::string("could not create the sound server loop: ") + std::strerror(wake_error_));
  try {
    // std::thread throws when no thread can be made; that becomes an ordinary error result here.
    thread_ = std::thread(&OwnLoop::run, this);
  } catch (const std::system_error& e) {
    return fail(std::string("could not start the sound server loop: ") + e.code().message());
  }
  // Named before start returns, so that tools and tests find it at once.
  pthread_setname_np(thread_.native_handle(), platform::kernel_thread_name(name_).c_str());
  return {};
}

void OwnLoop::stop() {
  {
    // The lock is dropped before the join, because the loop has to take it back after ppoll to see
    // quit_. A second call finds nothing to join.
    MutexLock lock(mutex_);
    quit_ = true;
    changed();
  }
  if (thread_.joinable()) thread_.join();
}

// A condition variable can also wake without a signal, so callers check their condition again in a
// loop.
void OwnLoop::wait() { signal_.wait(mutex_); }

void OwnLoop::run() {
  // Left on this thread as it ends.
  std::optional<priority::MmcssGuard> raise;
  if (realtime_) raise.emplace(priority::raise_device_thread());
  UniqueLock lock(mutex_);
  for (;;) {
    run_deferred();
    sweep();
    if (quit_) break;
    if (dirty_) rebuild();
    timespec room{};
    const timespec* limit = timeout(room);
    // Set before the unlock, so that the first thread to get the mutex already sees a poll to
    // wake. Set later, its change could go unnoticed until something else ended the sleep.
    polling_ = true;
    lock.unlock();
    // The set is read here without the lock: other threads set dirty_ and leave fds_ alone. Events
    // freed meanwhile are merely marked, so the pointers in polled_ hold until the next sweep.
    const int ready = ::ppoll(fds_.data(), fds_.size(), limit, nullptr);
    lock.lock();
    polling_ = false;
    polls_.fetch_add(1, std::memory_order_relaxed);
    // Written under the lock before we took it back: there is something to read.
    if (wake_sent_) {
      eventfd_t count = 0;
      (void)eventfd_read(wake_fd_, &count);
      wake_sent_ = false;
    }
    dispatch_timers();
    // On failure, such as a signal's interruption, ready is -1 and revents may be left from an
    // earlier poll, so they aren't read.
    if (ready > 0) dispatch_io();
  }
}

void OwnLoop::run_deferred() {
  // By index: a callback may add events, and the vector may move.
  for (std::size_t i = 0; i < defers_.size(); ++i) {
    Defer* d = defers_[i].get();
    if (d->enabled && !d->dead) d->callback(&api_, reinterpret_cast<pa_defer_event*>(d), d->userdata);
  }
}

void OwnLoop::dispatch_timers() {
  std::optional<std::int64_t> now;
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    Timer* t = timers_[i].get();
    if (!t->enabled || t->dead) continue;
    // Read once, and not at all when no timer is enabled; every timer of the pass is compared with
    // the same moment.
    if (!now) now = clock_us(CLOCK_MONOTONIC);
    if (t->due_us > *now) continue;
    // Turned off before the callback, which may set the timer again with time_restart; turning it
    // off afterwards would undo that.
    t->enabled = false;
    t->callback(&api_, reinterpret_cast<pa_time_event*>(t), &t->when, t->userdata);
  }
}

void OwnLoop::dispatch_io() {
  // Starts past the eventfd, whose entry in polled_ is null. Events added by callbacks wait for
  // the next rebuild, so both vectors keep their size here.
  for (std::size_t i = 1; i < fds_.size(); ++i) {
    if (fds_[i].revents == 0) continue;
    Io* io = polled_[i];
    // An earlier callback, or another thread during the poll, may have freed this event.
    if (!io->dead)
      io->callback(&api_, reinterpret_cast<pa_io_event*>(io), io->fd, from_poll(fds_[i].revents),
                   io->userdata);
  }
}

// One at a time: a destroy callback may free or add other events.
void OwnLoop::sweep() {
  while (sweep_one(ios_, &api_) || sweep_one(timers_, &api_) || sweep_one(defers_, &api_)) {
  }
}

// fds_ and polled_ are filled in step, so one index finds both the poll result and its event.
void OwnLoop::rebuild() {
  fds_.clear();
  polled_.clear();
  fds_.push_back({wake_fd_, POLLIN, 0});
  polled_.push_back(nullptr);
  for (const auto& io : ios_) {
    if (io->dead) continue;
    // A disabled event stays in the set with no events asked, as libpulse's own
    // loop keeps it: hang-ups and errors still reach it.
    fds_.push_back({io->fd, to_poll(io->events), 0});
    polled_.push_back(io.get());
  }
  dirty_ = false;
}

const timespec* OwnLoop::timeout(timespec& room) {
  for (const auto& d : defers_) {
    if (d->enabled && !d->dead) {
      room = {};
      return &room;
    }
  }
  std::optional<std::int64_t> due;
  for (const auto& t : timers_)
    if (t->enabled && !t->dead && (!due || t->due_us < *due)) due = t->due_us;
  if (!due) return nullptr;
  // An overdue timer gives zero, since ppoll refuses a negative time. With 2,500,000 µs left, the
  // result is 2 s and 500,000,000 ns.
  const std::int64_t left = std::max<std::int64_t>(*due - clock_us(CLOCK_MONOTONIC), 0);
  room.tv_sec = static_cast<time_t>(left / 1'000'000);
  room.tv_nsec = static_cast<long>(left % 1'000'000 * 1000);
  return &room;
}

void OwnLoop::changed() {
  // Outside a poll the loop will look at the lists again before it sleeps, so no write is needed.
  // One write is enough for several changes during the same poll.
  if (!polling_ || wake_sent_) return;
  // If the write fails the flag stays false, and run() doesn't try to read a count that isn't
  // there.
  if (eventfd_write(wake_fd_, 1) == 0) wake_sent_ = true;
}

pa_io_event* OwnLoop::io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                             void* userdata) {
  OwnLoop* loop = of(a);
  loop->held();
  loop->ios_.push_back(std::make_unique<Io>(Io{loop, fd, events, cb, userdata}));
  loop->dirty_ = true;
  loop->changed();
  return reinterpret_cast<pa_io_event*>(loop->ios_.back().get());
}

void OwnLoop::io_enable(pa_io_event* e, pa_io_event_flags_t events) {
  Io* io = event_of<Io>(e);
  io->loop->held();
  // An unchanged mask costs neither a rebuild nor a wake-up.
  if (io->events == events) return;
  io->events = events;
  io->loop->dirty_ = true;
  io->loop->changed();
}

void OwnLoop::io_free(pa_io_event* e) {
  Io* io = event_of<Io>(e);
  io->loop->held();
  io->dead = true;
  io->loop->dirty_ = true;
  // A sleeping ppoll still watches the descriptor; waking it lets the next rebuild leave it out.
  io->loop->changed();
}

void OwnLoop::io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) {
  Io* io = event_of<Io>(e);
  io->loop->held();
  io->destroy = cb;
}

pa_time_event* OwnLoop::time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb,
                                 void* userdata) {
  OwnLoop* loop = of(a);
  loop->held();
  loop->timers_.push_back(std::make_unique<Timer>(Timer{loop, cb, userdata}));
  auto* e = reinterpret_cast<pa_time_event*>(loop->timers_.back().get());
  // Sets the due time and enables the timer; a null time leaves it disabled.
  time_restart(e, tv);
  return e;
}

// No time disables the event.
void OwnLoop::time_restart(pa_time_event* e, const timeval* tv) {
  Timer* t = event_of<Timer>(e);
  t->loop->held();
  t->enabled = tv != nullptr;
  // No wake-up is needed to disable: at worst the poll ends at the old time and finds nothing due.
  if (!tv) return;
  t->when = *tv;
  t->due_us = monotonic_due(*tv);
  // A poll already under way keeps the limit it began with, so it must be woken to take in an
  // earlier time.
  t->loop->changed();
}

void OwnLoop::time_free(pa_time_event* e) {
  Timer* t = event_of<Timer>(e);
  t->loop->held();
  // The loop isn't woken for this: a dead timer is skipped, and its memory can wait for the next
  // sweep.
  t->dead = true;
}

void OwnLoop::time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
  Timer* t = event_of<Timer>(e);
  t->loop->held();
  t->destroy = cb;
}

// Created enabled, as libpulse expects.
pa_defer_event* OwnLoop::defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
  OwnLoop* loop = of(a);
  loop->held();
  loop->defers_.push_back(std::make_unique<Defer>(Defer{loop, cb, userdata}));
  loop->changed();
  return reinterpret_cast<pa_defer_event*>(loop->defers_.back().get());
}

void OwnLoop::defer_enable(pa_defer_event* e, int b) {
  Defer* d = event_of<Defer>(e);
  d->loop->held();
  d->enabled = b != 0;
  // Enabling must end a sleep, as the work is due at once; disabling can wait.
  if (d->enabled) d->loop->changed();
}

void OwnLoop::defer_free(pa_defer_event* e) {
  Defer* d = event_of<Defer>(e);
  d->loop->held();
  d->dead = true;
}

void OwnLoop::defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
  Defer* d = event_of<Defer>(e);
  d->loop->held();
  d->destroy = cb;
}

// Asks the thread to end without joining it, so a callback on the loop's own thread may call it.
// The return value is ignored.
void OwnLoop::quit(pa_mainloop_api* a, int) {
  OwnLoop* loop = of(a);
  loop->held();
  loop->quit_ = true;
  loop->changed();
}

}  // namespace zelko::audio::device::pulse
