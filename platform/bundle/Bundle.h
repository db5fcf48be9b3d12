#pragma once

#include <optional>
#include <string>

namespace platform::bundle {

// The main bundle: the nearest "*.app" folder above /proc/self/exe, unless a
// path was set (tests and tools run outside any bundle).
std::string MainBundlePath();
void SetMainBundlePath(const std::string& path);

// The running program's own file (the target of /proc/self/exe), read once; empty when it cannot be had.
std::string ExecutablePath();

// <bundle>/Contents/Resources
std::string ResourcesPath(const std::string& bundlePath);

// The file of a main-bundle resource, "name.type" (just "name" for an empty
// type), or nothing when there is no such file.
std::optional<std::string> ResourcePath(const std::string& name, const std::string& type);

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path);

// The content of a file when it is valid UTF-8.
std::optional<std::string> ReadFileUtf8(const std::string& path);

bool IsValidUtf8(const std::string& text);

// <bundle>/Contents/Info.plist
std::string InfoPlistPath(const std::string& bundlePath);

}  // namespace platform::bundle
