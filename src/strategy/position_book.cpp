/*
 * Keeps the records in a vector of symbol and slot pairs that is searched linearly, so the order
 * of insertion is also the order of every listing. Readers take copies, or a live handle that
 * co-owns the slot and the shared state with its mutex and callback, and so can outlive both the
 * entry and the book. Writers change data in an inner scope and call changed() once that scope has
 * released the mutex. The mutex is not recursive, so a callback that reads the book would
 * otherwise block on its own thread.
 */
#include "strategy/position_book.h"

#include <algorithm>

PositionBook::LiveRecord::LiveRecord(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot)
    : shared_(std::move(shared)), slot_(std::move(slot)) {}

bool PositionBook::LiveRecord::has(const std::string& key) const {
    // An empty handle has no shared_ either, so this test must come before the lock in each
    // accessor.
    if (!slot_)
        return false;
    std::lock_guard lock(shared_->guard);
    return slot_->record.has(key);
}

Json PositionBook::LiveRecord::get(const std::string& key) const {
    if (!slot_)
        return Json();
    std::lock_guard lock(shared_->guard);
    return slot_->record.get(key);
}

// On an empty handle the value is dropped silently and no change is reported.
void PositionBook::LiveRecord::set(const std::string& key, Json value) {
    if (!slot_)
        return;
    {
        std::lock_guard lock(shared_->guard);
        slot_->record.set(key, std::move(value));
    }
    shared_->changed();
}

std::optional<double> PositionBook::LiveRecord::number(const std::string& key) const {
    if (!slot_)
        return std::nullopt;
    std::lock_guard lock(shared_->guard);
    return slot_->record.number(key);
}

std::string PositionBook::LiveRecord::text(const std::string& key) const {
    if (!slot_)
        return {};
    std::lock_guard lock(shared_->guard);
    return slot_->record.text(key);
}

// An empty handle gives a record without fields, which looks the same as a held record that has
// none; test the handle itself to tell them apart.
PositionRecord PositionBook::LiveRecord::copy() const {
    if (!slot_)
        return {};
    std::lock_guard lock(shared_->guard);
    return slot_->record;
}

// `change` runs with the guard held, so it may touch only the record it is given: a call to the
// book or a handle from inside it would lock the same mutex twice. If it throws, the edits made so
// far stay and changed() is skipped.
void PositionBook::LiveRecord::update(const std::function<void(PositionRecord&)>& change) {
    if (!slot_)
        return;
    {
        std::lock_guard lock(shared_->guard);
        change(slot_->record);
    }
    shared_->changed();
}

PositionBook::PositionBook(std::function<void()> on_change)
    : shared_(std::make_shared<Shared>(std::move(on_change))) {}

// The answer can be outdated once the lock is gone; to test and then use a record, take live() and
// check the handle.
bool PositionBook::contains(const std::string& symbol) const {
    std::lock_guard lock(shared_->guard);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& entry) { return entry.first == symbol; });
}

std::size_t PositionBook::size() const {
    std::lock_guard lock(shared_->guard);
    return entries_.size();
}

std::vector<std::string> PositionBook::symbols() const {
    std::lock_guard lock(shared_->guard);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_)
        out.push_back(entry.first);
    return out;
}

std::optional<PositionRecord> PositionBook::copy(const std::string& symbol) const {
    std::lock_guard lock(shared_->guard);
    for (const auto& entry : entries_) {
        if (entry.first == symbol)
            return entry.second->record;
    }
    return std::nullopt;
}

// One lock spans the whole copy, so all records belong to the same moment, which symbols()
// followed by copy() for each would not ensure.
std::vector<std::pair<std::string, PositionRecord>> PositionBook::snapshot() const {
    std::lock_guard lock(shared_->guard);
    std::vector<std::pair<std::string, PositionRecord>> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_)
        out.emplace_back(entry.first, entry.second->record);
    return out;
}

PositionBook::LiveRecord PositionBook::live(const std::string& symbol) const {
    std::lock_guard lock(shared_->guard);
    for (const auto& entry : entries_) {
        if (entry.first == symbol)
            return LiveRecord(shared_, entry.second);
    }
    return {};
}

void PositionBook::put(const std::string& symbol, PositionRecord record) {
    // The slot is filled before locking, which keeps the work under the guard to the search and a
    // pointer move.
    auto slot = std::make_shared<Slot>();
    slot->record = std::move(record);
    {
        std::lock_guard lock(shared_->guard);
        // A replaced record keeps its place in the order but gets a slot of its own: a thread
        // still holding the old one writes into that, as after an erase, never into the new
        // one.
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const auto& entry) { return entry.first == symbol; });
        // With A, B, C held, putting B again leaves A, B, C, while erasing B first and then
        // putting it gives A, C, B.
        if (it != entries_.end())
            it->second = std::move(slot);
        else
            entries_.emplace_back(symbol, std::move(slot));
    }
    shared_->changed();
}

bool PositionBook::erase(const std::string& symbol) {
    std::shared_ptr<Slot> dropped;  // released after the lock, outside the guard
    {
        std::lock_guard lock(shared_->guard);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const auto& entry) { return entry.first == symbol; });
        // An unknown symbol leaves before changed(), so nothing is reported when nothing was
        // removed.
        if (it == entries_.end())
            return false;
        dropped = std::move(it->second);
        entries_.erase(it);
    }
    shared_->changed();
    return true;
}
