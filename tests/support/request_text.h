#pragma once

#include <string>
#include <vector>

#include "support/fake_exchange.h"

namespace fake {

// A request's parameter text without the parts that change from run to run (`timestamp`,
// `signature` and the generated client ids): what is left is what the caller asked to send.
inline std::string stable_param_text(const RecordedRequest& request) {
    static const std::vector<std::string> varying = {"timestamp", "signature", "newClientOrderId",
                                                     "listClientOrderId"};
    const std::string& text = request.param_text();
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        const std::string name = pair.substr(0, pair.find('='));
        bool keep = !pair.empty();
        for (const std::string& v : varying)
            keep = keep && name != v;
        if (keep)
            out += (out.empty() ? "" : "&") + pair;
        start = end + 1;
    }
    return out;
}

}  // namespace fake
