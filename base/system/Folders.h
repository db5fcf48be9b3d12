#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::System {

// Folder look-ups need a buffer of at least this many bytes; paths are cut to
// one less.
inline constexpr size_t kFolderBufferSize = 1024;

// The user's shared data folder, created when missing; false for a buffer
// smaller than kFolderBufferSize (without asking the system).
bool GetSharedDataFolder(char* buffer, size_t size);
// The user's library folder; buffer holds kFolderBufferSize bytes.
bool GetUserLibraryFolder(char* buffer);
// The folder whose content the system removes at start-up, created when missing.
bool GetCleanupFolder(char* buffer, size_t size);

// A new folder "<cleanup>/Corvanta/<prefix>_<8 random hex digits>" (prefix "Temp"
// when null) of mode 0700, made by this call, with up to three tries; in a
// cleanup folder that is not the user's own, "Corvanta-<uid>" takes the place
// of "Corvanta". False when that folder is not our own folder closed to
// others. Its path goes to path when one is given.
bool CreateTempFolder(const char* prefix, char* path, size_t size);
// Creates a new file directory/prefixXXXXXXXX exclusively; its name goes to
// path (at most 1022 characters). The file is left closed.
bool MakeTempFile(const char* directory, const char* prefix, char* path);

// The next value of the temporary-name generator (two steps of the linear
// congruential recurrence); seeded once per process from the millisecond tick.
uint32_t NextTempRandom();
// The same recurrence from an explicit state, for tests: returns the value and
// leaves the new state in *state.
uint32_t TempRandomStep(uint32_t* state);

// Application-framework calls from plain threads are bracketed by these; there
// is no such framework here, so they only keep the calling convention.
void AutoreleasePool(void** pool);
void ReleaseObject(void* pool);

// Opens a URL with the user's default handler; true when it was accepted.
bool OpenURL(const char* url);

}  // namespace Corvanta::System

namespace Corvanta::String {
// 0 for the same pointer, -1 when only first is null, 1 when only second is,
// else a case-insensitive comparison of at most length characters.
int CompareNoCaseNullSafe(const char* first, const char* second, size_t length);
}  // namespace Corvanta::String

namespace Corvanta::Debug {
// Formats into a 4096-byte buffer and writes it to standard error.
void PrintStderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace Corvanta::Debug
