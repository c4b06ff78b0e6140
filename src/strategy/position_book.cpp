/*
 * Keeps records in an insertion-ordered list of symbol and shared slot, searched linearly, and
 * hands out either detached copies or live handles. A handle from live() shares the slot and the
 * mutex with the book, so what it writes shows up in later copy() and snapshot() calls until put()
 * or erase() detaches that slot. Single reads and writes lock separately; a decision that spans
 * several fields needs copy() or update().
 */
#include "strategy/position_book.h"

#include <algorithm>

// Sharing ownership of both the mutex and the slot lets a handle outlive its entry, and even the
// book itself.
PositionBook::LiveRecord::LiveRecord(std::shared_ptr<std::mutex> guard, std::shared_ptr<Slot> slot)
    : guard_(std::move(guard)), slot_(std::move(slot)) {}

bool PositionBook::LiveRecord::has(const std::string& key) const {
    // A default-made handle has a null mutex as well as a null slot, so this test must come before
    // the lock dereferences guard_.
    if (!slot_)
        return false;
    std::lock_guard lock(*guard_);
    return slot_->record.has(key);
}

Json PositionBook::LiveRecord::get(const std::string& key) const {
    if (!slot_)
        return Json();
    std::lock_guard lock(*guard_);
    return slot_->record.get(key);
}

void PositionBook::LiveRecord::set(const std::string& key, Json value) {
    if (!slot_)
        return;
    std::lock_guard lock(*guard_);
    slot_->record.set(key, std::move(value));
}

std::optional<double> PositionBook::LiveRecord::number(const std::string& key) const {
    if (!slot_)
        return std::nullopt;
    std::lock_guard lock(*guard_);
    return slot_->record.number(key);
}

std::string PositionBook::LiveRecord::text(const std::string& key) const {
    if (!slot_)
        return {};
    std::lock_guard lock(*guard_);
    return slot_->record.text(key);
}

PositionRecord PositionBook::LiveRecord::copy() const {
    if (!slot_)
        return {};
    std::lock_guard lock(*guard_);
    return slot_->record;
}

// The change runs with the mutex held, and std::mutex is not recursive: it must work on the record
// it is given, since calling the book or a handle from inside would deadlock. If it throws, the
// lock is released but fields already written stay written.
void PositionBook::LiveRecord::update(const std::function<void(PositionRecord&)>& change) {
    if (!slot_)
        return;
    std::lock_guard lock(*guard_);
    change(slot_->record);
}

PositionBook::PositionBook() : guard_(std::make_shared<std::mutex>()) {}

bool PositionBook::contains(const std::string& symbol) const {
    std::lock_guard lock(*guard_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& entry) { return entry.first == symbol; });
}

std::size_t PositionBook::size() const {
    std::lock_guard lock(*guard_);
    return entries_.size();
}

std::vector<std::string> PositionBook::symbols() const {
    std::lock_guard lock(*guard_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_)
        out.push_back(entry.first);
    return out;
}

std::optional<PositionRecord> PositionBook::copy(const std::string& symbol) const {
    std::lock_guard lock(*guard_);
    for (const auto& entry : entries_) {
        if (entry.first == symbol)
            return entry.second->record;
    }
    return std::nullopt;
}

// One lock covers the whole loop, so the records belong to the same moment; calling symbols() and
// then copy() for each could miss a symbol erased in between.
std::vector<std::pair<std::string, PositionRecord>> PositionBook::snapshot() const {
    std::lock_guard lock(*guard_);
    std::vector<std::pair<std::string, PositionRecord>> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_)
        out.emplace_back(entry.first, entry.second->record);
    return out;
}

PositionBook::LiveRecord PositionBook::live(const std::string& symbol) const {
    std::lock_guard lock(*guard_);
    for (const auto& entry : entries_) {
        // The slot is shared, not copied. After a put() for the same symbol this handle still
        // points to the former record, so call live() again to reach the new one.
        if (entry.first == symbol)
            return LiveRecord(guard_, entry.second);
    }
    return {};
}

void PositionBook::put(const std::string& symbol, PositionRecord record) {
    // Allocating and filling the slot before locking keeps that work out of the time other threads
    // wait.
    auto slot = std::make_shared<Slot>();
    slot->record = std::move(record);
    std::lock_guard lock(*guard_);
    // A replaced record keeps its place in the order but gets a slot of its own: a thread
    // still holding the old one writes into that, as after an erase, never into the new one.
    for (auto& entry : entries_) {
        if (entry.first == symbol) {
            entry.second = std::move(slot);
            return;
        }
    }
    entries_.emplace_back(symbol, std::move(slot));
}

bool PositionBook::erase(const std::string& symbol) {
    std::shared_ptr<Slot> dropped;  // released after the lock, outside the guard
    {
        std::lock_guard lock(*guard_);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const auto& entry) { return entry.first == symbol; });
        if (it == entries_.end())
            return false;
        dropped = std::move(it->second);
        entries_.erase(it);
    }
    return true;
}
