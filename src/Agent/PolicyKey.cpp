/*
 * Builds a key from its text.
 */
#include "src/Agent/PolicyKey.h"

#include "base/hash/Fnv.h"

namespace Agent {

// The hash member is declared first, so it reads t before the move.
PolicyKey::PolicyKey(std::string t) : hash(Corvanta::Hash::Fnv1a64Upper(t.data(), t.size())), text(std::move(t)) {}

}  // namespace Agent
