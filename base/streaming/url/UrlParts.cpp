/*
 * Splits a URL into a file part and a ServerList, either at the last slash or around a server name
 * from a given text; each constructor takes a reference to its new list, which the destructor
 * gives back.
 */
#include "base/streaming/url/UrlParts.h"

#include <vector>

namespace Corvanta::URL {

UrlParts::UrlParts(const char* text) : url(text ? text : ""), servers(new ServerList) {
  servers->AddRef();
  SplitBaseAndFile(url, &file, servers);
}

UrlParts::UrlParts(const char* text, const char* serverText) : url(text ? text : ""), servers(new ServerList) {
  servers->AddRef();
  std::vector<std::string> pieces;
  std::string all = serverText ? serverText : "";
  size_t start = 0;
  for (;;) {
    size_t bar = all.find('|', start);
    pieces.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::string prefix;
  bool found = false;
  for (const std::string& piece : pieces) {
    if (piece.size() > url.size()) continue;
    // An empty piece matches at 0, which leaves the prefix empty, so the URL is split at its last
    // slash instead.
    size_t at = piece.empty() ? 0 : url.find(piece);
    if (at == std::string::npos) continue;
    file = url.substr(at + piece.size());
    prefix = url.substr(0, at);
    found = true;
    break;
  }
  if (found && !prefix.empty()) {
    for (const std::string& piece : pieces) servers->AddServer((prefix + piece).c_str());
  } else {
    SplitBaseAndFile(url, &file, servers);
  }
}

UrlParts::~UrlParts() { servers->Release(); }

void UrlParts::SplitBaseAndFile(const std::string& text, std::string* file, ServerList* list) {
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    list->AddServer(text.c_str());
    return;
  }
  *file = text.substr(slash + 1);
  list->AddServer(text.substr(0, slash + 1).c_str());
}

}  // namespace Corvanta::URL
