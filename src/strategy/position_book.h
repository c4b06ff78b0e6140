#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "strategy/position_record.h"

// The strategy's `positions`: symbol to record, in insertion order, shared by the scan thread,
// the display loop, the window thread and manual-close threads. One mutex guards the map and
// every record in it. A LiveRecord stays valid for the thread that holds it after another
// thread has dropped its symbol from the map; its writes then land in the orphaned record.
// No method calls out while holding the lock, so never hold one across an exchange call.
// Every change (put, erase, a record's set or update) is told to `on_change` afterwards, on the
// changing thread with the lock released.
class PositionBook {
    struct Slot;
    struct Shared;

  public:
    class LiveRecord {
      public:
        LiveRecord() = default;
        explicit operator bool() const { return slot_ != nullptr; }

        bool has(const std::string& key) const;
        Json get(const std::string& key) const;
        void set(const std::string& key, Json value);
        std::optional<double> number(const std::string& key) const;
        std::string text(const std::string& key) const;
        PositionRecord copy() const;
        // Several reads and writes as one step under the guard.
        void update(const std::function<void(PositionRecord&)>& change);

      private:
        friend class PositionBook;
        LiveRecord(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot);
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Slot> slot_;
    };

    explicit PositionBook(std::function<void()> on_change = {});

    bool contains(const std::string& symbol) const;
    std::size_t size() const;
    std::vector<std::string> symbols() const;
    std::optional<PositionRecord> copy(const std::string& symbol) const;
    std::vector<std::pair<std::string, PositionRecord>> snapshot() const;
    LiveRecord live(const std::string& symbol) const;  // empty when not held

    // Inserts (at the end) or replaces the record of `symbol`.
    void put(const std::string& symbol, PositionRecord record);
    // Removes the record; false when it was not held.
    bool erase(const std::string& symbol);

  private:
    struct Slot {
        PositionRecord record;
    };
    struct Shared {
        explicit Shared(std::function<void()> told) : on_change(std::move(told)) {}
        std::mutex guard;  // guards the book's entries_ and every slot's record
        const std::function<void()> on_change;
        void changed() const {
            if (on_change)
                on_change();
        }
    };
    std::shared_ptr<Shared> shared_;
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> entries_;
};
