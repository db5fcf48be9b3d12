#pragma once

#include <string>

#include "base/streaming/url/ServerList.h"

namespace Corvanta::URL {

// A URL split into the servers it can be fetched from and the file part that
// follows a server's name.
struct UrlParts {
  std::string url;
  std::string file;
  ServerList* servers;  // one reference held

  // One server: the URL up to and including its last "/"; the file is the rest.
  explicit UrlParts(const char* url);
  // Servers from a "|"-separated text: the first piece found in the URL
  // splits it, and every piece gets the URL's text before it as prefix.
  UrlParts(const char* url, const char* serverText);
  ~UrlParts();
  UrlParts(const UrlParts&) = delete;
  UrlParts& operator=(const UrlParts&) = delete;

  // With a "/": the file is everything behind the last one and the server
  // everything up to and including it; without, the whole text is the
  // server and the file is left as it is.
  static void SplitBaseAndFile(const std::string& url, std::string* file, ServerList* list);
};

}  // namespace Corvanta::URL
