/*
 * Checks the form of a URL and passes it to one process-wide opener, which by default starts a
 * helper program. The check comes first and needs no lock. Opening and replacing the opener share
 * a mutex, so a swap waits for an open in progress.
 */
#include "platform/url/UrlOpener.h"

#include "platform/launch/Spawn.h"

#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform::url {
namespace {

std::mutex g_mutex;
std::unique_ptr<UrlOpener> g_opener;

}  // namespace

bool IsOpenableUrl(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  // The cast matters: isalpha is undefined for negative char values.
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool XdgUrlOpener::Open(const std::string& url) {
  launch::SpawnRequest r;
  r.executable = "/usr/bin/xdg-open";
  r.arguments = {url};
  launch::SpawnedChild child;
  if (launch::Spawn(r, &child) != 0) return false;
  // The handler may outlive the call; reap it off the caller's thread.
  pid_t pid = child.pid;
  // The pid is captured by value because child is gone once Open returns.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool OpenUrl(const std::string& url) {
  if (!IsOpenableUrl(url)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Made on first use, and again after a null opener was installed.
  if (!g_opener) g_opener = std::make_unique<XdgUrlOpener>();
  return g_opener->Open(url);
}

std::unique_ptr<UrlOpener> SetUrlOpener(std::unique_ptr<UrlOpener> opener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // After the swap the parameter holds the former opener, or null when there was none, and the
  // caller gets its ownership.
  std::swap(opener, g_opener);
  return opener;
}

}  // namespace platform::url
