#pragma once

#include <string>

#include "src/Bootstrapper/ErrorTable.h"

namespace Bootstrapper {

// The registry of the program's two stored tables, "AGT" and "BTS".
class ErrorTables {
 public:
  // Readers for every stored table, in `locale` (the string table's current
  // one; the caller passes it so this layer stays below the interface).
  static void Initialize(const std::string& locale);
  static void SetLocale(const std::string& code);
  static void Clear();
  // The reader registered under `name`; null before Initialize and after Clear.
  static const ErrorTable* Find(const std::string& name);
  static const std::string& Locale();
};

}  // namespace Bootstrapper
