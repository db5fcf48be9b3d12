/*
 * Keeps one process-wide user id in an atomic that threads share without a lock; the 64-bit slot
 * leaves -1 free to mean none, apart from 32-bit uids.
 */
#include "base/file/DirectoryOwner.h"

#include <atomic>
#include <cstdint>

namespace Corvanta::File {
namespace {

constexpr int64_t kNoUser = -1;
std::atomic<int64_t> g_invokingUser{kNoUser};

}  // namespace

void SetInvokingUser(uid_t uid) { g_invokingUser.store(static_cast<int64_t>(uid)); }
void ClearInvokingUser() { g_invokingUser.store(kNoUser); }

bool GetInvokingUser(uid_t* uid) {
  int64_t value = g_invokingUser.load();
  if (value == kNoUser) return false;
  if (uid) *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace Corvanta::File
