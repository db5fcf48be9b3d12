#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace qhl {

// The files of a local container are shared by its processes and, where its
// folder grants it, by several users: a folder whose group may write (a
// set-group-id folder of a group of users) passes group write on to what is
// made in it. Nothing is ever made writable for everyone, whatever the umask.

// Mode for a new file in the folder: 0644, plus group write where the folder
// grants its group write.
mode_t SharedFileMode(const struct stat& folder);

// Opens the file at path beneath its folder, never following a link at its
// name, and refuses (-1, errno EPERM) anything but a regular file owned by
// this user, by the folder's owner or, in a folder that grants its group
// write, by a member of the folder's group. With O_CREAT a missing file is
// made with SharedFileMode; O_TRUNC truncates only after the checks. Returns
// the descriptor, or -1 with errno set.
int OpenSharedFile(const char* path, int flags);

// Makes the folder if it is missing: 0755, plus group write where its parent
// grants its group write. False when it is missing and cannot be made, or
// when something other than a folder has its name.
bool MakeSharedFolder(const char* path);

}  // namespace qhl
