#pragma once
// The end-of-run call summary, one fixed line layout for a person at the console.
#include <string>
#include <vector>

#include "app/names.hpp"
#include "app/server_drops.hpp"
#include "voice/model/call_record.hpp"

namespace zelko::zelko_call {

// Every line ends with a line feed; names and routes are shown as given (the
// log line that carries the text escapes them). `server`: the server connection's
// drops; `also_flagged`: findings of our own side beyond the report's (the
// --wav-out file), flagged after its own.
std::string call_summary_text(const voice::model::CallReport& report, const NameTable& names,
                              const ServerDrops& server = {},
                              const std::vector<std::string>& also_flagged = {});

}  // namespace zelko::zelko_call
