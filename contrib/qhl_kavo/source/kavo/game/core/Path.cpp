/*
 * Keeps a path as an array of entries over one buffer of unescaped bytes, each entry giving a
 * component's offset, its length and the separator that follows it. Short paths use inline arrays
 * and longer ones heap blocks; count_ and textLength_ decide which, so they must change in step
 * with the storage. Parse turns escaped text into this form and Format turns it back, while joins,
 * slices and copies of fragments go through Builder. A path with text but no components is
 * invalid, and joining or slicing it gives another invalid path. Fragments mark a span by
 * component index and byte offset, with an exclusive end.
 */
#include "kavo/Path.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <utility>

#include "base/hash/Hex.h"
#include "base/log/crv/Record.h"

namespace kavo {
namespace {

constexpr char kInvalidText[] = "<invalid>";
// The largest count or text length that the 16-bit fields can hold.
constexpr uint32_t kMaxText = 0xffff;

// Gives -1 for a character that is not a hex digit, the terminating zero included, which is what
// ends an escape run at the end of the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparatorChar(char c) { return c == '/' || c == ':'; }

// Gives 0 for kSeparatorNone, which Format takes as nothing to write.
char SeparatorChar(uint32_t kind) { return kind == kSeparatorSlash ? '/' : kind == kSeparatorColon ? ':' : 0; }

// The three punctuation marks have a meaning in the text form, so they must be escaped for Parse
// to read back the same component. Taking the byte as unsigned makes values from 128 up count as
// above 126 instead of negative.
bool NeedsEscape(uint8_t b) { return b < 32 || b > 126 || b == '#' || b == '/' || b == ':'; }

// A place in a path, ordered by component and then by offset, so that {1, 9} comes before {2, 0}.
struct Position {
  uint32_t component;
  uint32_t offset;
  bool operator<(const Position& o) const {
    return component < o.component || (component == o.component && offset < o.offset);
  }
  bool operator<=(const Position& o) const { return !(o < *this); }
};

}  // namespace

void PathComponent::Assign(const char* bytes, size_t n, uint32_t sep) {
  // A text that is too long ends the process instead of being cut, since a cut name would be a
  // different component.
  if (n > kMaxLength) std::abort();
  if (n) std::memcpy(text, bytes, n);
  text[n] = '\0';
  length = static_cast<uint32_t>(n);
  separator = sep;
}

void PathComponent::Assign(const char* cstr, uint32_t sep) { Assign(cstr, cstr ? std::strlen(cstr) : 0, sep); }

// The overlap runs from the later start to the earlier end: {0, 2, 3, 0} and {1, 0, 4, 0} give {1,
// 0, 3, 0}. Fragments that merely touch have no overlap and give the default fragment.
PathFragment PathFragment::Intersect(const PathFragment& other) const {
  Position s1{first, firstOffset}, e1{end, endOffset}, s2{other.first, other.firstOffset},
      e2{other.end, other.endOffset};
  Position s = s1 < s2 ? s2 : s1;
  Position e = e1 < e2 ? e1 : e2;
  if (!(s < e)) return {};
  return {s.component, s.offset, e.component, e.offset};
}

// Builds a path component by component into storage reserved up front, so
// every construction (join, slice, fragment) copies each byte once.
class Path::Builder {
 public:
  // The count and text length must cover everything pushed later, because Push and Extend do not
  // check the room left. The target is cleared first, so the bytes to be copied must not belong to
  // it.
  Builder(Path& path, size_t count, size_t textLength) : path_(path) {
    path_.Clear();
    if (count > kMaxText || textLength > kMaxText) {
      // Nothing has been allocated at this point. Push and Extend do nothing from here on, and
      // Finish marks the path invalid.
      ok_ = false;
      return;
    }
    if (count > kInlineComponents) path_.heapEntries_ = new Entry[count];
    if (textLength > kInlineText) path_.heapText_ = new char[textLength];
    capacity_ = static_cast<uint32_t>(count);
    path_.textLength_ = static_cast<uint16_t>(textLength);
    path_.count_ = static_cast<uint16_t>(count);
  }

  void Push(const char* bytes, uint32_t length, uint32_t sep) {
    if (!ok_) return;
    // Only the first component may be empty (the absolute marker).
    if (length > PathComponent::kMaxLength || (length == 0 && pushed_ > 0)) {
      ok_ = false;
      return;
    }
    Entry& e = path_.Entries()[pushed_++];
    e.offset = static_cast<uint16_t>(cursor_);
    e.length = static_cast<uint8_t>(length);
    e.separator = static_cast<uint8_t>(sep);
    if (length) std::memcpy(path_.Text() + cursor_, bytes, length);
    cursor_ += length;
  }

  // Joins bytes onto the last pushed component (concatenation).
  void Extend(const char* bytes, uint32_t length, uint32_t sep) {
    if (!ok_) return;
    Entry& e = path_.Entries()[pushed_ - 1];
    // Both parts end up in one component, so their sum has to keep to the limit for a single
    // component. The new bytes can simply follow at the cursor because the last component's text
    // ends there.
    if (e.length + length > PathComponent::kMaxLength) {
      ok_ = false;
      return;
    }
    if (length) std::memcpy(path_.Text() + cursor_, bytes, length);
    cursor_ += length;
    e.length = static_cast<uint8_t>(e.length + length);
    e.separator = static_cast<uint8_t>(sep);
  }

  void SetLastSeparator(uint32_t sep) { path_.Entries()[pushed_ - 1].separator = static_cast<uint8_t>(sep); }
  uint32_t LastSeparator() const { return path_.Entries()[pushed_ - 1].separator; }
  uint32_t Pushed() const { return pushed_; }
  void Fail() { ok_ = false; }

  void Finish() {
    // A failure at an earlier step gives an invalid path, not a partly built one.
    if (!ok_) {
      path_.Invalid();
      return;
    }
    // Merging may have produced fewer components than reserved.
    if (pushed_ < capacity_) path_.ShrinkCount(pushed_, 0);
    // A single empty component without a separator becomes the empty path. With a separator it is
    // kept, because that is the root.
    if (path_.count_ == 1 && path_.Entries()[0].length == 0 && path_.Entries()[0].separator == kSeparatorNone)
      path_.Clear();
  }

 private:
  Path& path_;
  bool ok_ = true;
  uint32_t capacity_ = 0;
  uint32_t pushed_ = 0;
  uint32_t cursor_ = 0;
};

Path::Path(const char* text) { Parse(text); }

Path::Path(const PathComponent& component) {
  if (component.length == 0 && component.separator == kSeparatorNone) return;
  Builder b(*this, 1, component.length);
  b.Push(component.text, component.length, component.separator);
  b.Finish();
}

// Copies the part of source that f covers. Components whose end is covered keep their separator,
// and one that is cut off at its end gets none: {0, 0, 1, 2} of a/bcd gives a/bc.
Path::Path(const Path& source, const PathFragment& f) {
  if (!source.IsValid()) {
    Invalid();
    return;
  }
  // An invalid source gives an invalid path, but a fragment that does not fit a valid source ends
  // the process.
  if (!source.IsValidFragment(f)) std::abort();
  const Entry* e = source.Entries();
  const char* t = source.Text();
  if (f.first == f.end) {
    // Returns before reading the entry at f.first, which does not exist when the fragment lies at
    // the end of the path.
    if (f.first == source.count_ || f.endOffset == f.firstOffset) return;
    Builder b(*this, 1, f.endOffset - f.firstOffset);
    b.Push(t + e[f.first].offset + f.firstOffset, f.endOffset - f.firstOffset, kSeparatorNone);
    b.Finish();
    return;
  }
  // The component at f.end belongs to the copy only if the end offset reaches into it.
  size_t count = f.end - f.first + (f.endOffset ? 1 : 0);
  size_t length = e[f.first].length - f.firstOffset + (f.endOffset ? f.endOffset : 0);
  for (uint32_t i = f.first + 1; i < f.end; ++i) length += e[i].length;
  Builder b(*this, count, length);
  // A start at the very end of a component leaves it empty but keeps its separator, so {0, 1, 2,
  // 0} of a/b gives /b.
  b.Push(t + e[f.first].offset + f.firstOffset, e[f.first].length - f.firstOffset, e[f.first].separator);
  for (uint32_t i = f.first + 1; i < f.end; ++i) b.Push(t + e[i].offset, e[i].length, e[i].separator);
  if (f.endOffset) b.Push(t + e[f.end].offset, f.endOffset, kSeparatorNone);
  b.Finish();
}

Path::Path(const Path& other) { *this = other; }

Path::Path(Path&& other) noexcept { *this = std::move(other); }

Path& Path::operator=(const Path& other) {
  // Without this test FreeHeap would destroy the source before it is copied.
  if (this == &other) return *this;
  FreeHeap();
  count_ = other.count_;
  textLength_ = other.textLength_;
  // Entries and text are placed independently, so a path may have one inline and the other on the
  // heap.
  if (count_ > kInlineComponents) heapEntries_ = new Entry[count_];
  if (textLength_ > kInlineText) heapText_ = new char[textLength_];
  std::memcpy(Entries(), other.Entries(), count_ * sizeof(Entry));
  std::memcpy(Text(), other.Text(), textLength_);
  return *this;
}

Path& Path::operator=(Path&& other) noexcept {
  if (this == &other) return *this;
  FreeHeap();
  count_ = other.count_;
  textLength_ = other.textLength_;
  if (count_ > kInlineComponents)
    heapEntries_ = std::exchange(other.heapEntries_, nullptr);
  else
    std::memcpy(inlineEntries_, other.inlineEntries_, count_ * sizeof(Entry));
  if (textLength_ > kInlineText)
    heapText_ = std::exchange(other.heapText_, nullptr);
  else
    std::memcpy(inlineText_, other.inlineText_, textLength_);
  // The heap pointers taken over are already null in the source, so this frees nothing that now
  // belongs to the target and leaves the source empty.
  other.Clear();
  return *this;
}

Path::~Path() { FreeHeap(); }

void Path::FreeHeap() {
  delete[] heapEntries_;
  heapEntries_ = nullptr;
  delete[] heapText_;
  heapText_ = nullptr;
}

Path Path::MakeInvalid() {
  Path p;
  p.Invalid();
  return p;
}

void Path::Clear() {
  FreeHeap();
  count_ = 0;
  textLength_ = 0;
}

// No components together with a non-zero text length is the mark of an invalid path. Format writes
// nothing for it, so the stored text does not appear in its output.
void Path::Invalid() {
  Clear();
  std::memcpy(inlineText_, kInvalidText, sizeof kInvalidText - 1);
  textLength_ = sizeof kInvalidText - 1;
}

// Splits the text at runs of one separator and decodes escapes on the way: a//b#2f#c gives two
// components, a with a slash after it and b/c. A slash that came from an escape is plain text in
// its component.
void Path::Parse(const char* text) {
  Clear();
  if (!text) return;
  size_t n = std::strlen(text);
  if (n == 0) return;
  // Offsets are 16-bit: a longer text cannot be represented.
  if (n > kMaxText) {
    Invalid();
    return;
  }
  // Counts first, so that the entries can be allocated once. A leading separator adds an empty
  // component that marks the path as absolute, and a run of separators counts once, so //a/b has
  // three.
  size_t count = IsSeparatorChar(text[0]) ? 1 : 0;
  for (size_t i = 0; i < n; ++i)
    if (!IsSeparatorChar(text[i]) && (i == 0 || IsSeparatorChar(text[i - 1]))) ++count;

  count_ = static_cast<uint16_t>(count);
  // The undecoded length, which is enough because decoding never yields more bytes than it reads.
  // The decoded text may be shorter.
  textLength_ = static_cast<uint16_t>(n);
  if (count_ > kInlineComponents) heapEntries_ = new Entry[count_];
  if (textLength_ > kInlineText) heapText_ = new char[textLength_];
  Entry* entries = Entries();
  char* out = Text();

  const char* p = text;
  uint32_t index = 0;
  uint32_t cursor = 0;
  // Each pass reads one component and the run of separators behind it.
  for (;;) {
    uint32_t start = cursor;
    while (*p && !IsSeparatorChar(*p)) {
      if (*p != '#') {
        out[cursor++] = *p++;
        continue;
      }
      ++p;  // an escape run: hex pairs until a pair that is not one
      for (;;) {
        int hi = HexValue(p[0]);
        // The second digit is read only when the first is one, so the scan does not step over the
        // terminating zero.
        int lo = hi >= 0 ? HexValue(p[1]) : -1;
        if (hi >= 0 && lo >= 0) {
          out[cursor++] = static_cast<char>(hi << 4 | lo);
          p += 2;
          continue;
        }
        if (*p == '#') ++p;  // the closing "#"
        break;
      }
    }
    uint32_t length = cursor - start;
    // Only the first component may be empty. A second one comes out empty when it is written as a
    // bare "##", as in a/##, or when two kinds of separator meet, as in a/:b, and both make the
    // path invalid.
    if (length > PathComponent::kMaxLength || (length == 0 && index > 0) || index >= count_) {
      uint16_t keep = textLength_;
      FreeHeap();
      count_ = 0;
      textLength_ = keep;  // a non-zero text length with no components marks it invalid
      return;
    }
    uint32_t sep = kSeparatorNone;
    if (*p == '/') {
      sep = kSeparatorSlash;
      while (*p == '/') ++p;
    } else if (*p == ':') {
      sep = kSeparatorColon;
      while (*p == ':') ++p;
    }
    entries[index++] = {static_cast<uint16_t>(start), static_cast<uint8_t>(length), static_cast<uint8_t>(sep)};
    // A trailing separator belongs to the component before it, so a/ ends here with one component
    // and no empty one is added.
    if (!*p) break;
  }
  // A text of one run "##" decodes to nothing yet is one component; keep it.
  count_ = static_cast<uint16_t>(index);
}

// A negative count runs to the end, and an end beyond the path is cut back, but a start beyond it
// ends the process. Separators travel with their components: of a/b/c, Slice(0, 1) is a/ and
// Slice(1, -1) is b/c.
Path Path::Slice(uint32_t first, int count) const {
  if (!IsValid()) return MakeInvalid();
  if (first > count_) std::abort();
  uint32_t end = count < 0 ? count_ : first + static_cast<uint32_t>(count);
  if (end > count_) end = count_;
  Path out;
  if (end == first) return out;
  const Entry* e = Entries();
  size_t length = 0;
  for (uint32_t i = first; i < end; ++i) length += e[i].length;
  Builder b(out, end - first, length);
  for (uint32_t i = first; i < end; ++i) b.Push(Text() + e[i].offset, e[i].length, e[i].separator);
  b.Finish();
  return out;
}

// A negative n tells how many components to drop from the end: Head(-1) of a/b/c is a/b/. A number
// that does not fit gives an invalid path, where Slice would cut it back.
Path Path::Head(int n) const {
  if (!IsValid()) return MakeInvalid();
  if (n < 0) n += count_;
  if (n < 0 || n > count_) return MakeInvalid();
  return Slice(0, n);
}

// The counterpart of Head, where a negative n drops components from the front: Tail(-1) of a/b/c
// is b/c.
Path Path::Tail(int n) const {
  if (!IsValid()) return MakeInvalid();
  if (n < 0) n += count_;
  if (n < 0 || n > count_) return MakeInvalid();
  return Slice(count_ - static_cast<uint32_t>(n), n);
}

bool Path::IsFilePath() const {
  if (!IsValid()) return false;
  // A trailing separator marks a directory. The empty path counts as a file path.
  return count_ == 0 || Entries()[count_ - 1].separator == kSeparatorNone;
}

bool Path::HasSeparator(uint32_t kind) const {
  const Entry* e = Entries();
  // Looks between components only, so the trailing separator of a/ is not found, in line with the
  // two split methods.
  for (uint32_t i = 0; i + 1 < count_; ++i)
    if (e[i].separator == kind) return true;
  return false;
}

// A bad index ends the process, so the accessors built on this need no error result.
const Path::Entry& Path::CheckedEntry(uint32_t i) const {
  if (i >= count_) {
    CRV_LOG(crv::log::LEVEL_ERROR, "Path", "path component index out of bounds").Emit();
    std::abort();
  }
  return Entries()[i];
}

uint32_t Path::GetSeparator(uint32_t i) const { return CheckedEntry(i).separator; }
uint32_t Path::GetComponentLength(uint32_t i) const { return CheckedEntry(i).length; }
// Points into the shared text buffer without a terminator, so it must be used with
// GetComponentLength and not kept once the path changes.
const char* Path::ComponentBytes(uint32_t i) const { return Text() + CheckedEntry(i).offset; }

PathComponent Path::GetComponent(uint32_t i) const {
  const Entry& e = CheckedEntry(i);
  PathComponent c;
  c.Assign(Text() + e.offset, e.length, e.separator);
  return c;
}

// Returns how many bytes of text match from offset on; a result equal to length means that all of
// it was found. Against the component abcd, bcx at offset 1 gives 2.
uint32_t Path::MatchComponent(uint32_t i, uint32_t offset, const char* text, uint32_t length) const {
  const Entry& e = CheckedEntry(i);
  if (offset >= e.length) return 0;
  const char* bytes = Text() + e.offset + offset;
  uint32_t n = 0;
  while (n < length && offset + n < e.length && bytes[n] == text[n]) ++n;
  return n;
}

// Compares whole components, so a/b is a prefix of a/b/c but not of a/bc. The empty path is a
// prefix of each valid path.
bool Path::IsPrefixOf(const Path& other) const {
  if (!IsValid() || !other.IsValid() || other.count_ < count_) return false;
  const Entry* a = Entries();
  const Entry* b = other.Entries();
  for (uint32_t i = 0; i < count_; ++i) {
    if (a[i].length != b[i].length || std::memcmp(Text() + a[i].offset, other.Text() + b[i].offset, a[i].length))
      return false;
    bool last = i + 1 == count_;
    // Separators must agree, except that the last component may lack one: a is a prefix of a/b,
    // while a: is not.
    if (a[i].separator != b[i].separator && !(last && a[i].separator == kSeparatorNone)) return false;
  }
  return true;
}

bool Path::operator==(const Path& other) const {
  // An invalid path equals nothing, itself included.
  if (!IsValid() || !other.IsValid() || count_ != other.count_) return false;
  const Entry* a = Entries();
  const Entry* b = other.Entries();
  for (uint32_t i = 0; i < count_; ++i)
    if (a[i].length != b[i].length || a[i].separator != b[i].separator ||
        std::memcmp(Text() + a[i].offset, other.Text() + b[i].offset, a[i].length))
      return false;
  return true;
}

// Bytes decide first, then the component's length, then its separator, and at last the number of
// components. Since length comes before separator, a/z sorts before ab. With an invalid path on
// either side the result is false.
bool Path::operator<(const Path& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  const Entry* a = Entries();
  const Entry* b = other.Entries();
  uint32_t n = count_ < other.count_ ? count_ : other.count_;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t shorter = a[i].length < b[i].length ? a[i].length : b[i].length;
    int c = shorter ? std::memcmp(Text() + a[i].offset, other.Text() + b[i].offset, shorter) : 0;
    if (c) return c < 0;
    if (a[i].length != b[i].length) return a[i].length < b[i].length;
    if (a[i].separator != b[i].separator) return a[i].separator < b[i].separator;
  }
  return count_ < other.count_;
}

// Joins two paths. Without merge a missing separator is supplied, and with merge the touching
// components become one: a/b and c give a/b/c or a/bc.
Path Path::Combine(const Path& a, const Path& b, bool merge) {
  if (!a.IsValid() || !b.IsValid()) return MakeInvalid();
  // Joining two empty paths without merge gives the root, a lone slash.
  if (a.IsEmpty() && b.IsEmpty()) {
    if (merge) return Path();
    Path root;
    Builder rb(root, 1, 0);
    rb.Push("", 0, kSeparatorSlash);
    rb.Finish();
    return root;
  }
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) {
    Path out = a;
    // Joining an empty path to a turns it into a/, while concatenating leaves it as it was.
    if (!merge) {
      Entry& last = out.Entries()[out.count_ - 1];
      if (last.separator == kSeparatorNone) last.separator = kSeparatorSlash;
    }
    return out;
  }
  const Entry* ea = a.Entries();
  const Entry* eb = b.Entries();
  size_t length = 0;
  for (uint32_t i = 0; i < a.count_; ++i) length += ea[i].length;
  for (uint32_t i = 0; i < b.count_; ++i) length += eb[i].length;
  Path out;
  Builder builder(out, a.count_ + b.count_, length);
  for (uint32_t i = 0; i < a.count_; ++i) builder.Push(a.Text() + ea[i].offset, ea[i].length, ea[i].separator);
  uint32_t leftSep = ea[a.count_ - 1].separator;
  uint32_t first = 0;
  if (eb[0].length == 0) {
    // An absolute right side: its leading empty component only names the
    // separator, which must agree with the left side's.
    uint32_t kind = eb[0].separator;
    if (kind != kSeparatorNone) {
      // An absolute right side gives its kind to a left side that has no trailing separator: a and
      // :b give a:b. If both have one and they differ, as in a/ and :b, the result is invalid.
      if (leftSep != kSeparatorNone && leftSep != kind)
        builder.Fail();
      else
        builder.SetLastSeparator(kind);
    } else if (leftSep == kSeparatorNone) {
      builder.SetLastSeparator(kSeparatorSlash);
    }
    first = 1;
  } else if (leftSep == kSeparatorNone) {
    if (merge) {
      // The joined component takes the right side's separator, so x and y/z give xy/z. Starting at
      // 1 keeps y from being pushed again, and Finish drops the entry reserved for it.
      builder.Extend(b.Text() + eb[0].offset, eb[0].length, eb[0].separator);
      first = 1;
    } else {
      builder.SetLastSeparator(kSeparatorSlash);
    }
  }
  for (uint32_t i = first; i < b.count_; ++i) builder.Push(b.Text() + eb[i].offset, eb[i].length, eb[i].separator);
  builder.Finish();
  return out;
}

Path operator/(const Path& a, const Path& b) { return Path::Combine(a, b, false); }

Path operator/(Path&& a, Path&& b) {
  // With an empty left side the result is b itself, so it can be moved instead of copied. An empty
  // b has to go through Combine, which makes the root, and so does an invalid operand, which makes
  // the result invalid.
  if (a.IsEmpty() && a.IsValid() && !b.IsEmpty() && b.IsValid()) return std::move(b);
  return Path::Combine(a, b, false);
}

Path operator/(const Path& a, Path&& b) {
  if (a.IsEmpty() && a.IsValid() && !b.IsEmpty() && b.IsValid()) return std::move(b);
  return Path::Combine(a, b, false);
}

Path operator+(const Path& a, const Path& b) { return Path::Combine(a, b, true); }

// Combine builds its result in a separate path before the assignment, so other may be this same
// path.
Path& Path::operator/=(const Path& other) { return *this = Combine(*this, other, false); }

Path& Path::operator/=(Path&& other) {
  if (IsEmpty() && IsValid() && !other.IsEmpty() && other.IsValid()) return *this = std::move(other);
  return *this = Combine(*this, other, false);
}

Path& Path::operator+=(const Path& other) { return *this = Combine(*this, other, true); }

// Concatenates other and returns the span that was added. Appending b to x/a joins the last
// component and gives {1, 1, 2, 0}; appending it to x/ starts a new component and gives {1, 0, 2,
// 0}.
PathFragment Path::AppendFragment(const Path& other) {
  PathFragment f;
  // The old end has to be noted before the append changes the last component.
  if (count_ > 0 && Entries()[count_ - 1].separator == kSeparatorNone) {
    f.first = count_ - 1;
    f.firstOffset = Entries()[count_ - 1].length;
  } else {
    f.first = count_;
  }
  *this += other;
  if (!IsValid()) return {};
  f.end = count_;
  f.endOffset = 0;
  return f;
}

// Keeps count entries starting at firstKept. The text does not move and textLength_ stays, because
// the kept entries still hold their offsets into it.
void Path::ShrinkCount(uint32_t count, uint32_t firstKept) {
  Entry* from = Entries() + firstKept;
  // The storage in use follows from count_, so entries must move back inline once the count fits
  // there; otherwise a later copy or move would read the wrong array.
  if (count_ > kInlineComponents && count <= kInlineComponents) {
    std::memcpy(inlineEntries_, from, count * sizeof(Entry));
    delete[] heapEntries_;
    heapEntries_ = nullptr;
  } else if (firstKept) {
    std::memmove(Entries(), from, count * sizeof(Entry));
  }
  count_ = static_cast<uint16_t>(count);
}

// Cuts the path behind the first separator of this kind and returns the rest: a/b/c becomes a/ and
// returns b/c. Without such a separator between components the path stays whole and the result is
// empty.
Path Path::SplitAtFirst(uint32_t kind) {
  for (uint32_t i = 0; i + 1 < count_; ++i) {
    if (Entries()[i].separator != kind) continue;
    // The rest must be copied out before the entries behind the cut are dropped.
    Path rest = Slice(i + 1, -1);
    ShrinkCount(i + 1, 0);
    return rest;
  }
  return Path();
}

Path Path::SplitAtLast(uint32_t kind) {
  // Runs from the last component but one down to the first, so a trailing separator is passed
  // over. For a/b/c it starts at index 1, leaves a/b/ and returns c.
  for (uint32_t i = count_ >= 2 ? count_ - 1 : 0; i-- > 0;) {
    if (Entries()[i].separator != kind) continue;
    Path rest = Slice(i + 1, -1);
    ShrinkCount(i + 1, 0);
    return rest;
  }
  return Path();
}

void Path::ClearTrailingSeparator() {
  if (count_) Entries()[count_ - 1].separator = kSeparatorNone;
}

// Replaces existing separators without adding one, so a:b/c becomes a/b/c with nothing at its end.
void Path::ChangeSeparators(uint32_t kind) {
  Entry* e = Entries();
  for (uint32_t i = 0; i < count_; ++i)
    if (e[i].separator != kSeparatorNone) e[i].separator = static_cast<uint8_t>(kind);
}

// The end may not come before the start, and an offset may equal the component's length but not
// exceed it. Past the last component the single allowed place is count_ with offset 0.
bool Path::IsValidFragment(const PathFragment& f) const {
  if (!IsValid()) return false;
  if (Position{f.end, f.endOffset} < Position{f.first, f.firstOffset}) return false;
  if (f.first > count_ || f.end > count_) return false;
  if (f.first == count_ && (f.firstOffset || f.endOffset || f.end != count_)) return false;
  if (f.end == count_ && f.endOffset) return false;
  if (f.first < count_ && f.firstOffset > Entries()[f.first].length) return false;
  if (f.end < count_ && f.endOffset > Entries()[f.end].length) return false;
  return true;
}

// The stretch from the end of f to the end of the path: after {0, 0, 1, 0} in a/b comes {1, 0, 2,
// 0}.
PathFragment Path::FragmentAfter(const PathFragment& f) const {
  if (!IsValidFragment(f)) return {};
  return {f.end, f.endOffset, count_, 0};
}

// Extends a match from the end of f and returns the newly matched part. Both paths are read at the
// same component index and offset, so other is not matched from its start. From {0, 0, 0, 0},
// abc/d against abc/e gives {0, 0, 1, 0}.
PathFragment Path::MatchFragment(const Path& other, const PathFragment& f) const {
  if (!IsValidFragment(f) || !other.IsValid()) return {};
  uint32_t i = f.end;
  uint32_t offset = f.endOffset;
  const Entry* a = Entries();
  const Entry* b = other.Entries();
  while (i < count_ && i < other.count_) {
    uint32_t la = a[i].length, lb = b[i].length;
    const char* ta = Text() + a[i].offset;
    const char* tb = other.Text() + b[i].offset;
    while (offset < la && offset < lb && ta[offset] == tb[offset]) ++offset;
    // A component is passed only if it ends in both paths with the same separator; ab against ab/
    // stops at offset 2 of component 0.
    if (offset < la || offset < lb || a[i].separator != b[i].separator) break;
    ++i;
    offset = 0;
  }
  return {f.end, f.endOffset, i, offset};
}

// Removes a span at the front or at the back. One in the middle, or one that does not fit, makes
// the path invalid and returns false.
bool Path::RemoveFragment(const PathFragment& f) {
  if (!IsValidFragment(f)) {
    Invalid();
    return false;
  }
  if (f.first == f.end && f.firstOffset == f.endOffset) return true;
  if (f.first == 0 && f.firstOffset == 0) {
    if (f.end == count_) {
      Clear();
      return true;
    }
    // After this the component at f.end is entry 0. Its removed bytes are skipped by raising the
    // offset, not by moving text: {0, 0, 1, 1} of a/bcd leaves cd.
    ShrinkCount(count_ - f.end, f.end);
    if (f.endOffset) {
      Entry& e = Entries()[0];
      if (e.length < f.endOffset) {
        Invalid();
        return false;
      }
      e.length = static_cast<uint8_t>(e.length - f.endOffset);
      e.offset = static_cast<uint16_t>(e.offset + f.endOffset);
    }
    return true;
  }
  if (f.end != count_ || f.endOffset != 0) {
    Invalid();
    return false;
  }
  // A cut between components keeps the separator in front of it, so {1, 0, 2, 0} of a/b leaves a/.
  // A cut inside a component drops the separator, so {0, 1, 2, 0} leaves a.
  if (f.firstOffset == 0) {
    ShrinkCount(f.first, 0);
  } else {
    ShrinkCount(f.first + 1, 0);
    Entry& e = Entries()[f.first];
    e.length = static_cast<uint8_t>(f.firstOffset);
    e.separator = kSeparatorNone;
  }
  return true;
}

// Returns the full length without the terminator even when the buffer is too small, so a null
// buffer with length 0 measures the text. The terminator is written only if there is room for it.
uint32_t Path::Format(char* buffer, size_t length) const {
  uint32_t full = 0;
  auto put = [&](char c) {
    if (full < length) buffer[full] = c;
    ++full;
  };
  if (IsValid()) {
    const Entry* e = Entries();
    for (uint32_t i = 0; i < count_; ++i) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(Text() + e[i].offset);
      bool inRun = false;
      for (uint32_t k = 0; k < e[i].length; ++k) {
        uint8_t c = bytes[k];
        if (NeedsEscape(c)) {
          // Neighbouring escaped bytes share one pair of # signs, so the bytes 1 and 2 come out as
          // #0102#.
          if (!inRun) put('#');
          inRun = true;
          put(Corvanta::Hash::HexDigitLower(c >> 4));
          put(Corvanta::Hash::HexDigitLower(c));
        } else {
          // Ends the run before a plain byte. Without this a colon followed by ab would be written
          // #3aab and read back as two escaped bytes.
          if (inRun) put('#');
          inRun = false;
          put(static_cast<char>(c));
        }
      }
      if (inRun) put('#');
      if (char s = SeparatorChar(e[i].separator)) put(s);
    }
  }
  if (full < length) buffer[full] = '\0';
  return full;
}

std::string Path::ToString() const {
  std::string out(Format(nullptr, 0), '\0');
  // The extra place lets Format put its terminator on the string's own, which may be overwritten
  // with a zero.
  Format(out.data(), out.size() + 1);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Path& path) { return out << path.ToString(); }

std::ostream& operator<<(std::ostream& out, const PathComponent& component) {
  return out << Path(component).ToString();
}

std::ostream& operator<<(std::ostream& out, const PathFragment& f) {
  return out << "PathFragment { " << f.first << ", " << f.firstOffset << ", " << f.end << ", " << f.endOffset << " }";
}

crv::log::Record& AddPathToLog(crv::log::Record& record, const Path& path) {
  char text[kMaxNativePath + 1];
  path.Format(text, sizeof text);
  // Format leaves a full buffer without a terminator, so a longer path is cut here.
  text[kMaxNativePath] = '\0';
  return record.AddString(text);
}

}  // namespace kavo
