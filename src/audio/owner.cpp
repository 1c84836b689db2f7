/*
 * Runs jobs one at a time on a lazily started thread that keeps opened stream sets under numeric
 * ids. The public calls wrap their work in run, which starts the thread, queues the job and waits
 * for its reply. Because those jobs alone add and remove held sets, the list needs no lock.
 * Closing the queue, whether on destruction, after a failed start or after a throwing job, makes
 * later pushes fail instead of wait. HeldStreams ties one id to a scope.
 */
#include "audio/owner.hpp"

#include "base/log.hpp"
#include "platform/thread_name.hpp"

namespace zelko::audio::owner {

namespace {
constexpr std::string_view kTarget = "zelko_client::audio::owner";
}

bool Owner::JobQueue::push(Job job) {
  {
    MutexLock lock(mutex);
    if (closed) return false;
    jobs.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken thread does not at once block on the mutex.
  ready.notify_one();
  return true;
}

std::optional<Owner::Job> Owner::JobQueue::take() {
  UniqueLock lock(mutex);
  while (!closed && jobs.empty()) lock.wait(ready);
  // The wait ends with a job or with closing, so an empty queue here means closed and ends the
  // owner's loop.
  if (jobs.empty()) return std::nullopt;
  Job job = std::move(jobs.front());
  jobs.pop_front();
  return job;
}

void Owner::JobQueue::close() {
  // Declared outside the locked block, so the dropped jobs and all they captured are destroyed
  // after the mutex is released.
  std::deque<Job> dropped;
  {
    MutexLock lock(mutex);
    closed = true;
    dropped.swap(jobs);  // their callers see a closed reply
  }
  ready.notify_all();
}

Owner::Owner(std::shared_ptr<device::Backend> backend) : backend_(std::move(backend)) {}

Owner::~Owner() {
  // Closing must come before the join: it wakes the thread from take, which would otherwise wait
  // forever.
  jobs_->close();
  if (thread_ && thread_->joinable()) thread_->join();
}

device::Backend& Owner::backend() { return backend_ ? *backend_ : device::current_backend(); }

// run uses this to execute nested jobs inline; if queued, they would wait for the very thread that
// is waiting.
bool Owner::on_owner_thread() const { return up_ && std::this_thread::get_id() == owner_id_; }

bool Owner::start() {
  // A failed start is final: the handlers return normally, so call_once does not try again and
  // later calls get false.
  std::call_once(start_once_, [this] {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    try {
      thread_.emplace(&Owner::body, this, std::move(started));
    } catch (const std::system_error& e) {
      ZLOG_ERROR(kTarget, "audio owner thread could not start", log::field("error", e.code().message()));
      jobs_->close();
      return;
    }
    try {
      // Waits for body to report its id, so up_ and owner_id_ are set before run can queue a job.
      owner_id_ = id.get();
      up_ = true;
    } catch (const std::future_error&) {
      jobs_->close();
    }
  });
  return up_;
}

void Owner::body(std::promise<std::thread::id> started) {
  platform::set_thread_name("zelko-audio-owner");
  ZLOG_INFO(kTarget, "audio owner thread up");
  started.set_value(std::this_thread::get_id());
  while (auto job = jobs_->take()) {
    try {
      (*job)();
    } catch (...) {
      // A job that ends abnormally ends the owner: the queue closes before its
      // caller learns of it, so every later job fails as stopped.
      jobs_->close();
      job.reset();
      held_.clear();
      return;
    }
  }
  // Drops the sets on the thread that opened them, before the destructor's join returns.
  held_.clear();
}

std::uint64_t Owner::hold_streams(OpenAudio set) {
  // Relaxed order is enough, as the counter only has to give distinct ids.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  held_.emplace_back(id, std::move(set));
  return id;
}

void Owner::drop_held_streams(std::uint64_t id) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->first == id) {
      OpenAudio set = std::move(it->second);
      held_.erase(it);
      return;  // set drops here: streams stopped, pipeline thread joined
    }
  }
}

AudioResult<device::DeviceNames> Owner::list_devices() {
  return run<device::DeviceNames>([](Owner& o) { return device::list_device_names(o.backend()); });
}

AudioResult<OpenedPipeline> Owner::open_pipeline(OpenRequest request) {
  // std::function needs a copyable callable, so the request travels behind a shared pointer. The
  // job may move out of it because it runs only once.
  auto shared = std::make_shared<OpenRequest>(std::move(request));
  return run<OpenedPipeline>([shared](Owner& o) -> AudioResult<OpenedPipeline> {
    OpenRequest req = std::move(*shared);
    auto set = open_output(o.backend(), req.setup, std::move(req.outgoing), std::move(req.stats),
                           std::move(req.commands), std::move(req.parker));
    if (!set) return std::unexpected(set.error());
    // The devices are read before the set is moved into the held list.
    OpenedPipeline answer{set->devices(), 0};
    answer.id = o.hold_streams(std::move(*set));
    return answer;
  });
}

AudioResult<device::DefaultIds> Owner::default_device_ids() {
  return run<device::DefaultIds>(
      [](Owner& o) -> AudioResult<device::DefaultIds> { return device::default_ids(o.backend()); });
}

void Owner::release_stream(std::uint64_t id) {
  auto r = run<bool>([id](Owner& o) -> AudioResult<bool> {
    o.drop_held_streams(id);
    return true;
  });
  if (!r) ZLOG_WARN(kTarget, "audio owner gone; a held stream could not be released", log::field("id", id));
}

Owner& process_owner() {
  static Owner owner;
  return owner;
}

AudioResult<device::DeviceNames> list_devices() { return process_owner().list_devices(); }
AudioResult<OpenedPipeline> open_pipeline(OpenRequest request) {
  return process_owner().open_pipeline(std::move(request));
}
device::DefaultIds default_device_ids() {
  auto ids = process_owner().default_device_ids();
  return ids ? *ids : device::DefaultIds{};
}
void release_stream(std::uint64_t id) { process_owner().release_stream(id); }

HeldStreams& HeldStreams::operator=(HeldStreams&& o) noexcept {
  if (this != &o) {
    // Releases the current set before its id is overwritten, or nothing would remain to release it
    // by. The owner moves along because an id means something only to the owner that issued it.
    release();
    id_ = std::exchange(o.id_, std::nullopt);
    owner_ = o.owner_;
  }
  return *this;
}

void HeldStreams::release() {
  if (!id_) return;
  const std::uint64_t id = *id_;
  // Cleared before the call, so a second release, such as the destructor's, does nothing.
  id_.reset();
  (owner_ ? *owner_ : process_owner()).release_stream(id);
}

}  // namespace zelko::audio::owner
