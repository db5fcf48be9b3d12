#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/psv/PSVReaderWriter.h"

namespace kavo {

// A row of the CDN table: where one region's content is served from.
struct CDNInfoEntry {
  std::string name;
  std::string path;
  std::string configPath;
  std::vector<std::string> hosts;
  std::vector<std::string> servers;

  std::vector<std::string> GetServerUrls() const;
};

class CDNInfo : public SimpleManifest<CDNInfoEntry> {
 public:
  CDNInfo();
  CDNInfo(const CDNInfo& other);
  CDNInfo& operator=(const CDNInfo& other);

  const CDNInfoEntry* FindEntry(const char* name) const;
  uint64_t GetSeqn() const;

 private:
  void Register();
};

// The server list of a row named `owner`: usable server URLs, or else "http"
// URLs of the hosts; unusable texts are skipped with a warning on `channel`.
std::vector<std::string> BuildServerUrls(const std::vector<std::string>& servers, const std::vector<std::string>& hosts,
                                         const std::string& owner, const char* channel);

}  // namespace kavo
