#pragma once

// The base library's per-file logs: text appended to files named relative to
// a base folder (by default the folder that holds the application bundle),
// kept open between writes and closed by a background thread when idle.
// Channels are small non-negative ints; channel 0 holds the defaults.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta::Log {

// Returns a malloc'd text; the module frees it.
using HeaderFunction = char* (*)();
// Receives channel 4's formatted text instead of a file.
using TextCallback = void (*)(const char* fileName, const char* text);

enum Option : int {
  OPTION_OPEN_MODE = 0,         // const char*, kept (not copied)
  OPTION_START_HEADER = 1,      // HeaderFunction
  OPTION_DATE_HEADER = 2,       // HeaderFunction
  OPTION_DISABLED = 3,          // flag
  OPTION_NO_TIMESTAMPS = 4,     // flag
  OPTION_CLOSE_AFTER_OPEN = 5,  // milliseconds
  OPTION_CLOSE_AFTER_IDLE = 6,  // milliseconds
  OPTION_BASE_FOLDER = 7,       // const char*, copied; null clears
};

constexpr int kCallbackChannel = 4;
constexpr int kFileSlotCount = 16;

void Printf(int channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
void VPrintf(int channel, const char* fileName, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
// The bytes unchanged (after the time prefix), to a file opened in mode "ab".
void Write(int channel, const char* fileName, const void* data, size_t length);

bool SetOption(int channel, Option option, uintptr_t value);
void SetCallback(TextCallback callback);

// Closes every open file (closeAll) or those past their open/idle limits.
void CloseFiles(bool closeAll);
void CloseIdleFiles();
void CloseAllFiles();

// At least 5; grows the table to cover it.
int GetChannelCount();

// Effective options: the channel's own value, or channel 0's.
const char* GetOpenMode(int channel);
HeaderFunction GetStartHeaderFunction(int channel);
HeaderFunction GetDateHeaderFunction(int channel);
int GetCloseAfterOpen(int channel);
int GetCloseAfterIdle(int channel);
std::string GetBaseFolder(int channel);
bool IsDisabled(int channel);
bool IsNoTimestamps(int channel);

// The full path for a name of a channel, with %Y/%T expanded from the
// module's start time; creates missing folders when asked. False when the
// module is shut down.
bool MakeFileName(int channel, const char* fileName, char* out, size_t size, bool createFolders);

// The computer's name (at most 255 characters), or "<unknown>".
void GetMachineName(char* out, size_t size);

// The default headers.
char* MakeStartHeader();
char* MakeDateHeader();

// Starts the module on first use and takes its (recursive) mutex, covering
// the channel in the options table; false after shutdown. Pair a true result
// with Release.
bool Acquire(int channel);
void Release();

// Registers the module with the module registry (done at start-up).
void Register();
// The module's shutdown: closes every file and stops the flush thread; every
// later operation does nothing.
void Shutdown();

}  // namespace Corvanta::Log
