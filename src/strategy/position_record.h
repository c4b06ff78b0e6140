#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

// The record kept per held symbol: string keys added over its life, in the order they were
// first written. A key the record does not hold reads as empty (null), never as an error.
class PositionRecord {
  public:
    PositionRecord() = default;
    explicit PositionRecord(Json fields);

    bool has(const std::string& key) const;
    Json get(const std::string& key) const;  // null when absent
    // Replaces the value in place, or appends a new key at the end.
    void set(const std::string& key, Json value);
    void erase(const std::string& key);

    // The value as a number: a JSON number, or a decimal text. Empty when the key is absent,
    // null, or holds something that does not read as a number.
    std::optional<double> number(const std::string& key) const;
    // A figure that is counted with: 0 when absent, null or the empty text; raises
    // std::runtime_error when the value is there but no number.
    double figure(const std::string& key) const;
    // The value as text: a JSON string as is; empty text when absent or not a string.
    std::string text(const std::string& key) const;

    std::vector<std::string> keys() const;
    const Json& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

  private:
    Json fields_ = Json::object();
};
