#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <utility>

namespace fake {

// The error `fn` throws, or nothing (with a test failure for an error of another kind).
template <class Error, class Fn>
std::optional<Error> error_of(Fn&& fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    return std::nullopt;
}

}  // namespace fake
