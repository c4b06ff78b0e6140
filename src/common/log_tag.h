#pragma once

#include <functional>
#include <string>

// The colour tag of a line of the trading log. Only the window's own operations pass one; the
// engine's lines carry none.
enum class LogTag { none, green, red, blue, orange, purple };

// The window's log with its tag, as the window's own helpers (account statistics, reports)
// receive it. Callable from any thread; an empty function means "no log".
using TaggedLog = std::function<void(const std::string&, LogTag)>;

// The tag's name as the log view defines it ("green", ...); empty for none.
inline const char* log_tag_name(LogTag tag) {
    switch (tag) {
        case LogTag::green:
            return "green";
        case LogTag::red:
            return "red";
        case LogTag::blue:
            return "blue";
        case LogTag::orange:
            return "orange";
        case LogTag::purple:
            return "purple";
        case LogTag::none:
            break;
    }
    return "";
}
