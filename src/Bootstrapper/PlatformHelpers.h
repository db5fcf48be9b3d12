#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// <bundle>/Contents/Resources/<name>
std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name);
// The main bundle's "embeddeddata" as UTF-8 text; empty when missing or not UTF-8.
std::string GetEmbeddedData();

// True when this process holds administrator rights without asking the user.
bool IsAdministrator();
bool IsNotAdministrator();
std::string GetCurrentUserIdText();
// "UserUUID" of the error reporter's preferences, made and stored when missing.
std::string GetErrorReporterUserUUID();

// FNV-1a 64 of a new UUID in upper case; the session hash is it in decimal.
uint64_t HashNewUuid();
void GenerateSessionHash(char* buffer, size_t size);

// Keys of the preference domain "quillhaven": "section/name".
std::string MakePreferenceKey(const std::string& section, const std::string& name);
void SavePreference(const std::string& section, const std::string& name, const std::string& value);
void ReadPreference(const std::string& section, const std::string& name, std::string& out);

}  // namespace Bootstrapper
