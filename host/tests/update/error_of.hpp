#pragma once
// The error text of a result, or "" when it succeeded; lets a table compare
// outcomes in one expression.

#include <string>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::update {

template <typename T>
std::string error_of(const corvane_sync_server::Result<T>& r) {
    return r ? std::string() : r.error().message();
}

}  // namespace corvane_sync::update
