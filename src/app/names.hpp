#pragma once
// The call driver's names for user ids, and the peer lists of its periodic lines.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "voice/model/friend_link.hpp"
#include "voice/model/report.hpp"

namespace zelko::zelko_call {

// Entries are replaced; past kMaxNames a new id is not remembered until
// keep_names has made room. A name is kept shortened (short_name), so what
// a server names costs the table and every line that prints it little.
using NameTable = std::map<protocol::UserId, std::string>;
inline constexpr std::size_t kMaxNames = 4096;
// Members one line names; past them it says how many more there are.
inline constexpr std::size_t kListedNames = 32;

void remember_name(NameTable& names, const protocol::User& user);
// Once the table is more than half full: only the names `keep` wants stay.
void keep_names(NameTable& names, const std::function<bool(protocol::UserId)>& keep);
// The name, or "user#" and the id when the table has none.
std::string display_name(const NameTable& names, protocol::UserId id);
// The same lookup as a callback that borrows the table.
voice::report::NameOf name_of(const NameTable& names);
// The members' names in roster order, the first kListedNames, then "and N more".
std::vector<std::string> roster_names(const std::vector<protocol::UserId>& ids, const NameTable& names);
// "name=state" per link in ascending user id, as many; empty outside a call.
std::vector<std::string> status_peers(const std::map<protocol::UserId, voice::model::FriendLink>* links,
                                      const NameTable& names);

}  // namespace zelko::zelko_call
