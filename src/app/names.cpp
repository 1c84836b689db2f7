#include "app/names.hpp"

#include <fmt/format.h>

#include "voice/records/link_state.hpp"

namespace zelko::zelko_call {

void remember_name(NameTable& names, const protocol::User& user) { names[user.id] = user.username; }

std::string display_name(const NameTable& names, protocol::UserId id) {
  const auto it = names.find(id);
  return it != names.end() ? it->second : "user#" + protocol::display(id);
}

voice::report::NameOf name_of(const NameTable& names) {
  return [&names](protocol::UserId id) { return display_name(names, id); };
}

std::vector<std::string> roster_names(const std::vector<protocol::UserId>& ids, const NameTable& names) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto id : ids) out.push_back(display_name(names, id));
  return out;
}

std::vector<std::string> status_peers(const std::map<protocol::UserId, voice::model::FriendLink>* links,
                                      const NameTable& names) {
  std::vector<std::string> out;
  if (links == nullptr) return out;
  for (const auto& [id, link] : *links)
    out.push_back(fmt::format("{}={}", display_name(names, id), voice::engine::link_state_text(link.state)));
  return out;
}

}  // namespace zelko::zelko_call
