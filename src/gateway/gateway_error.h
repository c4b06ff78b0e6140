#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// What every gateway operation raises: its Chinese prefix followed by the cause's text. Only
// the operations whose callers branch on the exchange's code keep `code` and `message`, and
// with them the refusal's HTTP `status`.
class GatewayError : public std::runtime_error {
  public:
    explicit GatewayError(const std::string& text, std::optional<long long> code = std::nullopt,
                          std::optional<std::string> message = std::nullopt,
                          std::optional<int> status = std::nullopt);
    const std::optional<long long> code;
    const std::optional<std::string> message;
    const std::optional<int> status;
};
