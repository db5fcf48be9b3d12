#pragma once

#include <string>

namespace Bootstrapper {

// What a text asks of its arguments when used as a format: one letter per
// printf conversion in order ('s' text, 'i' integer, 'f' floating, 'p' pointer,
// '?' a form we never pass arguments for, such as '*' or "%n"), then "%N%"
// for each positional boost argument, sorted. "%%" asks for nothing. Two
// translations of one key are interchangeable exactly when their signatures are
// equal.
std::string FormatSignature(const std::string& text);

}  // namespace Bootstrapper
