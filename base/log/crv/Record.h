#pragma once

// A log statement of the C-style core: a printf-like format whose
// conversions (%s, %d, %x, %f; flags and widths are ignored) are filled one
// by one by typed adds, then emitted:
//
//   CRV_LOG(crv::log::LEVEL_INFO, "net", "connected to %s after %d ms")
//       .AddString(host).AddInt(ms).Emit();
//
// A record lives on the stack and never touches the heap; text beyond its
// buffer is dropped. Values past the format's conversions are appended, each
// after "; ".

#include <climits>
#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "base/log/crv/Level.h"

namespace crv::log {

// One key/value item of a telemetry line: "|key=value". A text value has its
// '|' and '%' escaped as "%7C" and "%25".
template <class V>
struct KeyValue {
  const char* key;
  V value;
};

// The header shared by every record: the formatting state over a buffer
// that the derived record (or an outer record) provides.
class RecordBase {
 public:
  RecordBase(const RecordBase&) = delete;
  RecordBase& operator=(const RecordBase&) = delete;

  int Length() const { return length_; }
  const char* Text() const { return buffer_; }

 protected:
  RecordBase(RecordBase* counter, const char* format, char* buffer, int capacity, int level);
  ~RecordBase() = default;

  // Copies the format up to the next conversion and returns its letter
  // ('s', 'd', 'x' or 'f'), or 0 once the format is used up ("; " written).
  char NextArgument();
  void Append(const char* text, int count);
  void AppendText(const char* text);
  // For text known to hold count characters and no terminator among them.
  void AppendKnown(const char* text, int count);

  void PutString(const char* value);
  // A text value of a key/value item: '|' would start a pair of its own for
  // the telemetry parser, so it is written "%7C", and '%' itself "%25".
  void PutValueText(const char* value);
  void PutSigned(int64_t value, int64_t min, int64_t max, const char* min_name, const char* max_name);
  void PutUnsigned(uint64_t value, uint64_t max, const char* max_name);
  void PutDouble(double value);
  void PutBool(bool value);

  void PutKeyValue(const char* key, bool value);
  void PutKeyValue(const char* key, unsigned long long value);
  void PutKeyValue(const char* key, unsigned long value);
  void PutKeyValue(const char* key, int value);
  void PutKeyValue(const char* key, double value);
  void PutKeyValue(const char* key, const char* value);

  // Copies the rest of the format verbatim, terminates the text and adds the
  // length to the counter record.
  void Terminate();

  RecordBase* counter_;
  const char* cursor_;
  char* buffer_;
  int capacity_;
  int length_;
  int level_;
};

// The typed adds, returning the concrete record so that calls chain into
// Emit().
template <class Self>
class RecordAdds : public RecordBase {
 public:
  Self& AddString(const char* value) {
    PutString(value);
    return self();
  }
  Self& AddInt(int32_t value) {
    PutSigned(value, INT32_MIN, INT32_MAX, "INT_MIN", "INT_MAX");
    return self();
  }
  Self& AddLong(long value) {
    PutSigned(value, LONG_MIN, LONG_MAX, "LONG_MIN", "LONG_MAX");
    return self();
  }
  Self& AddInt64(int64_t value) {
    PutSigned(value, INT64_MIN, INT64_MAX, "LONGLONG_MIN", "LONGLONG_MAX");
    return self();
  }
  Self& AddUInt(uint32_t value) {
    PutUnsigned(value, UINT32_MAX, "UINT_MAX");
    return self();
  }
  Self& AddULong(unsigned long value) {
    PutUnsigned(value, ULONG_MAX, "ULONG_MAX");
    return self();
  }
  Self& AddUInt64(uint64_t value) {
    PutUnsigned(value, UINT64_MAX, "ULONGLONG_MAX");
    return self();
  }
  Self& AddDouble(double value) {
    PutDouble(value);
    return self();
  }
  Self& AddBool(bool value) {
    PutBool(value);
    return self();
  }

  Self& AddKeyValue(const KeyValue<bool>& kv) {
    PutKeyValue(kv.key, kv.value);
    return self();
  }
  Self& AddKeyValue(const KeyValue<unsigned long long>& kv) {
    PutKeyValue(kv.key, kv.value);
    return self();
  }
  Self& AddKeyValue(const KeyValue<unsigned long>& kv) {
    PutKeyValue(kv.key, kv.value);
    return self();
  }
  Self& AddKeyValue(const KeyValue<int>& kv) {
    PutKeyValue(kv.key, kv.value);
    return self();
  }
  Self& AddKeyValue(const KeyValue<double>& kv) {
    PutKeyValue(kv.key, kv.value);
    return self();
  }
  Self& AddKeyValue(const KeyValue<const char*>& kv) {
    PutKeyValue(kv.key, kv.value);
    return self();
  }

  // Finishes without dispatching (error paths).
  void Finish() { Terminate(); }

 protected:
  using RecordBase::RecordBase;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// The place of a statement, taken as a defaulted parameter
// (`SourcePlace where = SourcePlace::current()`) so that it names the caller.
// The standard type where the library has it; clang 14 over this library
// lacks its builtin, so there the compiler's file and line builtins stand in.
#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
    return SourcePlace(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return static_cast<uint_least32_t>(line_); }

 private:
  constexpr SourcePlace(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};
#endif

// An ordinary line: prefixed with the local time, the thread id and the
// level tag, filed under the subsystem's channel ("global" without one).
class Record : public RecordAdds<Record> {
 public:
  static constexpr int kCapacity = 512;

  Record(int level, const char* subsystem, const char* file, int line, const char* format);
  // For a helper that formats a record for its callers: given the caller's
  // place (a defaulted SourcePlace::current() parameter), the
  // record carries that rather than the helper's.
  Record(int level, const char* subsystem, const char* format, const SourcePlace& where)
      : Record(level, subsystem, where.file_name(), static_cast<int>(where.line()), format) {}

  // Finishes the text and hands it to the rings and the sinks.
  void Emit();

  // The statement's place in the source. The line text leaves it out, so
  // what sinks and the program log show is unchanged; it is kept for
  // whoever holds the record.
  const char* File() const { return file_; }
  int Line() const { return line_; }

 private:
  void WritePrefix();

  const char* subsystem_;
  const char* file_;
  int line_;
  char text_[kCapacity];
};

// Writes "{<system thread id>}" into the buffer (always terminated) and
// returns its length.
int FormatThreadId(char* buffer, int capacity);

}  // namespace crv::log

// The one way to open a record: the macro expands where the statement is, so
// the record carries the caller's file and line, not a helper's.
#define CRV_LOG(level, subsystem, format) ::crv::log::Record((level), (subsystem), __FILE__, __LINE__, (format))
