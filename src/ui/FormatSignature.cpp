/*
 * Reduces a format text to the arguments it asks for, in one pass that collects printf conversions
 * and boost positions separately.
 */
#include "src/ui/FormatSignature.h"

#include <cstring>
#include <set>

namespace Bootstrapper {

std::string FormatSignature(const std::string& text) {
  std::string printf;
  // Sorted, so "%2% %1%" equals "%1% %2%"; repeats are kept, so "%1% %1%" differs from "%1%".
  std::multiset<std::string> positional;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    // "%N%": a boost positional argument.
    size_t k = j;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
    // Digits without a closing percent sign are not consumed here: in "%5d" the 5 is read again
    // below as a width.
    if (k > j && k < text.size() && text[k] == '%') {
      positional.insert(text.substr(i, k - i + 1));
      i = k;
      continue;
    }
    bool odd = false;
    while (j < text.size() && std::strchr("-+ #0", text[j])) ++j;
    while (j < text.size() &&
           ((text[j] >= '0' && text[j] <= '9') || text[j] == '.' || text[j] == '*' || text[j] == '$')) {
      if (text[j] == '*' || text[j] == '$') odd = true;
      ++j;
    }
    while (j < text.size() && std::strchr("hlLqjzt", text[j])) ++j;
    char kind = '?';
    if (j < text.size()) {
      const char c = text[j];
      if (c == 's')
        kind = 's';
      else if (std::strchr("diouxXc", c))
        kind = 'i';
      else if (std::strchr("eEfFgGaA", c))
        kind = 'f';
      else if (c == 'p')
        kind = 'p';
    }
    // A blank is a flag, so "100% sure" yields "s". A lone "%" at the end yields "?".
    printf += odd ? '?' : kind;
    i = j < text.size() ? j : text.size();
  }
  std::string signature = printf;
  for (const std::string& p : positional) signature += p;
  return signature;
}

}  // namespace Bootstrapper
