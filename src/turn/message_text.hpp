#pragma once
// How STUN messages and their error codes read in this client's logs and errors.
#include <string>

#include "base/error.hpp"
#include "wire/stun_message.hpp"

namespace zelko::turn {

// "Allocate error response".
std::string type_text(wire::stun::MessageType type);
// "Allocate success response l=12 attrs=2 id=TransactionId([...])".
std::string message_text(const wire::stun::Message& m);
// "<type> (error 401: Unauthorized)", or the type alone without a readable ERROR-CODE.
Error error_response_error(const wire::stun::Message& m);

}  // namespace zelko::turn
