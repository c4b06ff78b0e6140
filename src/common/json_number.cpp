/*
 * Reads whole numbers out of JSON integers, decimals and texts.
 */
#include "common/json_number.h"

#include <cmath>

#include "common/number_parse.h"

std::optional<long long> cut_toward_zero(double value) {
    // Written as a negation so that NaN fails too; 9.2e18 stays just below the 64-bit limit of
    // about 9.223e18.
    if (!(std::fabs(value) < 9.2e18))
        return std::nullopt;
    return static_cast<long long>(std::trunc(value));
}

std::optional<long long> whole_number(const Json& value) {
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float())
        return cut_toward_zero(value.get<double>());
    if (value.is_string())
        return parse_int(value.get_ref<const std::string&>());
    return std::nullopt;
}
