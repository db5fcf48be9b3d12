/*
 * Builds log lines in fixed buffers. A constructor writes the prefix, a typed add calls
 * NextArgument to copy the format up to its next conversion and then appends its value, and Emit
 * copies the rest of the format and dispatches the text. All appends stop one character short of
 * the capacity, so length_ stays below capacity_ and Terminate has room for its zero. A key/value
 * item is formatted by a second record laid over the free end of the first, and its length is
 * added back when it terminates.
 */
#include "base/log/crv/Record.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/LogCore.h"
#include "base/log/crv/NumberText.h"

namespace crv::log {

namespace {

// A header-only record over someone else's buffer: the key/value items
// format in place inside their outer record, the thread id into a small
// buffer of its own.
class NestedRecord : public RecordBase {
 public:
  // The capacity must be at least 1, because Terminate writes a zero even when no text fits. The
  // counter may be null when there is no outer record.
  NestedRecord(RecordBase* counter, const char* format, char* buffer, int capacity, int level)
      : RecordBase(counter, format, buffer, capacity, level) {}

  using RecordBase::PutBool;
  using RecordBase::PutDouble;
  using RecordBase::PutSigned;
  using RecordBase::PutString;
  using RecordBase::PutUnsigned;
  using RecordBase::PutValueText;
  using RecordBase::Terminate;
};

// Indexed by level, 0 to 5. Both tables must keep kLevelCount entries, the bound that the prefix
// writers test before indexing.
constexpr const char* kLevelTags[] = {" noise", " debug", " INF", " WRN", " ERR", " FATAL"};
constexpr const char* kAnalyticLevels[] = {"level=noise",   "level=debug", "level=info",
                                           "level=WARNING", "level=ERROR", "level=FATAL"};
constexpr int kLevelCount = 6;

// The thread id text never changes for a thread, and the time text only
// once a second; both are kept per thread so that a record costs no system
// call beyond reading the clock.
thread_local char t_thread_id[32];
// 0 means that the text has not been formatted yet in this thread.
thread_local int t_thread_id_length = 0;
thread_local time_t t_prefix_second = -1;
thread_local char t_prefix_time[24];
thread_local int t_prefix_time_length = 0;

// The child of a fork runs on a new thread id but inherits the parent's cached text. The handler
// runs in the forking thread, the only one the child has, so clearing this one thread's length is
// enough.
void ForgetThreadIdAfterFork() { t_thread_id_length = 0; }

const char* ThreadIdText(int* length) {
  if (t_thread_id_length == 0) {
    // A static local registers the handler once per process, on the first use by any thread.
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetThreadIdAfterFork) == 0;
    (void)registered;
    t_thread_id_length = FormatThreadId(t_thread_id, sizeof(t_thread_id));
  }
  *length = t_thread_id_length;
  return t_thread_id;
}

const char* LocalTimeText(int* length) {
  time_t now = time(nullptr);
  if (now != t_prefix_second) {
    struct tm fields;
    // The text has 19 characters for a four-digit year, which leaves room for the terminator that
    // strftime needs within 24 bytes.
    localtime_r(&now, &fields);
    t_prefix_time_length =
        static_cast<int>(strftime(t_prefix_time, sizeof(t_prefix_time), "[%Y%m%dT%H:%M:%S]", &fields));
    t_prefix_second = now;
  }
  *length = t_prefix_time_length;
  return t_prefix_time;
}

bool IsConversionLetter(char c) { return c == 's' || c == 'd' || c == 'x' || c == 'f'; }

}  // namespace

int FormatThreadId(char* buffer, int capacity) {
  if (capacity <= 0) return 0;
  NestedRecord record(nullptr, "{%d}", buffer, capacity, 0);
  // The conversion is 'd', so PutUnsigned writes digits here and the limit name is not used.
  record.PutUnsigned(static_cast<uint64_t>(syscall(SYS_gettid)), UINT64_MAX, "ULONGLONG_MAX");
  record.Terminate();
  return record.Length();
}

// A null format behaves like one already used up: each value follows "; " and Terminate has no
// tail to copy.
RecordBase::RecordBase(RecordBase* counter, const char* format, char* buffer, int capacity, int level)
    : counter_(counter), cursor_(format), buffer_(buffer), capacity_(capacity), length_(0), level_(level) {}

void RecordBase::Append(const char* text, int count) {
  // One character always stays free for the terminator.
  int room = capacity_ - 1 - length_;
  // The bound is taken before the length is measured, so no more of a long text is read than can
  // be stored, and a text shorter than count ends at its terminator.
  size_t n = strnlen(text, static_cast<size_t>(count < room ? count : room));
  memcpy(buffer_ + length_, text, n);
  length_ += static_cast<int>(n);
}

// capacity_ is larger than the room left, so it sets no limit of its own and the room decides. The
// text must not be null.
void RecordBase::AppendText(const char* text) { Append(text, capacity_); }

void RecordBase::AppendKnown(const char* text, int count) {
  int room = capacity_ - 1 - length_;
  int n = count < room ? count : room;
  memcpy(buffer_ + length_, text, static_cast<size_t>(n));
  length_ += n;
}

char RecordBase::NextArgument() {
  const char* p = cursor_;
  if (p != nullptr) {
    const char* run = p;
    while (*p != '\0') {
      if (*p != '%') {
        ++p;
        continue;
      }
      // Literal text is copied in whole runs, from the end of the last conversion or percent sign
      // up to this one.
      AppendKnown(run, static_cast<int>(p - run));
      if (p[1] == '%') {
        AppendKnown("%", 1);
        p += 2;
        run = p;
        continue;
      }
      // Whatever stands between '%' and the letter is skipped: in "%-08lld" the scan passes
      // "-08ll" and returns 'd'.
      const char* letter = p + 1;
      while (*letter != '\0' && !IsConversionLetter(*letter)) ++letter;
      if (*letter != '\0') {
        // The next add resumes behind the letter, so the conversions are filled from left to
        // right.
        cursor_ = letter + 1;
        return *letter;
      }
      // A '%' without a conversion letter before the end is dropped.
      p = run = letter;
    }
    AppendKnown(run, static_cast<int>(p - run));
  }
  // A null cursor marks the format as used up. Later calls go straight to "; ", and Terminate does
  // not copy the tail a second time.
  cursor_ = nullptr;
  AppendKnown("; ", 2);
  return 0;
}

void RecordBase::PutString(const char* value) {
  NextArgument();
  AppendText(value != nullptr ? value : "(null)");
}

// Copies the runs between special characters unchanged and replaces each special one by three
// characters, so "a|b" becomes "a%7Cb".
void RecordBase::PutValueText(const char* value) {
  NextArgument();
  if (value == nullptr) return AppendText("(null)");
  for (const char* run = value;;) {
    const char* special = run + strcspn(run, "|%");
    AppendKnown(run, static_cast<int>(special - run));
    if (*special == '\0') return;
    AppendKnown(*special == '|' ? "%7C" : "%25", 3);
    run = special + 1;
  }
}

// The limits are those of the caller's integer type, and their names appear only under 's'. Once
// the format is used up the letter is 0, so even a limit is written as digits.
void RecordBase::PutSigned(int64_t value, int64_t min, int64_t max, const char* min_name, const char* max_name) {
  char letter = NextArgument();
  if (letter == 's') {
    if (value == min) return AppendText(min_name);
    if (value == max) return AppendText(max_name);
  }
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    AppendKnown("-", 1);
    // Negating in unsigned arithmetic also works for the smallest value: INT64_MIN becomes 2^63,
    // which int64_t cannot hold. In hex, -255 gives "-ff".
    magnitude = 0 - magnitude;
  }
  char digits[24];
  int n = letter == 'x' ? FormatHex(magnitude, digits) : FormatDecimal(magnitude, digits);
  AppendKnown(digits, n);
}

void RecordBase::PutUnsigned(uint64_t value, uint64_t max, const char* max_name) {
  char letter = NextArgument();
  if (letter == 's' && value == max) return AppendText(max_name);
  char digits[24];
  int n = letter == 'x' ? FormatHex(value, digits) : FormatDecimal(value, digits);
  AppendKnown(digits, n);
}

void RecordBase::PutDouble(double value) {
  NextArgument();
  char text[64];
  // This format keeps six significant digits and switches to an exponent for small or large
  // values: 0.0000001 gives "1e-07".
  int n = snprintf(text, sizeof(text), "%lg", value);
  if (n > 0) Append(text, n);
}

void RecordBase::PutBool(bool value) {
  NextArgument();
  AppendText(value ? "true" : "false");
}

namespace {

// Fills the outer record's next conversion with "|key=value".
template <class Fill>
void PutItem(RecordBase* outer, char* buffer, int capacity, int level, const char* key, Fill fill) {
  // The value's conversion is 's', so an integer at its type's limit is written by name, as in
  // "|size=ULONGLONG_MAX".
  NestedRecord item(outer, "|%s=%s", buffer, capacity, level);
  item.PutString(key);
  fill(item);
  item.Terminate();
}

}  // namespace

void RecordBase::PutKeyValue(const char* key, bool value) {
  // This must come first: it copies format text and moves length_, from which the item's start and
  // remaining capacity are then taken. On a full record the item gets a capacity of 1 and writes
  // only its terminator.
  NextArgument();
  PutItem(this, buffer_ + length_, capacity_ - length_, level_, key, [&](NestedRecord& item) { item.PutBool(value); });
}

void RecordBase::PutKeyValue(const char* key, unsigned long long value) {
  NextArgument();
  PutItem(this, buffer_ + length_, capacity_ - length_, level_, key,
          [&](NestedRecord& item) { item.PutUnsigned(value, UINT64_MAX, "ULONGLONG_MAX"); });
}

void RecordBase::PutKeyValue(const char* key, unsigned long value) {
  NextArgument();
  PutItem(this, buffer_ + length_, capacity_ - length_, level_, key,
          [&](NestedRecord& item) { item.PutUnsigned(value, ULONG_MAX, "ULONG_MAX"); });
}

void RecordBase::PutKeyValue(const char* key, int value) {
  NextArgument();
  PutItem(this, buffer_ + length_, capacity_ - length_, level_, key,
          [&](NestedRecord& item) { item.PutSigned(value, INT32_MIN, INT32_MAX, "INT_MIN", "INT_MAX"); });
}

void RecordBase::PutKeyValue(const char* key, double value) {
  NextArgument();
  PutItem(this, buffer_ + length_, capacity_ - length_, level_, key,
          [&](NestedRecord& item) { item.PutDouble(value); });
}

// Without this overload a text pointer would convert to bool and be written as "true" or "false".
void RecordBase::PutKeyValue(const char* key, const char* value) {
  NextArgument();
  PutItem(this, buffer_ + length_, capacity_ - length_, level_, key,
          [&](NestedRecord& item) { item.PutValueText(value); });
}

void RecordBase::Terminate() {
  // The tail is not scanned for conversions, so an unfilled "%s" stays visible and "%%" stays
  // doubled.
  if (cursor_ != nullptr) {
    AppendText(cursor_);
    cursor_ = nullptr;
  }
  buffer_[length_] = '\0';
  if (counter_ != nullptr) {
    // The outer record now counts the item's characters as its own. Its next append overwrites the
    // item's terminator.
    counter_->length_ += length_;
    // Clearing the counter keeps a second call from adding the length twice.
    counter_ = nullptr;
  }
}

Record::Record(int level, const char* subsystem, const char* file, int line, const char* format)
    : RecordAdds<Record>(nullptr, format, text_, kCapacity, level), subsystem_(subsystem), file_(file), line_(line) {
  text_[0] = '\0';
  WritePrefix();
}

void Record::WritePrefix() {
  // Appends directly and leaves cursor_ alone, so the format still starts from its beginning after
  // the prefix. A level outside the table gets no tag, only ": ".
  int n = 0;
  const char* time_text = LocalTimeText(&n);
  AppendKnown(time_text, n);
  const char* id_text = ThreadIdText(&n);
  AppendKnown(id_text, n);
  if (level_ >= 0 && level_ < kLevelCount) AppendText(kLevelTags[level_]);
  AppendKnown(": ", 2);
}

void Record::Emit() {
  // Must precede the dispatch, as the appends leave the text without a terminator.
  Terminate();
  Dispatch(level_, subsystem_, text_);
}

AnalyticRecord::AnalyticRecord(int level, const char* subsystem, const char* file, int line, const char* format)
    : RecordAdds<AnalyticRecord>(nullptr, format, text_, kCapacity, level), file_(file), line_(line) {
  text_[0] = '\0';
  WritePrefix(subsystem);
}

// Writes no separator at the end, as in "level=info|subsystem=net", so the format has to begin
// with its own '|'. Without a subsystem that pair is left out.
void AnalyticRecord::WritePrefix(const char* subsystem) {
  if (level_ >= 0 && level_ < kLevelCount) AppendText(kAnalyticLevels[level_]);
  if (subsystem != nullptr) {
    AppendText("|subsystem=");
    AppendText(subsystem);
  }
}

void AnalyticRecord::Emit() {
  Terminate();
  DispatchAnalytic(level_, text_);
}

}  // namespace crv::log
