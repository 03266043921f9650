#pragma once
// The permission manifest as the bridge sees it.

#if __has_include("config/permissions.hpp")
#include "config/permissions.hpp"
#else
#include "shell/permissions_standin.hpp"
#endif
