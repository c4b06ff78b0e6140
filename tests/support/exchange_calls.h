#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/fake_exchange.h"

namespace fake {

// The requests the exchange received, in order, one line each: method, path, then the symbol
// and the algoId when the request named them ("DELETE /fapi/v1/algoOrder #2").
inline std::vector<std::string> calls(const FakeExchange& exchange) {
    std::vector<std::string> out;
    for (const auto& request : exchange.requests()) {
        const std::optional<std::string> symbol = request.param("symbol");
        const std::optional<std::string> id = request.param("algoId");
        out.push_back(request.method + " " + request.path + (symbol ? " " + *symbol : "") +
                      (id ? " #" + *id : ""));
    }
    return out;
}

}  // namespace fake
