#pragma once
// Launch at login: register or remove the program so that the desktop starts
// it when the user logs in. Removing a registration that is not there is a
// success.
#include <functional>

#include "daemon/util/error.hpp"

namespace quillfen::platform {

using AutoStartFn = std::function<Status(bool on)>;

}  // namespace quillfen::platform
