#pragma once

#include <vector>

#include "archive/listfile/Listfile.h"

class Archive;

// The names ordered by check pair (check 1 first), those of one pair in
// listfile order: hash entries sorted the same way meet their names in one
// merge. Names are hashed once, when first needed.
const std::vector<CheckedName>& NamesByChecks(ListfileObject* object);

// The archive's names (built on the first use and kept after the last
// while what they are made of is unchanged); returns whether the listfile
// names every stored file.
bool AcquireNameList(Archive* archive);
void ReleaseNameList(Archive* archive);
// Case-insensitive by name (null first), then by block index.
void SortNameList(std::vector<NameListEntry>* list);
