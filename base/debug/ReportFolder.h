#pragma once

namespace Corvanta::Debug {

// The files the crash path writes beside the program: reached beneath their
// folder without following a link at any component, so that a link planted
// in "Errors" cannot turn a report into a write over some other file. System
// calls only, nothing allocated: safe while the process crashes.

// The folder beside the program that reports and the assertion log go in.
inline constexpr char kReportsFolderName[] = "Errors";

// Opens <folder>/<subfolder> (made when missing; an empty subfolder is the
// folder itself) as an O_PATH descriptor; -1 when it is a link or no folder.
int OpenReportFolder(const char* folder, const char* subfolder);

// Creates `name` in that folder as a new file (O_EXCL). Whatever has the name
// already (an earlier report of the same second, a planted link) is removed
// first: the entry itself, never what a link names.
int CreateReportFile(int folderFd, const char* name);

// Opens `name` in that folder for appending: an existing plain file with no
// other link to it, else a new one (O_EXCL); -1 for anything else.
int OpenLogForAppend(int folderFd, const char* name);

}  // namespace Corvanta::Debug
