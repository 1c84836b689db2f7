#include "audio/pulse_backend.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelko::audio::device::pulse {

namespace detail {

constexpr const char* kClientName = "zelko-call";
// Room for captured sound gathered before it reaches the callback: more than
// the server's largest piece (64 KiB), so a piece is never split needlessly.
constexpr std::size_t kCapturePendingBytes = 128 * 1024;

struct ContextDeleter {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamDeleter {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct OperationDeleter {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

std::string error_text(int code) { return pa_strerror(code); }

std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;  // the server has no unsigned 16-bit samples
  }
}

// The format a stream on the device is opened in. The server converts between
// any two formats, so a device whose own format we do not handle (24-bit,
// big-endian, companded) gets float samples instead of being refused.
SampleFormat from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    default:
      return SampleFormat::F32;
  }
}

std::string id_text(const char* endpoint) { return fmt::format("{}:{}", kHostName, endpoint); }

// Told when the connection fails after it was up.
class LossListener {
 public:
  virtual void connection_lost(const std::string& text) = 0;

 protected:
  ~LossListener() = default;
};

// One connection to the server with its own event loop and thread. Every
// member but open() must run with the loop locked (Lock below).
class Connection {
 public:
  // The loop's thread takes the name (at most 15 characters); a realtime
  // connection's thread takes the sound server thread's raise as it starts,
  // since the device callbacks run there.
  static BackendResult<std::unique_ptr<Connection>> open(const LoopMaker& make_loop, const char* thread_name,
                                                         bool realtime = false) {
    auto c = std::unique_ptr<Connection>(new Connection(make_loop(thread_name, realtime)));
    if (auto started = c->loop_->start(); !started) return std::unexpected(started.error());
    c->loop_->lock();
    auto r = c->connect();
    c->loop_->unlock();
    if (!r) return std::unexpected(r.error());
    return c;
  }
  ~Connection() {
    loop_->lock();
    closing_ = true;
    if (context_) pa_context_disconnect(context_.get());
    loop_->unlock();
    loop_->stop();
    // The thread is gone; what the context frees now goes straight to the loop.
    loop_->lock();
    context_.reset();
    loop_->unlock();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  EventLoop& loop() const { return *loop_; }
  pa_context* context() const { return context_.get(); }
  bool ready() const { return pa_context_get_state(context()) == PA_CONTEXT_READY; }
  void signal() { loop_->signal(); }
  // Callers hold the loop through Lock; the analysis does not follow it here.
  void wait() NO_THREAD_SAFETY_ANALYSIS { loop_->wait(); }
  bool closing() const { return closing_; }
  std::string last_error() const { return error_text(pa_context_errno(context())); }

  // Waits until the operation has ended (its callback signals the loop).
  void finish(pa_operation* op) {
    OperationPtr hold(op);
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
  }

  void listen(LossListener* l) { listeners_.push_back(l); }
  void forget(LossListener* l) { std::erase(listeners_, l); }

 private:
  explicit Connection(std::unique_ptr<EventLoop> loop) : loop_(std::move(loop)) {}

  BackendResult<void> connect() {
    context_.reset(pa_context_new(loop_->api(), kClientName));
    if (!context_) return fail("could not create a sound server context");
    pa_context_set_state_callback(context(), &Connection::state_changed, this);
    if (pa_context_connect(context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(last_error());
    for (;;) {
      const auto s = pa_context_get_state(context());
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return fail(last_error());
      wait();
    }
    up_ = true;
    return {};
  }

  static void state_changed(pa_context* c, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    const auto s = pa_context_get_state(c);
    if (self->up_ && !self->closing_ && !PA_CONTEXT_IS_GOOD(s)) {
      const std::string text = self->last_error();
      for (LossListener* l : std::vector<LossListener*>(self->listeners_)) l->connection_lost(text);
    }
    self->signal();
  }

  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
  std::vector<LossListener*> listeners_;
  bool up_ = false;
  bool closing_ = false;
};

class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Connection& c) ACQUIRE(c.loop()) : loop_(c.loop()) { loop_.lock(); }
  ~Lock() RELEASE() { loop_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  EventLoop& loop_;
};

void ConnectionDeleter::operator()(Connection* c) const { delete c; }

}  // namespace detail

namespace {

using namespace detail;

struct ListQuery {
  Connection* connection;
  std::vector<Device>* out;
  std::vector<StreamConfig>* configs;
};

template <class Info>
void collect(const Info* info, int eol, ListQuery* q, Direction direction) {
  if (eol != 0 || info == nullptr) {
    q->connection->signal();
    return;
  }
  Device d;
  d.direction = direction;
  d.key = info->name ? info->name : "";
  if (info->description) d.name = info->description;
  if (info->name) d.id = id_text(info->name);
  q->out->push_back(std::move(d));
  if (q->configs)
    q->configs->push_back(
        {info->sample_spec.rate, info->sample_spec.channels, from_pulse(info->sample_spec.format)});
}

void sink_listed(pa_context*, const pa_sink_info* info, int eol, void* q) {
  collect(info, eol, static_cast<ListQuery*>(q), Direction::Render);
}
void source_listed(pa_context*, const pa_source_info* info, int eol, void* q) {
  collect(info, eol, static_cast<ListQuery*>(q), Direction::Capture);
}

BackendResult<std::vector<Device>> list(Connection& c, Direction direction,
                                        std::vector<StreamConfig>* configs) {
  std::vector<Device> out;
  ListQuery q{&c, &out, configs};
  Lock lock(c);
  pa_operation* op = direction == Direction::Render
                         ? pa_context_get_sink_info_list(c.context(), &sink_listed, &q)
                         : pa_context_get_source_info_list(c.context(), &source_listed, &q);
  if (!op) return fail(c.last_error());
  c.finish(op);
  return out;
}

struct ServerQuery {
  Connection* connection;
  std::string sink;
  std::string source;
};

void server_answered(pa_context*, const pa_server_info* info, void* q_ptr) {
  auto* q = static_cast<ServerQuery*>(q_ptr);
  if (info) {
    if (info->default_sink_name) q->sink = info->default_sink_name;
    if (info->default_source_name) q->source = info->default_source_name;
  }
  q->connection->signal();
}

// A stream on the connection its backend shares among streams. Callbacks run
// on that connection's thread, with its loop locked.
class PulseStream final : public Stream, LossListener {
 public:
  static BackendResult<std::unique_ptr<PulseStream>> build(std::shared_ptr<Connection> conn,
                                                           const Timing& timing, const Device& device,
                                                           Direction direction, const StreamRequest& request,
                                                           DataCallback data, ErrorCallback error) {
    const auto format = to_pulse(request.format);
    if (!format) return fail(fmt::format("sample format {} not supported", format_name(request.format)));
    auto s = std::unique_ptr<PulseStream>(
        new PulseStream(std::move(conn), direction, std::move(data), std::move(error)));
    s->frame_bytes_ = sample_bytes(request.format) * std::max<std::uint16_t>(request.channels, 1);
    if (direction == Direction::Capture) {
      s->period_bytes_ = std::max<std::size_t>(request.rate / 100, 1) * s->frame_bytes_;
      s->pending_.reserve(std::max(kCapturePendingBytes, 4 * s->period_bytes_));
    }
    if (auto r = s->connect(timing, device, request, *format); !r) return std::unexpected(r.error());
    return s;
  }

  ~PulseStream() override {
    // Callbacks run with the loop locked: once the stream is gone under the
    // lock, nothing calls back. The last stream's going stops the event thread.
    Lock lock(*conn_);
    closed_ = true;
    conn_->forget(this);
    if (stream_) {
      pa_stream* raw = stream_.get();
      pa_stream_set_state_callback(raw, nullptr, nullptr);
      pa_stream_set_write_callback(raw, nullptr, nullptr);
      pa_stream_set_read_callback(raw, nullptr, nullptr);
      pa_stream_set_underflow_callback(raw, nullptr, nullptr);
      pa_stream_set_overflow_callback(raw, nullptr, nullptr);
      pa_stream_set_moved_callback(raw, nullptr, nullptr);
      pa_stream_disconnect(raw);
      stream_.reset();
    }
  }

  BackendResult<void> play() override {
    Lock lock(*conn_);
    if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return fail(conn_->last_error());
    done_ = false;
    success_ = 0;
    pa_operation* op = pa_stream_cork(stream_.get(), 0, &PulseStream::op_done, this);
    if (!op) return fail(conn_->last_error());
    conn_->finish(op);
    if (!success_) return fail(conn_->last_error());
    return {};
  }

 private:
  PulseStream(std::shared_ptr<Connection> conn, Direction direction, DataCallback data, ErrorCallback error)
      : conn_(std::move(conn)), direction_(direction), data_(std::move(data)), error_(std::move(error)) {
    Lock lock(*conn_);
    conn_->listen(this);
  }

  void connection_lost(const std::string& text) override {
    report(stream_error(ErrorKind::ServerGone, text));
  }

  BackendResult<void> connect(const Timing& timing, const Device& device, const StreamRequest& request,
                              pa_sample_format_t format) {
    Lock lock(*conn_);
    pa_sample_spec sample{format, request.rate,
                          static_cast<std::uint8_t>(std::max<std::uint16_t>(request.channels, 1))};
    if (!pa_sample_spec_valid(&sample)) return fail("the sound server refuses this sample format");
    const char* role = direction_ == Direction::Render ? "zelko speakers" : "zelko microphone";
    stream_.reset(pa_stream_new(conn_->context(), role, &sample, nullptr));
    if (!stream_) return fail(conn_->last_error());
    pa_stream_set_state_callback(stream_.get(), &PulseStream::state_changed, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    // A stream stays on the device it was opened on: when that device goes, the
    // server kills the stream (the lost-device path) instead of moving it elsewhere.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    const char* endpoint = device.key.empty() ? nullptr : device.key.c_str();
    int rc;
    if (direction_ == Direction::Render) {
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(timing.render_queue_ms * 1000, &sample));
      attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(timing.render_request_ms * 1000, &sample));
      attr.fragsize = static_cast<std::uint32_t>(-1);
      // Room for the queue asked; the server may ask for its first fill
      // before the stream is ready.
      render_.resize(std::max<std::size_t>(attr.tlength - attr.tlength % frame_bytes_, frame_bytes_));
      pa_stream_set_write_callback(stream_.get(), &PulseStream::writable, this);
      pa_stream_set_underflow_callback(stream_.get(), &PulseStream::underflow, this);
      rc = pa_stream_connect_playback(stream_.get(), endpoint, &attr, flags, nullptr, nullptr);
    } else {
      attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize =
          static_cast<std::uint32_t>(pa_usec_to_bytes(timing.capture_fragment_ms * 1000, &sample));
      // A fixed buffer is room the server keeps for sound we have not read yet.
      if (request.buffer.fixed_frames)
        attr.maxlength = std::max(
            attr.fragsize, static_cast<std::uint32_t>(*request.buffer.fixed_frames * pa_frame_size(&sample)));
      pa_stream_set_read_callback(stream_.get(), &PulseStream::readable, this);
      pa_stream_set_overflow_callback(stream_.get(), &PulseStream::overflow, this);
      rc = pa_stream_connect_record(stream_.get(), endpoint, &attr, flags);
    }
    pa_stream_set_moved_callback(stream_.get(), &PulseStream::moved, this);
    if (rc < 0) return fail(conn_->last_error());
    for (;;) {
      const auto s = pa_stream_get_state(stream_.get());
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return fail(conn_->last_error());
      conn_->wait();
    }
    // The server asks for at most the queue it gave, which may be more than
    // asked; room for it is made here, so the callback allocates nothing.
    if (const pa_buffer_attr* given = pa_stream_get_buffer_attr(stream_.get());
        direction_ == Direction::Render && given && given->tlength > render_.size())
      render_.resize(given->tlength - given->tlength % frame_bytes_);
    ready_ = true;
    return {};
  }

  void report(const Error& e) {
    if (closed_ || lost_) return;
    if (ends_stream(stream_error_kind(e))) lost_ = true;
    if (error_) error_(e);
  }

  static void state_changed(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const auto state = pa_stream_get_state(s);
    if (self->ready_ && !PA_STREAM_IS_GOOD(state))
      self->report(stream_error(ErrorKind::DeviceLost, self->conn_->last_error()));
    self->conn_->signal();
  }

  // One write per request, from our own buffer: every stream call of the
  // library checks for a fork with a getpid system call, and writing in place
  // would take two calls per request. Handing the library our buffer with a
  // free callback saves nothing either: on a shared-memory connection it
  // copies the sound into a block of its shared pool all the same, and the
  // server hands that block back as any other.
  static void writable(pa_stream* s, std::size_t nbytes, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    nbytes -= nbytes % self->frame_bytes_;
    while (nbytes > 0) {
      const std::size_t n = std::min(nbytes, self->render_.size());
      self->data_(std::span(self->render_.data(), n));
      if (pa_stream_write(s, self->render_.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= n;
    }
  }

  // The server may hand captured sound over in pieces of a millisecond or so;
  // the callback gets it in whole periods of 10 ms (or more), so the pipeline
  // thread wakes about once per frame instead of once per piece.
  // The library tells how much is readable, so it is not asked again, and
  // the pieces are taken until that much is read (each call is a getpid).
  static void readable(pa_stream* s, std::size_t ready, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (self->pending_.size() + ready < self->period_bytes_) return;
    while (ready > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // A hole (data absent) carries no samples.
      if (data) self->gather(static_cast<const std::byte*>(data), n);
      pa_stream_drop(s);
      ready -= std::min(ready, n);
    }
    self->deliver();
  }

  // Copies into the pending buffer, handing over whole frames whenever it is
  // full; it never grows, so the callback allocates nothing.
  void gather(const std::byte* bytes, std::size_t n) {
    while (n > 0) {
      if (pending_.size() == pending_.capacity()) deliver();
      const std::size_t take = std::min(n, pending_.capacity() - pending_.size());
      pending_.insert(pending_.end(), bytes, bytes + take);
      bytes += take;
      n -= take;
    }
  }

  // Hands over every whole frame pending; a partial frame waits for its rest.
  void deliver() {
    const std::size_t whole = pending_.size() - pending_.size() % frame_bytes_;
    if (whole == 0) return;
    data_(std::span(pending_.data(), whole));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  static void underflow(pa_stream*, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->report(stream_error(ErrorKind::Xrun, "playback underrun"));
  }
  static void overflow(pa_stream*, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->report(stream_error(ErrorKind::Xrun, "capture overrun"));
  }
  static void moved(pa_stream*, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->report(
        stream_error(ErrorKind::DeviceChanged, "the stream moved to another device"));
  }
  static void op_done(pa_stream*, int success, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->success_ = success;
    self->conn_->signal();
  }

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<pa_stream, StreamDeleter> stream_;
  Direction direction_;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t frame_bytes_ = 1;
  // Capture: bytes of one 10 ms period, and what was taken from the server
  // but not yet handed to the callback.
  std::size_t period_bytes_ = 1;
  std::vector<std::byte> pending_;
  // Render: the buffer each request is written from.
  std::vector<std::byte> render_;
  bool ready_ = false;
  bool closed_ = false;
  bool lost_ = false;
  bool done_ = false;
  int success_ = 0;
};

}  // namespace

PulseBackend::PulseBackend(Timing timing, LoopMaker make_loop)
    : timing_(timing), make_loop_(std::move(make_loop)) {}
PulseBackend::~PulseBackend() = default;

BackendResult<Connection*> PulseBackend::query() {
  if (query_) {
    Lock lock(*query_);
    if (pa_context_get_state(query_->context()) == PA_CONTEXT_READY) return query_.get();
  }
  query_.reset();
  auto c = Connection::open(make_loop_, "zelko-pulse-ask");
  if (!c) return std::unexpected(c.error());
  query_.reset(c->release());
  return query_.get();
}

BackendResult<std::vector<Device>> PulseBackend::devices(Direction direction) {
  std::lock_guard guard(mutex_);
  auto c = query();
  if (!c) return std::unexpected(c.error());
  return list(**c, direction, nullptr);
}

std::optional<Device> PulseBackend::default_device(Direction direction) {
  std::lock_guard guard(mutex_);
  auto c = query();
  if (!c) return std::nullopt;
  ServerQuery q{*c, {}, {}};
  {
    Lock lock(**c);
    (*c)->finish(pa_context_get_server_info((*c)->context(), &server_answered, &q));
  }
  const std::string& name = direction == Direction::Render ? q.sink : q.source;
  if (name.empty()) return std::nullopt;
  auto all = list(**c, direction, nullptr);
  if (!all) return std::nullopt;
  for (auto& d : *all)
    if (d.key == name) return d;
  return std::nullopt;
}

BackendResult<StreamConfig> PulseBackend::default_config(const Device& device, Direction direction) {
  if (device.direction != direction)
    return fail(direction == Direction::Render ? "Device does not support output"
                                               : "Device does not support input");
  std::lock_guard guard(mutex_);
  auto c = query();
  if (!c) return std::unexpected(c.error());
  std::vector<StreamConfig> configs;
  auto all = list(**c, direction, &configs);
  if (!all) return std::unexpected(all.error());
  for (std::size_t i = 0; i < all->size(); ++i)
    if ((*all)[i].key == device.key) return configs[i];
  return fail("the device is no longer available");
}

BackendResult<std::unique_ptr<Stream>> PulseBackend::build_stream(const Device& device, Direction direction,
                                                                  const StreamRequest& request,
                                                                  DataCallback data, ErrorCallback error) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard guard(mutex_);
    conn = streams_.lock();
    if (conn) {
      Lock lock(*conn);
      if (!conn->ready()) conn.reset();
    }
    if (!conn) {
      auto opened = Connection::open(make_loop_, "zelko-pulse-io", true);
      if (!opened) return std::unexpected(opened.error());
      conn = std::move(*opened);
      streams_ = conn;
    }
  }
  auto s = PulseStream::build(std::move(conn), timing_, device, direction, request, std::move(data),
                              std::move(error));
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Stream>(std::move(*s));
}

}  // namespace zelko::audio::device::pulse
