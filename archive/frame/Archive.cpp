#include "archive/frame/Archive.h"

#include <cstdlib>

#include "archive/io/AttributesLayer.h"
#include "archive/listfile/ExpectedDigests.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/HetTable.h"

// The creation parameters start with their defaults (sector size 16384,
// truncate on write); everything else starts zero.
Archive::Archive() = default;

Archive::~Archive() {
  FreeBet(bet);
  FreeHet(het);
  bet = nullptr;
  het = nullptr;
  delete listfile;
  delete nameList;
  delete expectedDigests;
  delete savedAttributes;
  if (stream != nullptr) {
    if (stream->stream != nullptr) stream->stream->Release();
    delete stream;
    stream = nullptr;
  }
}
