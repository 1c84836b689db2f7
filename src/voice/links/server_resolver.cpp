/*
 * Looks up the host names in a list of ICE servers and rewrites their URLs with the addresses
 * found. The constructor gathers the distinct names and starts one detached thread for each; every
 * thread stores its answer in a shared, locked State, and the one that brings the open count to
 * zero reports that all are settled. servers() can be called at any time and builds its list from
 * the answers present at that moment, so a later call may return more.
 */
#include "voice/links/server_resolver.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/thread_safety.hpp"
#include "ice/url.hpp"
#include "platform/thread_name.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {

namespace {

struct ResolvableUrl {
  ice::IceUrl url;
  std::string query;  // "?transport=udp" or empty
  std::string host_port;
};

// A STUN or UDP TURN URL: the two kinds a connection looks its server up for.
std::optional<ResolvableUrl> resolvable(std::string_view text) {
  // The query is cut off before the first parse and kept as text, so that url_at can put it back
  // unchanged behind the new address.
  const auto cut = text.find('?');
  auto url = ice::IceUrl::parse(text.substr(0, cut));
  if (!url) return std::nullopt;
  if (url->scheme != ice::IceUrlScheme::Stun && url->scheme != ice::IceUrlScheme::Turn) return std::nullopt;
  if (url->scheme == ice::IceUrlScheme::Turn) {
    // The transport is read from the whole text, query included.
    auto full = ice::IceUrl::parse(text);
    if (!full || full->proto != ice::IceUrlProtocol::Udp) return std::nullopt;
  }
  if (url->host.empty()) return std::nullopt;
  // A colon inside the host can only be IPv6, which needs brackets to keep its own colons apart
  // from the one before the port.
  const bool v6 = url->host.find(':') != std::string::npos;
  ResolvableUrl out;
  out.host_port =
      v6 ? fmt::format("[{}]:{}", url->host, url->port) : fmt::format("{}:{}", url->host, url->port);
  out.query = cut == std::string_view::npos ? "" : std::string(text.substr(cut));
  out.url = std::move(*url);
  return out;
}

std::string url_at(const ResolvableUrl& u, const wire::SocketAddr& addr) {
  const std::string host = addr.ip.is_v4() ? addr.ip.to_string() : fmt::format("[{}]", addr.ip.to_string());
  return fmt::format("{}:{}:{}{}", ice::display_text(u.url.scheme), host, addr.port, u.query);
}

}  // namespace

std::optional<std::string> server_name_to_resolve(std::string_view url) {
  auto u = resolvable(url);
  // A host that already parses as an address needs no lookup, so servers() passes its URL through
  // untouched.
  if (!u || wire::IpAddr::parse(u->url.host)) return std::nullopt;
  return u->host_port;
}

// Owned jointly by the resolver and its lookup threads, so a lookup that outlasts the resolver
// still writes to live memory.
struct ServerResolver::State {
  mutable Mutex mutex;  // taken alone, by the engine and by each lookup's thread
  // Per name: its addresses once answered (empty: it did not resolve).
  std::map<std::string, std::optional<std::vector<wire::SocketAddr>>> answers GUARDED_BY(mutex);
  std::size_t unanswered GUARDED_BY(mutex) = 0;
};

ServerResolver::ServerResolver(std::vector<stack::RTCIceServer> servers, Lookup lookup,
                               std::function<void()> settled)
    : configured_(std::move(servers)), state_(std::make_shared<State>()) {
  std::vector<std::string> names;
  {
    MutexLock lock(state_->mutex);
    for (const auto& record : configured_)
      for (const auto& text : record.urls)
        if (auto name = server_name_to_resolve(text)) state_->answers.emplace(*name, std::nullopt);
    // Set before a thread starts and counted after duplicates have merged: three URLs that share
    // one host and port add 1, not 3.
    state_->unanswered = state_->answers.size();
    for (const auto& [name, answer] : state_->answers) names.push_back(name);
  }
  if (names.empty()) {
    // Here the callback runs inside the constructor, before the caller has the finished object.
    if (settled) settled();
    return;
  }
  // Shared by the threads, which may outlive the resolver: whatever the callback captures must
  // stay valid until the last lookup ends.
  auto shared_settled = std::make_shared<std::function<void()>>(std::move(settled));
  auto shared_lookup = std::make_shared<Lookup>(std::move(lookup));
  for (const auto& name : names) {
    // Detached: a lookup that never answers must not hold up the engine's end.
    std::thread([state = state_, name = name, shared_lookup, shared_settled] {
      platform::set_thread_name("zelko-voice-dns");
      auto addrs = (*shared_lookup)(name);
      if (addrs.empty()) {
        ZLOG_WARN(kTarget, "ICE server name did not resolve; calls go without it",
                  log::field("server", name));
      } else {
        ZLOG_DEBUG(kTarget, "ICE server name resolved", log::field("server", name),
                   log::field("addresses", addrs.size()));
      }
      bool last = false;
      {
        MutexLock lock(state->mutex);
        state->answers[name] = std::move(addrs);
        last = --state->unanswered == 0;
      }
      // Called after the lock is released, since the callback may well ask for servers() or
      // settled(), which take the same mutex.
      if (last && *shared_settled) (*shared_settled)();
    }).detach();
  }
}

bool ServerResolver::settled() const {
  MutexLock lock(state_->mutex);
  return state_->unanswered == 0;
}

std::vector<stack::RTCIceServer> ServerResolver::servers() const {
  MutexLock lock(state_->mutex);
  std::vector<stack::RTCIceServer> out;
  for (const auto& record : configured_) {
    stack::RTCIceServer r{{}, record.username, record.credential};
    for (const auto& text : record.urls) {
      auto name = server_name_to_resolve(text);
      if (!name) {
        r.urls.push_back(text);
        continue;
      }
      // The constructor entered each name using the same function on the same list, so at() finds
      // it.
      const auto& answer = state_->answers.at(*name);
      // No value means still waiting. An empty list, a failed lookup, passes this test but fills
      // neither slot below, so it adds no URL either.
      if (!answer) continue;
      const auto u = resolvable(text);
      // The first address of each family wins, and IPv4 goes first in the output: an answer of one
      // IPv6 and two IPv4 addresses gives the first IPv4 URL, then the IPv6 one.
      std::optional<wire::SocketAddr> v4, v6;
      for (const auto& a : *answer) {
        auto& slot = a.ip.is_v4() ? v4 : v6;
        if (!slot) slot = a;
      }
      for (const auto& a : {v4, v6})
        if (a) r.urls.push_back(url_at(*u, *a));
    }
    // An entry left without URLs is dropped: the stack refuses an empty one.
    if (!r.urls.empty()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zelko::voice::engine
