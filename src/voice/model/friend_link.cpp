/*
 * Gives the display text of a link's role; anything but Caller reads as Callee.
 */
#include "voice/model/friend_link.hpp"

namespace zelko::voice::model {

std::string_view role_text(Role role) { return role == Role::Caller ? "Caller" : "Callee"; }

}  // namespace zelko::voice::model
