/*
 * Wraps a JSON object and reads its loosely typed values in two ways: number() and text() turn a
 * missing or mistyped value into an empty result, while figure() builds on number() and throws for
 * values it cannot count with. It does no locking; PositionBook supplies that for shared records.
 */
#include "strategy/position_record.h"

#include <stdexcept>
#include <utility>

#include "common/number_parse.h"

PositionRecord::PositionRecord(Json fields) {
    // Anything but an object is dropped and fields_ stays the empty object, which the key lookups
    // and set() rely on.
    if (fields.is_object())
        fields_ = std::move(fields);
}

// True also for a key stored as null, which get() alone cannot tell from an absent one.
bool PositionRecord::has(const std::string& key) const {
    return fields_.contains(key);
}

Json PositionRecord::get(const std::string& key) const {
    const auto it = fields_.find(key);
    return it == fields_.end() ? Json() : *it;
}

void PositionRecord::set(const std::string& key, Json value) {
    // An ordered object keeps a replaced key where it was first written.
    fields_[key] = std::move(value);
}

void PositionRecord::erase(const std::string& key) {
    fields_.erase(key);
}

std::optional<double> PositionRecord::number(const std::string& key) const {
    const auto it = fields_.find(key);
    if (it == fields_.end())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string())
        return parse_double(it->get_ref<const std::string&>());
    return std::nullopt;
}

double PositionRecord::figure(const std::string& key) const {
    if (const std::optional<double> value = number(key))
        return *value;
    const Json value = get(key);
    if (value.is_null() || value == "")
        return 0.0;
    if (value.is_string())
        throw std::runtime_error("持仓记录的 " + key + " 不是数字: " + value.get<std::string>());
    // Reached by booleans, arrays and objects: a stored true raises here rather than counting as
    // 1.
    throw std::runtime_error("持仓记录的 " + key + " 不是数字: " + value.dump());
}

std::string PositionRecord::text(const std::string& key) const {
    const auto it = fields_.find(key);
    // A numeric value is not converted: an id stored as the number 42 reads as empty here, so use
    // get() for it.
    if (it == fields_.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

std::vector<std::string> PositionRecord::keys() const {
    std::vector<std::string> out;
    out.reserve(fields_.size());
    for (const auto& item : fields_.items())
        out.push_back(item.key());
    return out;
}
