/*
 * Stores the finished text for what() and keeps the cause's optional details beside it.
 */
#include "gateway/gateway_error.h"

#include <utility>

GatewayError::GatewayError(const std::string& text, std::optional<long long> code,
                           std::optional<std::string> message, std::optional<int> status)
    : std::runtime_error(text), code(code), message(std::move(message)), status(status) {}
