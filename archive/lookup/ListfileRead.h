#pragma once

#include <cstdint>
#include <string>

struct ListfileObject;

// The whole text of the archive's "(listfile)".
bool ReadListfileText(uint64_t archiveHandle, std::string* text);
// Reads "(listfile)" of the archive whole and parses it.
bool LoadListfile(ListfileObject* object, uint64_t archiveHandle);
