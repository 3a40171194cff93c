/*
 * Builds an Error from an errno value, keeping text and number.
 */
#include <cstring>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server {

Error Error::from_errno(int errnum) {
    Error e(std::strerror(errnum));
    e.errno_ = errnum;
    return e;
}

}  // namespace corvane_sync_server
