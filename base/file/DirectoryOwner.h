#pragma once

#include <sys/types.h>

namespace Corvanta::File {

// The user that directories made while running as root are handed to. The
// elevation layer passes the invoking user's uid explicitly; until it does
// (or after Clear), new directories keep the owner the system gave them.
void SetInvokingUser(uid_t uid);
void ClearInvokingUser();
// False when no invoking user is known.
bool GetInvokingUser(uid_t* uid);

}  // namespace Corvanta::File
