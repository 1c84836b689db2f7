/*
 * Speaks multicast DNS without touching a socket or a clock: callers hand in datagrams and times,
 * while packets and results wait in queues until polled. query records a name and queues a
 * question; handle_read settles open queries from answer records and replies to questions about
 * local_names_; handle_timeout re-sends or expires what is still open, and poll_timeout tells when
 * to call it next. Names are compared in lower case on both sides. After close, incoming packets
 * and timeouts are ignored.
 */
#include "ice/mdns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "base/byte_io.hpp"
#include "base/log.hpp"

namespace zelko::ice {
namespace {

using namespace std::chrono_literals;

const wire::SocketAddr kGroup{wire::IpAddr::v4({224, 0, 0, 251}), 5353};
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeAny = 255;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Writes DNS wire form, a length byte before each label and a zero byte at the end: "ab.local"
// becomes 2 a b 5 l o c a l 0. One trailing dot is dropped; an empty label or one over 63 bytes
// fails. A failure can leave earlier labels in b, so the caller must discard the buffer.
bool put_name(std::vector<std::uint8_t>& b, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > 253) return false;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
  return true;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > b_.size()) return false;
    v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // A name with compression pointers; each pointer must go backwards.
  bool name(std::string& out) {
    out.clear();
    std::size_t p = pos_;
    bool jumped = false;
    // Labels at a pointer's target can lead forward to the same pointer again, so the step limit
    // and the 255-byte cap are what end such a loop.
    for (int steps = 0; steps < 128; ++steps) {
      if (p >= b_.size()) return false;
      std::uint8_t len = b_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return false;
        // The low 14 bits of the two bytes are an offset from the packet start: C0 0C gives 12,
        // the first byte after the header.
        std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | b_[p + 1]);
        if (target >= p) return false;
        // Reading resumes after the first pointer, however many more follow, because the name's
        // own bytes end there.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if (len & 0xC0) return false;
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return true;
      }
      if (p + 1 + len > b_.size() || out.size() + len + 1 > 255) return false;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      p += 1 + len;
    }
    return false;
  }
  // n must not exceed left(); handle_read checks the record length before calling.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

MdnsConn::MdnsConn(wire::Instant, std::vector<std::string> local_names, std::optional<wire::IpAddr> local_ip,
                   wire::Duration requery_interval, std::optional<wire::Duration> query_timeout)
    : local_names_(std::move(local_names)),
      local_ip_(local_ip),
      requery_(requery_interval),
      timeout_(query_timeout) {
  for (auto& n : local_names_) n = lower(n);
}

void MdnsConn::send_question(wire::Instant now, const std::string& name) {
  std::vector<std::uint8_t> b = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!put_name(b, name)) return;
  be::put16(b, kTypeA);
  be::put16(b, 1);
  outgoing_.push_back(
      {now, {wire::SocketAddr{wire::IpAddr{}, 5353}, kGroup, wire::TransportProtocol::Udp, {}}, b});
}

void MdnsConn::send_answer(wire::Instant now, const std::string& name) {
  if (!local_ip_) return;
  // Flags 0x8400 mark an authoritative response, and the count of 1 sits in the answer field.
  std::vector<std::uint8_t> b = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  if (!put_name(b, name)) return;
  bool v4 = local_ip_->is_v4();
  be::put16(b, v4 ? kTypeA : kTypeAaaa);
  be::put16(b, 0x8001);  // IN, cache flush
  be::put16(b, 0);
  be::put16(b, 120);
  be::put16(b, v4 ? 4 : 16);
  b.insert(b.end(), local_ip_->bytes().begin(), local_ip_->bytes().begin() + (v4 ? 4 : 16));
  outgoing_.push_back(
      {now, {wire::SocketAddr{wire::IpAddr{}, 5353}, kGroup, wire::TransportProtocol::Udp, {}}, b});
}

std::uint64_t MdnsConn::query(wire::Instant now, const std::string& name) {
  std::uint64_t id = next_id_++;
  // A closed connection still hands out a fresh id, but no result will ever come for it.
  if (closed_) return id;
  queries_[id] = Query{lower(name), now, now};
  send_question(now, name);
  return id;
}

Result<void> MdnsConn::handle_read(const wire::StampedDatagram& d) {
  if (closed_) return {};
  Reader r(d.payload);
  std::uint16_t id, flags, qd, an, ns, ar;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return fail("mdns: packet too short");
  bool response = flags & 0x8000;
  std::string name;
  // Questions are walked in responses too, since the answers start only after the last one.
  for (unsigned i = 0; i < qd; ++i) {
    std::uint16_t type, cls;
    if (!r.name(name) || !r.u16(type) || !r.u16(cls)) return fail("mdns: malformed question");
    if (!response && (type == kTypeA || type == kTypeAaaa || type == kTypeAny) &&
        std::find(local_names_.begin(), local_names_.end(), lower(name)) != local_names_.end())
      send_answer(d.now, name);
  }
  if (!response) return {};
  for (unsigned i = 0; i < an; ++i) {
    std::uint16_t type, cls, ttl_hi, ttl_lo, len;
    if (!r.name(name) || !r.u16(type) || !r.u16(cls) || !r.u16(ttl_hi) || !r.u16(ttl_lo) || !r.u16(len) ||
        len > r.left())
      return fail("mdns: malformed answer");
    // Taking the data before looking at the type moves the reader to the next record even when
    // this one is skipped.
    auto data = r.take(len);
    std::optional<wire::IpAddr> ip;
    if (type == kTypeA && len == 4) ip = wire::IpAddr::v4({data[0], data[1], data[2], data[3]});
    if (type == kTypeAaaa && len == 16) {
      std::array<std::uint8_t, 16> a{};
      std::copy(data.begin(), data.end(), a.begin());
      ip = wire::IpAddr::v6(a);
    }
    if (!ip) continue;
    auto n = lower(name);
    // One record settles every open query for the name, each with its own result; a second address
    // for that name then finds none left.
    for (auto it = queries_.begin(); it != queries_.end();) {
      if (it->second.name == n) {
        results_.push_back({MdnsResult::Kind::Answer, it->first, *ip});
        it = queries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return {};
}

void MdnsConn::handle_timeout(wire::Instant now) {
  if (closed_) return;
  for (auto it = queries_.begin(); it != queries_.end();) {
    auto& q = it->second;
    // Expiry is tested first so that a query past its limit is not asked again.
    if (timeout_ && now - q.started >= *timeout_) {
      results_.push_back({MdnsResult::Kind::Timeout, it->first, {}});
      it = queries_.erase(it);
      continue;
    }
    if (now - q.last_sent >= requery_) {
      // Counting from now rather than from the missed due time means a call that comes 5 s late
      // sends one question, not five.
      q.last_sent = now;
      send_question(now, q.name);
    }
    ++it;
  }
}

// With a 1 s interval and a 2.5 s limit, a query made at 0 gives 1, 2 and then 2.5, provided
// handle_timeout runs at each. Nothing is returned when no query is open.
std::optional<wire::Instant> MdnsConn::poll_timeout() const {
  std::optional<wire::Instant> best;
  for (const auto& [id, q] : queries_) {
    auto t = q.last_sent + requery_;
    if (timeout_) t = std::min(t, q.started + *timeout_);
    if (!best || t < *best) best = t;
  }
  return best;
}

std::optional<MdnsResult> MdnsConn::poll_result() {
  if (results_.empty()) return std::nullopt;
  auto r = results_.front();
  results_.erase(results_.begin());
  return r;
}

std::optional<wire::StampedDatagram> MdnsConn::poll_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.erase(outgoing_.begin());
  return d;
}

void MdnsConn::close() {
  // results_ is kept, so answers that arrived before the call can still be polled.
  closed_ = true;
  queries_.clear();
  outgoing_.clear();
}

std::unique_ptr<MdnsConn> create_mdns_conn(wire::Instant now, MdnsMode mode, const std::string& local_name,
                                           std::optional<wire::IpAddr> local_ip,
                                           std::optional<wire::Duration> query_timeout) {
  switch (mode) {
    case MdnsMode::Disabled:
      return nullptr;
    case MdnsMode::QueryOnly:
      return std::make_unique<MdnsConn>(now, std::vector<std::string>{}, std::nullopt, 1s, query_timeout);
    case MdnsMode::QueryAndGather: {
      auto ip = local_ip.value_or(wire::IpAddr::v4({127, 0, 0, 1}));
      ZLOG_INFO("tarvik::mdns", fmt::format("mDNS is using {} as local ip", ip.to_string()));
      return std::make_unique<MdnsConn>(now, std::vector<std::string>{local_name}, ip, 1s, query_timeout);
    }
  }
  return nullptr;
}

}  // namespace zelko::ice
