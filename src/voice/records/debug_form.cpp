/*
 * Writes floats and strings in the form the record builders embed.
 */
#include "voice/records/debug_form.hpp"

#include <fmt/format.h>

#include <cmath>

#include "protocol/debug_text.hpp"

namespace zelko::voice::debug {

std::string real(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // Neither point nor exponent means a whole number: 3 becomes 3.0, while 1e+20 stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string quoted(std::string_view text) {
  std::string out;
  protocol::append_debug_string(out, text);
  return out;
}

}  // namespace zelko::voice::debug
