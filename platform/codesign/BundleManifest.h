#pragma once

#include <string>

namespace platform::codesign {

// The folder inside a bundle that holds its manifest and signature; it is the
// one part of the bundle the manifest does not list.
inline constexpr const char* kSignatureFolder = "Contents/_CodeSignature";
inline constexpr const char* kManifestFile = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kSignatureFile = "Contents/_CodeSignature/CodeSignature.p7s";

// Builds the manifest of a bundle folder: one line per regular file or symbolic
// link, "<sha256 hex> <path relative to the bundle>\n", sorted by path bytes. A
// link's digest is taken over its target text; links are never followed. The
// same text is produced by scripts/sign-bundle.
//
// Returns false, with a reason in *error, for anything the manifest cannot
// represent faithfully: a name holding a newline, a special file, an unreadable
// entry or a tree deeper than a sane bound.
bool BuildManifest(const std::string& bundlePath, std::string* manifest, std::string* error);

// The hex SHA-256 of an open file's content, read with pread from offset 0.
bool DigestOpenFile(int fd, std::string* hex);

}  // namespace platform::codesign
