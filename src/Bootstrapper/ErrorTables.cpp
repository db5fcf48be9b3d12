/*
 * Keeps one ErrorTable reader per stored table in a process-wide registry. Initialize creates the
 * readers and sets their locale, SetLocale switches them together, and Find hands out borrowed
 * pointers. Such a pointer ends with Clear or with another Initialize, which replaces the readers.
 */
#include "src/Bootstrapper/ErrorTables.h"

#include <map>
#include <memory>

#include "base/log/qhav/Message.h"
#include "src/Bootstrapper/StoredErrorTables.h"

namespace Bootstrapper {

namespace {

struct StoredTable {
  const char* name;
  const unsigned char* table;
  const size_t* size;
};

// The entry with the null name ends the loop in Initialize, so it must stay last.
const StoredTable kStoredTables[] = {
    {"AGT", stored_tables::kStoredAGTTable, &stored_tables::kStoredAGTTableSize},
    {"BTS", stored_tables::kStoredBTSTable, &stored_tables::kStoredBTSTableSize},
    {nullptr, nullptr, nullptr},
};

struct Registry {
  std::string locale;
  std::map<std::string, std::unique_ptr<ErrorTable>> readers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void ErrorTables::Initialize(const std::string& locale) {
  Registry& registry = TheRegistry();
  registry.locale = locale;
  for (const StoredTable* entry = kStoredTables; entry->name; ++entry) {
    auto reader = std::make_unique<ErrorTable>(entry->table, *entry->size);
    // A damaged table is logged but still registered: Find returns its reader, which then answers
    // null for every code.
    if (!reader->Valid()) {
      MAIN_LOG(LEVEL_ERROR) << "Error table " << entry->name << " is damaged: " << reader->Error();
    }
    // A locale the table lacks changes nothing, so the reader stays on the "enUS" its constructor
    // chose.
    reader->SetLocale(registry.locale);
    registry.readers[entry->name] = std::move(reader);
  }
}

void ErrorTables::SetLocale(const std::string& code) {
  for (auto& [name, reader] : TheRegistry().readers) reader->SetLocale(code);
}

void ErrorTables::Clear() { TheRegistry().readers.clear(); }

const ErrorTable* ErrorTables::Find(const std::string& name) {
  auto& readers = TheRegistry().readers;
  auto it = readers.find(name);
  return it == readers.end() ? nullptr : it->second.get();
}

const std::string& ErrorTables::Locale() { return TheRegistry().locale; }

}  // namespace Bootstrapper
