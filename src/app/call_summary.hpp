#pragma once
// The end-of-run call summary, one fixed line layout for a person at the console.
#include <string>

#include "app/names.hpp"
#include "app/server_drops.hpp"
#include "voice/model/call_record.hpp"

namespace zelko::zelko_call {

// Every line ends with a line feed; names and routes are shown as given (the
// log line that carries the text escapes them).
std::string call_summary_text(const voice::model::CallReport& report, const NameTable& names,
                              const ServerDrops& server = {});

}  // namespace zelko::zelko_call
