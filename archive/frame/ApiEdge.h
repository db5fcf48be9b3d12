#pragma once

// The library's functions are called by code that cannot take an exception:
// each entry point catches whatever its work throws and reports it here, so
// that it fails like any other failure. Call only inside a catch handler.
namespace Corvanta::Ulvik {

// Sets the last error (8 for an allocation that failed, else 1006) and pushes
// "<function> - <error name>".
void ReportEscapedException(const char* function) noexcept;

}  // namespace Corvanta::Ulvik
