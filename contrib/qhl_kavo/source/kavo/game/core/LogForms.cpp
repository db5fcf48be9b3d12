// How keys, spans and result codes appear in log lines.
#include "base/log/crv/NumberText.h"
#include "base/log/crv/Record.h"
#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/Key.h"

namespace kavo {

crv::log::Record& AddKeyToLog(crv::log::Record& record, const Key& key) {
  // Two digits for each byte of the longest key, plus the terminator.
  char hex[2 * Key::kMaxSize + 1];
  return record.AddString(key.ToHex(hex));
}

crv::log::Record& AddFileSpanToLog(crv::log::Record& record, const FileSpan& span) {
  // The fixed characters and the terminator take 16 places, which leaves 48 for two numbers of at
  // most 20 digits each if they are 64-bit. Offset 4 and size 10 give {offset=4,size=10}.
  char text[64];
  char* p = text;
  auto put = [&p](const char* s) {
    while (*s) *p++ = *s++;
  };
  put("{offset=");
  p += crv::FormatDecimal(span.offset, p);
  put(",size=");
  p += crv::FormatDecimal(span.size, p);
  put("}");
  *p = '\0';
  return record.AddString(text);
}

crv::log::Record& AddErrorToLog(crv::log::Record& record, int code) { return record.AddString(GetErrorName(code)); }

}  // namespace kavo
