#pragma once
// The updater's outcomes use the library's error type, as the rest of the
// host does: the message is the sentence the user sees.

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::update {

using corvane_sync_server::Error;
using corvane_sync_server::ErrorKind;
using corvane_sync_server::Result;

}  // namespace corvane_sync::update
