// <windows.h> for the test programs, without its rarely used parts and
// without the min/max macros that break std::min and std::max.
#pragma once

#if !defined(_WIN32)
#error "windows_h.h is for Windows"
#endif  // !defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
