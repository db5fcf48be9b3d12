#pragma once

// Per-thread texts of the program log. The returned pointers stay valid
// until the next call of the same function on the same thread.

namespace qhav::log {

// The current UTC time, "YYYY-MM-DD HH:MM:SS.uuuuuu" (26 characters).
const char* FormatTimestamp();

// The calling thread's POSIX handle written like a pointer ("0x7f...").
const char* FormatThreadId();

}  // namespace qhav::log
