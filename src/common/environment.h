#pragma once

#include <optional>
#include <string>

// The process environment. An absent variable is not the same as an empty one.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
