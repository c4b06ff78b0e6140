#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// The exchange refused the call (HTTP status outside 200..299). `code` and `message` come
// from the body's "code" and "msg"; a body that is not JSON gives code 0. Text form:
// "APIError(code=%s): %s", an empty field printed as "None".
class ExchangeApiError : public std::runtime_error {
  public:
    ExchangeApiError(int status_code, std::optional<long long> code,
                     std::optional<std::string> message);
    const int status_code;
    const std::optional<long long> code;
    const std::optional<std::string> message;
};

// A 2xx answer whose body is not JSON. Text form: "ExchangeRequestError: " + message.
class ExchangeRequestError : public std::runtime_error {
  public:
    explicit ExchangeRequestError(std::string message);
    const std::string message;
};

// No answer at all: no route, TLS failure, time-out, a dropped connection.
class ExchangeTransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
