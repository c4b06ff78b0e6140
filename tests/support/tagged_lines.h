#pragma once

// The lines a TaggedLog receives, with their tags, from any thread: "[red] ⚠️ …".

#include <mutex>
#include <string>
#include <vector>

#include "common/log_tag.h"

namespace support {

struct TaggedLines {
    std::mutex mutex;  // guards `lines`
    std::vector<std::string> lines;
    TaggedLog log() {
        return [this](const std::string& line, LogTag tag) {
            std::lock_guard lock(mutex);
            lines.push_back(std::string("[") + log_tag_name(tag) + "] " + line);
        };
    }
};

}  // namespace support
