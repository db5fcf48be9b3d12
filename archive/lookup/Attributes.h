#pragma once

class Archive;

// Loads "(attributes)" into the block entries; true also when the archive
// has no such file. Clears every expected-digest mark on success.
bool LoadAttributes(Archive* archive, bool checkLocality);
