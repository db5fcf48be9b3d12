#pragma once

#include <string>

#include "src/Bootstrapper/ErrorTable.h"

namespace Bootstrapper {

// The registry of the program's two stored tables, "AGT" and "BTS".
class ErrorTables {
 public:
  // Readers for every stored table, in the string table's current locale.
  static void Initialize();
  static void SetLocale(const std::string& code);
  static void Clear();
  // The reader registered under `name`; null before Initialize and after Clear.
  static const ErrorTable* Find(const std::string& name);
  static const std::string& Locale();
};

}  // namespace Bootstrapper
