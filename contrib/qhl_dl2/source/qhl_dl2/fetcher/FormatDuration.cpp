/*
 * Writes a duration as short text in its largest fitting unit, with finer parts cut off and not
 * rounded: 90.5 s gives "1m30.500s" and 3725 s gives "1h2m5s".
 */
#include <cstdio>

#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

namespace qhl {

std::string FormatDuration(Duration t) {
  // A negative duration counts as zero and prints "0".
  uint64_t ns = t < 0 ? 0 : static_cast<uint64_t>(t);
  // These are running totals, not remainders, hence the % when printing: 3725 s is also m = 62,
  // shown as 62 % 60 = 2.
  uint64_t us = ns / 1000, ms = us / 1000, s = ms / 1000, m = s / 60, h = m / 60, d = h / 24;
  char text[64];
  if (d)
    std::snprintf(text, sizeof text, "%ud%uh%um", unsigned(d), unsigned(h % 24), unsigned(m % 60));
  else if (h)
    std::snprintf(text, sizeof text, "%uh%um%us", unsigned(h), unsigned(m % 60), unsigned(s % 60));
  else if (m)
    std::snprintf(text, sizeof text, "%um%u.%03us", unsigned(m), unsigned(s % 60), unsigned(ms % 1000));
  else if (s)
    std::snprintf(text, sizeof text, "%u.%03us", unsigned(s), unsigned(ms % 1000));
  else if (ms)
    std::snprintf(text, sizeof text, "%u.%03ums", unsigned(ms), unsigned(us % 1000));
  else if (us)
    std::snprintf(text, sizeof text, "%u.%03uus", unsigned(us), unsigned(ns % 1000));
  else if (ns)
    std::snprintf(text, sizeof text, "%uns", unsigned(ns));
  else
    return "0";
  return text;
}

}  // namespace qhl
