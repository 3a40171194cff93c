#pragma once
// The download gate for callers that go on to read the file: the same rules
// in the same order, but the file is opened on the way, so that what is read
// is exactly the file that passed and no second lookup is needed.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/descriptor.hpp"
#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::data::detail {

struct OpenedFile {
    std::shared_ptr<common::Descriptor> file;  // opened for reading; closed when the last holder lets go
    std::string canonical;
    struct stat st {};
};

Result<OpenedFile> open_syncable_file(const std::string& root, std::string_view requested_path,
                                      bool allow_top_level_directory_symlinks);

}  // namespace corvane_sync_server::data::detail
