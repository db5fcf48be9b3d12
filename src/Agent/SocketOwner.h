#pragma once

#include <sys/types.h>

namespace Agent {

// Who holds a local TCP socket, from the kernel's socket tables: what a
// process says of itself does not count.

// The user of the socket listening at port on 127.0.0.1 or any address;
// false when nothing listens there.
bool ListenerUid(int port, uid_t* uid);

// The inode of that listening socket; 0 when there is none.
unsigned long ListenerInode(int port);

// The user of the socket at the other end of this machine's connection from
// localPort to peerPort on 127.0.0.1; false when no local socket is that
// end (the connection leads elsewhere, or is gone).
bool ConnectedPeerUid(int localPort, int peerPort, uid_t* uid);

// The user every socket and pipe of the Agent must belong to: the one this
// program runs as, since the Agent is started with its rights.
uid_t AgentUser();

}  // namespace Agent
