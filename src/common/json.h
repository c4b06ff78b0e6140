#pragma once

#include <nlohmann/json.hpp>

// Exchange answers and records keep the key order in which they arrived; integers stay exact
// in 64 bits (times in milliseconds, order ids).
using Json = nlohmann::ordered_json;
