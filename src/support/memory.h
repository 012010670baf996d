#pragma once

// How the process's allocator treats large blocks, one implementation per platform
// (memory_posix.cpp, memory_win32.cpp).
namespace zentavo::support {

// Keeps every block of a few MiB or more in pages of its own, so that growing one with
// realloc (a large incoming message) remaps its pages instead of copying them: the peak then
// holds each large buffer once. Called once at start-up, before any such block exists.
void keepLargeBlocksMapped();

}  // namespace zentavo::support
