/*
 * Compares uids with the built-in product uid by exact, case-sensitive match, so "Quillhaven" is
 * refused.
 */
#include "src/Agent/ProductUid.h"

namespace Agent {

const char* GetProductUid() { return "quillhaven"; }
bool IsProductUid(const std::string& uid) { return uid == GetProductUid(); }
bool IsProductOrClientUid(const std::string& uid) { return IsProductUid(uid) || uid == "client"; }

}  // namespace Agent
