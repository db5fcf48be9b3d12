#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace qha {

// {region, country} as the redirect service's geo-IP endpoint reports them
// for this machine's address. A failed lookup answers {"US", ""}, and one that
// names no usable region {"US", country}; both are tried again by the next
// call. A lookup that found a region is kept for the process.
std::pair<std::string, std::string> GetGeoIpInfo();

// The endpoint, on the redirect service.
std::string GetGeoIpUrl();

namespace geoip {

struct Reply {
  std::string region;
  std::string country;
};

// One chunk of reply header data into reply; the count of bytes taken, 0 for
// a chunk holding a zero byte (which fails the transfer).
size_t ParseHeaders(const char* data, size_t size, Reply& reply);

// Forgets the kept answer (tests).
void ResetCache();

}  // namespace geoip
}  // namespace qha
