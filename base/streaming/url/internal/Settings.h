#pragma once

#include <curl/curl.h>

#include <string>

namespace Corvanta::URL::internal {

// The extra trust anchors of test builds; empty for none.
std::string ExtraCAFile();

// The process's cookie store, shared by every handle that takes cookies.
CURLSH* CookieShare();

// libcurl's global set-up, once per process.
void InitializeCurl();

}  // namespace Corvanta::URL::internal
