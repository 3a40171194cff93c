#pragma once
// The error text of a result, or "" when it succeeded; lets a table compare
// outcomes in one expression.

#include <expected>
#include <string>

namespace corvane_sync::update {

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

}  // namespace corvane_sync::update
