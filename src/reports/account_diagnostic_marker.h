#pragma once

#include <mutex>
#include <optional>
#include <utility>

// The window's `_last_account_diag`: the (wallet_balance, margin_balance) pair of the account
// diagnostic since the last connect, empty until a sample has logged it. The connect on the
// event thread empties it while the display loop's samples may be setting it, so it keeps its
// own lock; it reads and assigns like the optional pair it holds.
class AccountDiagnosticMarker {
  public:
    AccountDiagnosticMarker& operator=(std::pair<double, double> value) {
        std::lock_guard lock(mutex_);
        value_ = value;
        return *this;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }
    bool has_value() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    // Sets the pair when the marker is empty; true when it did, so the caller logs the
    // diagnostic exactly once.
    bool set_if_empty(double wallet_balance, double margin_balance) {
        std::lock_guard lock(mutex_);
        if (value_)
            return false;
        value_ = std::make_pair(wallet_balance, margin_balance);
        return true;
    }

  private:
    mutable std::mutex mutex_;  // guards value_
    std::optional<std::pair<double, double>> value_;
};
