// Arbitrary formats filled by an arbitrary sequence of typed adds: the text
// must stay inside its buffer and be terminated, and the rings must keep
// whole lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/LogCore.h"
#include "base/log/crv/RecentLines.h"
#include "base/log/crv/Record.h"

namespace {

// Receives the lines of both record types, so it can only hold them to the larger of the two
// capacities. An abort is how a broken rule is reported to the fuzzer.
void CheckLine(void*, int, const char*, const char* text) {
  if (strlen(text) >= crv::log::AnalyticRecord::kCapacity) abort();
}

template <class R>
void Fill(R& record, const uint8_t* data, size_t size) {
  // Each add takes nine bytes, one to select the type and eight for the value. Of 20 bytes, 18
  // give two adds and the last two are ignored.
  for (size_t i = 0; i + 9 <= size; i += 9) {
    uint64_t value = 0;
    memcpy(&value, data + i + 1, 8);
    switch (data[i] % 12) {
      case 0:
        // An odd value gives a text and an even one a null pointer, so both paths of AddString are
        // reached.
        record.AddString(value & 1 ? "s" : nullptr);
        break;
      case 1:
        record.AddInt(static_cast<int32_t>(value));
        break;
      case 2:
        record.AddLong(static_cast<long>(value));
        break;
      case 3:
        record.AddInt64(static_cast<int64_t>(value));
        break;
      case 4:
        record.AddUInt(static_cast<uint32_t>(value));
        break;
      case 5:
        record.AddULong(static_cast<unsigned long>(value));
        break;
      case 6:
        record.AddUInt64(value);
        break;
      case 7: {
        double d;
        // The raw bits may also form infinities, NaNs or denormal numbers.
        memcpy(&d, &value, 8);
        record.AddDouble(d);
        break;
      }
      case 8:
        record.AddBool(value & 1);
        break;
      case 9:
        record.AddKeyValue(crv::log::KeyValue<int>{"k", static_cast<int>(value)});
        break;
      case 10:
        // The temporary string lives until the end of the full statement, so the pointer stays
        // valid while the item is formatted.
        record.AddKeyValue(crv::log::KeyValue<const char*>{"key", std::string(300, 'v').c_str()});
        break;
      default:
        // Up to 699 characters, more than a Record can hold, so a single add can fill it.
        record.AddString(std::string(static_cast<size_t>(value % 700), 'x').c_str());
        break;
    }
  }
}

}  // namespace

// Splits the input at its first zero byte into a format and the data for the adds, then runs both
// record types over the same pair. Without a zero byte the whole input is the format and no value
// is added.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression makes the sink part of a static's initialisation, so it is added once and
  // not on every run.
  static bool registered = (crv::log::AddSink(nullptr, 0, nullptr, CheckLine), true);
  (void)registered;
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t formatLength = split != nullptr ? static_cast<size_t>(split - data) : size;
  std::string format(reinterpret_cast<const char*>(data), formatLength);
  // Starts at the zero byte itself, so when at least nine bytes remain the first add is AddString.
  const uint8_t* rest = data + formatLength;
  size_t restSize = size - formatLength;

  // Levels run from 0 to 6, and 6 lies outside the tag table.
  crv::log::Record record(size % 7, "fuzz", __FILE__, __LINE__, format.c_str());
  Fill(record, rest, restSize);
  if (record.Length() >= crv::log::Record::kCapacity) abort();
  record.Emit();
  if (strlen(record.Text()) >= static_cast<size_t>(crv::log::Record::kCapacity)) abort();

  crv::log::AnalyticRecord analytic(size % 7, "fuzz", __FILE__, __LINE__, format.c_str());
  Fill(analytic, rest, restSize);
  analytic.Emit();

  char recent[1024];
  // The line limit runs from 0 to 4, where 0 asks for as many as fit.
  int lines = crv::log::GetRecentLines(0, recent, sizeof(recent), static_cast<int>(size % 5));
  if (lines < 0 || strlen(recent) >= sizeof(recent)) abort();
  return 0;
}
