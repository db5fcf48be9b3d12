#pragma once

class Archive;

// Loads the archive's tables once (under its lock), builds bit-packed tables
// from the listfile where asked and loads the attributes; later calls return
// true at once.
bool InitializeTables(Archive* archive);
