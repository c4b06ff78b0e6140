#pragma once

#include <functional>
#include <string>

// The window's log function as the engine receives it: one message, callable from any thread,
// no result. An empty function means "no log": the caller behaves the same and writes nothing.
using LogCallback = std::function<void(const std::string&)>;
