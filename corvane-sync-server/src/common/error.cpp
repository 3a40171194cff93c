#include <cstring>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server {

Error Error::from_errno(int errnum) {
    return Error(std::strerror(errnum));
}

}  // namespace corvane_sync_server
