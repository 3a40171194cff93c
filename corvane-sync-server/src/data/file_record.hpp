#pragma once

#include <sys/stat.h>

#include <string_view>

#include "corvane_sync_server/data.hpp"

namespace corvane_sync_server::data::detail {

// The record for a file whose metadata is already at hand.
Result<FileInfo> record_from_stat(std::string_view relative, const struct stat& st);

}  // namespace corvane_sync_server::data::detail
