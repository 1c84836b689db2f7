#pragma once
// Texts of reading errors: how a value found is described, the spelling of
// floating-point numbers and the list of names of an unknown variant.
#include <span>
#include <string>
#include <string_view>

#include "protocol/buffered_content.hpp"
#include "protocol/json_reader.hpp"

namespace zelko::protocol::json {

// A held value seen as the reader would have seen it in the text.
Scalar view_of(const BufferedContent& value);

std::string describe(const Scalar& value);
std::string describe(const BufferedContent& value);
// Shortest text that reads back to the same double; whole numbers below 1e16
// end in ".0" (7.0, -0.0), larger ones use an exponent (1e20).
std::string float_text(double value);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string expected_names(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
std::string invalid_length(std::size_t length, std::string_view expecting);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace zelko::protocol::json
