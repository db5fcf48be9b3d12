#pragma once

#include <string>

namespace Agent {

// The desktop client's product uid, "quillhaven".
const char* GetProductUid();
bool IsProductUid(const std::string& uid);
// The product uid or "client": the uids that name the desktop client.
bool IsProductOrClientUid(const std::string& uid);

}  // namespace Agent
