// The load of an archive's index: its tables, then what lookups need from
// its special files, which are read through the tables just loaded.
#include "archive/lookup/IndexLoad.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/Attributes.h"
#include "archive/lookup/ListfileRead.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"

namespace {

// Every name the classic hash table holds is reachable through the HET.
bool HetCoversEveryFile(const Archive* archive) {
  const auto inHet = static_cast<size_t>(
      std::count_if(archive->het->tags.begin(), archive->het->tags.end(), [](uint8_t tag) { return tag != 0; }));
  const auto inUse =
      static_cast<size_t>(std::count_if(archive->hashes.begin(), archive->hashes.end(),
                                        [](const HashEntry& e) { return e.blockIndex < kHashEntryDeleted; }));
  return inHet == inUse;
}

// An archive asked for bit-packed tables that could not load any (it stores
// none, or they are damaged) gets them built from its classic tables and its
// own listfile. A listfile that misses a stored name would hide that file,
// so the classic tables then stay.
void BuildHetBetFromListfile(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  if (h.version <= 1 || !WantsHetBet(archive) || archive->het != nullptr) return;
  std::string text;
  if (!ReadListfileText(archive->handle, &text) || !BuildBetFromBlocks(archive, false)) return;
  if (BuildHetFromListfile(archive, text.data(), static_cast<uint32_t>(text.size()), false) &&
      HetCoversEveryFile(archive)) {
    FreeClassicBlocks(archive);
    return;
  }
  FreeHet(archive->het);
  FreeBet(archive->bet);
  archive->het = nullptr;
  archive->bet = nullptr;
}

}  // namespace

bool InitializeTables(Archive* archive) {
  if (archive->tablesLoaded) return true;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  if (archive->tablesLoaded) return true;
  if (archive->parent != 0) {
    Archive* parent = GetArchivePtr(archive->parent, false);
    archive->tablesLoaded = parent != nullptr && InitializeTables(parent);
    return archive->tablesLoaded;
  }
  if (!archive->hashes.empty() || archive->bet != nullptr) return true;
  bool loaded = false;
  try {
    loaded = LoadAllTables(archive);
  } catch (const std::bad_alloc&) {
    // Tables larger than the memory there is fail like damaged ones.
    MarkTablesEmpty(archive, 1);
    SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!loaded) return false;
  archive->contentIndexBuilt = false;
  archive->tablesLoaded = true;
  // The listfile and the attributes file are read through the tables just loaded.
  BuildHetBetFromListfile(archive);
  if (!SFileGetSettings()->attributesLoadingOff &&
      !LoadAttributes(archive, (archive->openFlags & ARCHIVE_OPEN_STREAMED) != 0))
    std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", archive->name);
  return true;
}
