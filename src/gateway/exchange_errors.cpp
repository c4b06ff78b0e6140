/*
 * Builds the fixed-form texts that what() returns for refused calls and unreadable answers, while
 * the same facts stay readable as separate fields.
 */
#include "gateway/exchange_errors.h"

#include <utility>

namespace {

std::string api_error_text(const std::optional<long long>& code,
                           const std::optional<std::string>& message) {
    return "APIError(code=" + (code ? std::to_string(*code) : std::string("None")) +
           "): " + (message ? *message : std::string("None"));
}

}  // namespace

// The base class is built before the members, so the text is made from `message` before it is
// moved away.
ExchangeApiError::ExchangeApiError(int status_code, std::optional<long long> code,
                                   std::optional<std::string> message)
    : std::runtime_error(api_error_text(code, message)),
      status_code(status_code),
      code(code),
      message(std::move(message)) {}

ExchangeRequestError::ExchangeRequestError(std::string message)
    : std::runtime_error("ExchangeRequestError: " + message), message(std::move(message)) {}
