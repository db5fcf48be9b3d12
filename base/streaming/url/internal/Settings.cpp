/*
 * Holds the downloads' process-wide state: an extra CA path behind a mutex, a cache flag in an
 * atomic, and libcurl's set-up and cookie share, each made once on first use.
 */
#include "base/streaming/url/internal/Settings.h"

#include <atomic>
#include <mutex>

#include "base/streaming/url/Download.h"

namespace Corvanta::URL {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold SettingsMutex for as long as they use this reference.
std::string& ExtraCA() {
  static std::string path;
  return path;
}

// libcurl calls these around every use of the shared cookie data, from any thread.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

std::atomic<bool> g_cacheInstalled{false};

// Each kind of data has one plain mutex, so the access mode is ignored and readers exclude each
// other too.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { g_shareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { g_shareLocks[data].unlock(); }

}  // namespace

void InstallURLCache() {
  static std::once_flag once;
  std::call_once(once, [] { g_cacheInstalled = true; });
}

bool IsURLCacheInstalled() { return g_cacheInstalled.load(); }

void SetExtraCAFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  ExtraCA() = path;
}

namespace internal {

std::string ExtraCAFile() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  // The copy is made under the lock, so a later SetExtraCAFile cannot change what the caller
  // holds.
  return ExtraCA();
}

void InitializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLSH* CookieShare() {
  static CURLSH* share = [] {
    InitializeCurl();
    CURLSH* s = curl_share_init();
    // The lock callbacks are set before the share is returned, so no handle uses it unlocked.
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    return s;
  }();
  return share;
}

}  // namespace internal
}  // namespace Corvanta::URL
