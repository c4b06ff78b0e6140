#pragma once

#include <optional>

#include "common/json.h"

// A decimal cut toward zero to a whole number; empty when it lies beyond the whole-number range
// (or is not finite), where no cut gives a true value.
std::optional<long long> cut_toward_zero(double value);

// A value from an answer or a file as a whole number: an integer as is, a decimal cut toward
// zero, a text that reads as a whole number; empty for anything else.
std::optional<long long> whole_number(const Json& value);
