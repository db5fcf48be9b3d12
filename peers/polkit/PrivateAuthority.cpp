/*
 * Reads the authority's mode from the environment, empty when unset.
 */
#include "peers/polkit/PrivateAuthority.h"

#include <cstdlib>

namespace peers {

std::string PrivateAuthority() {
  const char* mode = std::getenv("QH_PRIVATE_AUTHORITY");
  return mode ? mode : "";
}

}  // namespace peers
