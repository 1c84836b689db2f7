/*
 * Keeps a bounded table of shortened names by user id and reads it for the log lines. A lookup
 * that misses falls back to text made from the id, so users the table had no room for can still be
 * told apart. Both list builders stop at the same cap and end with a count of the rest.
 */
#include "app/names.hpp"

#include <fmt/format.h>

#include "base/outside_text.hpp"
#include "voice/records/link_state.hpp"

namespace zelko::zelko_call {

namespace {

// Call it once, after the listed entries are in, since out.size() is taken as the number shown: 40
// ids with 32 listed give "and 8 more".
void say_how_many_more(std::vector<std::string>& out, std::size_t total) {
  if (total > out.size()) out.push_back(fmt::format("and {} more", total - out.size()));
}

}  // namespace

void remember_name(NameTable& names, const protocol::User& user) {
  if (auto it = names.find(user.id); it != names.end()) {
    it->second = short_name(user.username);
  } else if (names.size() < kMaxNames) {
    names.emplace(user.id, short_name(user.username));
  }
}

void keep_names(NameTable& names, const std::function<bool(protocol::UserId)>& keep) {
  // At 2048 entries or fewer nothing is removed and `keep` is not called.
  if (names.size() <= kMaxNames / 2) return;
  std::erase_if(names, [&](const auto& entry) { return !keep(entry.first); });
}

std::string display_name(const NameTable& names, protocol::UserId id) {
  const auto it = names.find(id);
  return it != names.end() ? it->second : "user#" + protocol::display(id);
}

voice::report::NameOf name_of(const NameTable& names) {
  return [&names](protocol::UserId id) { return display_name(names, id); };
}

std::vector<std::string> roster_names(const std::vector<protocol::UserId>& ids, const NameTable& names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ids.size() && i < kListedNames; ++i) out.push_back(display_name(names, ids[i]));
  say_how_many_more(out, ids.size());
  return out;
}

std::vector<std::string> status_peers(const std::map<protocol::UserId, voice::model::FriendLink>* links,
                                      const NameTable& names) {
  std::vector<std::string> out;
  if (links == nullptr) return out;
  for (const auto& [id, link] : *links) {
    if (out.size() == kListedNames) break;
    out.push_back(fmt::format("{}={}", display_name(names, id), voice::engine::link_state_text(link.state)));
  }
  say_how_many_more(out, links->size());
  return out;
}

}  // namespace zelko::zelko_call
