#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace qhl {

// The files of a local container are shared by its processes and, where its
// folder grants it, by several users: a folder whose group may write (a
// set-group-id folder of a group of users) passes group write on to what is
// made in it, whatever the umask. Nothing is ever writable for everyone.

// Who besides the container's users may open a file. Everyone may read the
// files that hold content (data and index files). The files whose locks
// decide for every process (the shared block, lock files) are no one else's
// to open at all: whoever can open a file can hold a lock on it.
enum class FileReaders { kEveryone, kUsersOnly };

// Mode for a file in the folder: 0644 (0600 for users only), plus group
// write (group read and write) where the folder grants its group write.
mode_t SharedFileMode(const struct stat& folder, FileReaders readers = FileReaders::kEveryone);

// Opens the file at path beneath its folder, never following a link at its
// name, and refuses (-1, errno EPERM) anything but a regular file owned by
// this user, by the folder's owner or, in a folder that grants its group
// write, by a member of the folder's group; a file everyone may write is
// refused too. A file whose mode grants more than SharedFileMode, or lacks
// its group write, is given that mode where this user may change it; one
// that grants others more and cannot be changed is refused. With O_CREAT a
// missing file is made; O_TRUNC truncates only after the checks. Returns the
// descriptor, or -1 with errno set.
int OpenSharedFile(const char* path, int flags, FileReaders readers = FileReaders::kEveryone);

// Makes the folder if it is missing: 0755, plus group write where its parent
// grants its group write (given to a folder of this user's that lacks it).
// False when it is missing and cannot be made, or when something other than
// a folder has its name.
bool MakeSharedFolder(const char* path);

}  // namespace qhl
