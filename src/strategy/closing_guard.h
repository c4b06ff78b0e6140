#pragma once

// The strategy's own registration of a close in flight; for its closes and its sync only.

#include <mutex>
#include <string>

#include "strategy/breakout_strategy.h"

class BreakoutStrategy::ClosingGuard {
  public:
    ClosingGuard(BreakoutStrategy& owner, const std::string& symbol)
        : owner_(owner), symbol_(symbol) {
        std::lock_guard lock(owner_.closing_mutex_);
        registered_ = owner_.closing_symbols_.insert(symbol_).second;
    }
    ~ClosingGuard() {
        if (!registered_)
            return;
        std::lock_guard lock(owner_.closing_mutex_);
        owner_.closing_symbols_.erase(symbol_);
    }
    ClosingGuard(const ClosingGuard&) = delete;
    ClosingGuard& operator=(const ClosingGuard&) = delete;

    // False when another close of the symbol is already in flight.
    bool registered() const { return registered_; }

  private:
    BreakoutStrategy& owner_;
    std::string symbol_;
    bool registered_ = false;
};
