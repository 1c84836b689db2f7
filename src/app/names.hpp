#pragma once
// The call driver's names for user ids, and the peer lists of its periodic lines.
#include <map>
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "voice/model/friend_link.hpp"
#include "voice/model/report.hpp"

namespace zelko::zelko_call {

// Grows for the whole call; entries are replaced, never removed.
using NameTable = std::map<protocol::UserId, std::string>;

void remember_name(NameTable& names, const protocol::User& user);
// The name, or "user#" and the id when the table has none.
std::string display_name(const NameTable& names, protocol::UserId id);
// The same lookup as a callback that borrows the table.
voice::report::NameOf name_of(const NameTable& names);
std::vector<std::string> roster_names(const std::vector<protocol::UserId>& ids, const NameTable& names);
// "name=state" per link in ascending user id; empty outside a call.
std::vector<std::string> status_peers(const std::map<protocol::UserId, voice::model::FriendLink>* links,
                                      const NameTable& names);

}  // namespace zelko::zelko_call
