#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/environment.h"

namespace support {

// Sets or removes one environment variable for the life of the guard, then puts back what
// was there before (absent stays absent), so tests never leak settings into each other.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), saved_(get_env(name_)) {
        apply(value);
    }
    ~ScopedEnv() { apply(saved_); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            set_env(name_, *value);
        } else {
            unset_env(name_);
        }
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace support
