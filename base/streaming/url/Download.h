#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/streaming/url/DownloadCallback.h"

namespace Corvanta::URL {

// Builds the request the callback describes and runs it: on the calling thread
// when the callback is synchronous, else on the process's URL thread.
//
// Synchronous: true when the whole body went to OnData in one call and
// OnComplete(URL_OK) has run; false when it ended otherwise (OnComplete has
// run). Wait is called after OnComplete in every case.
// Asynchronous: true when the download was handed to the URL thread, where
// OnComplete will follow.
// False without any response operation when the URL cannot be formed or the
// range is invalid. The callback must outlive OnComplete.
bool StartDownload(const char* url, DownloadCallback* callback);

// What a response carried before its body.
struct Response {
  bool isHttp = true;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
};

// Hands status and headers to the callback: true to go on with the body, false
// when the download has ended (OnComplete has then run).
bool HandleResponse(const Response& response, DownloadCallback* callback);

// Makes good the promise that no download answers from stored responses:
// once per process, later calls do nothing. Every download is set up so that
// nothing of one transfer is kept for another (no stored response, no cookie
// file, no alt-svc or strict-transport cache), installed or not.
void InstallURLCache();
// Whether InstallURLCache has run.
bool IsURLCacheInstalled();

// Certificates trusted in addition to the system's, for test builds: a PEM
// file, or empty for none. Applies to requests built afterwards.
void SetExtraCAFile(const std::string& path);

}  // namespace Corvanta::URL
