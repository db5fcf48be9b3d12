#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace crv::log {
class Record;
}

namespace kavo {

enum PathSeparator : uint32_t {
  kSeparatorNone = 0,
  kSeparatorSlash = 1,  // "/"
  kSeparatorColon = 2,  // ":"
};

// One component in a fixed buffer: up to 63 bytes and a NUL.
struct PathComponent {
  static constexpr size_t kMaxLength = 63;

  char text[64] = {};
  uint32_t length = 0;
  uint32_t separator = kSeparatorNone;

  PathComponent() = default;
  PathComponent(const char* cstr, uint32_t separator = kSeparatorNone) { Assign(cstr, separator); }

  // Aborts on more than 63 bytes.
  void Assign(const char* bytes, size_t length, uint32_t separator);
  void Assign(const char* cstr, uint32_t separator);
};

// The bytes from (first, firstOffset) up to (end, endOffset) of a path; the
// position (count, 0) is the end of the path.
struct PathFragment {
  uint32_t first = 0;
  uint32_t firstOffset = 0;
  uint32_t end = 0;
  uint32_t endOffset = 0;

  bool IsZero() const { return !first && !firstOffset && !end && !endOffset; }
  // The overlap of two fragments, or the zero fragment.
  PathFragment Intersect(const PathFragment& other) const;

  friend bool operator==(const PathFragment&, const PathFragment&) = default;
};

// A path inside one of the library's trees: components, each followed by a
// separator kind, with an escaped text form ("#hh...#" for bytes below 32,
// above 126 and "#", "/", ":"). Up to 8 components and 64 text bytes live
// inside the value; larger paths use the heap.
//
// The invalid path (count 0, text "<invalid>") is what malformed input
// produces; every operation carries it along.
class Path {
 public:
  Path() = default;
  Path(const char* text);  // NOLINT: paths are written as literals everywhere
  explicit Path(const PathComponent& component);
  Path(const Path& source, const PathFragment& fragment);
  Path(const Path& other);
  Path(Path&& other) noexcept;
  Path& operator=(const Path& other);
  Path& operator=(Path&& other) noexcept;
  ~Path();

  static Path MakeInvalid();

  // Components first .. first + count - 1; count -1 means to the end. Aborts
  // when first is above the count.
  Path Slice(uint32_t first, int count) const;
  // First or last n components; a negative n counts from the end.
  Path Head(int n) const;
  Path Tail(int n) const;

  void Clear();
  void Invalid();

  bool IsValid() const { return count_ != 0 || textLength_ == 0; }
  bool IsEmpty() const { return count_ == 0; }
  bool IsFilePath() const;
  bool IsAbsolute() const { return count_ > 0 && Entries()[0].length == 0 && Entries()[0].separator != kSeparatorNone; }
  bool HasSeparator(uint32_t kind) const;
  uint32_t ComponentCount() const { return count_; }
  uint32_t TextLength() const { return textLength_; }

  // Index errors are programming errors: logged, then the program aborts.
  uint32_t GetSeparator(uint32_t i) const;
  uint32_t GetComponentLength(uint32_t i) const;
  PathComponent GetComponent(uint32_t i) const;
  const char* ComponentBytes(uint32_t i) const;
  uint32_t MatchComponent(uint32_t i, uint32_t offset, const char* text, uint32_t length) const;

  bool IsPrefixOf(const Path& other) const;
  bool operator==(const Path& other) const;
  bool operator!=(const Path& other) const { return !(*this == other); }
  bool operator<(const Path& other) const;

  Path& operator/=(const Path& other);
  Path& operator/=(Path&& other);
  Path& operator+=(const Path& other);
  PathFragment AppendFragment(const Path& other);

  Path SplitAtFirst(uint32_t kind);
  Path SplitAtLast(uint32_t kind);
  void ClearTrailingSeparator();
  void ChangeSeparators(uint32_t kind);

  bool IsValidFragment(const PathFragment& fragment) const;
  PathFragment FragmentAfter(const PathFragment& fragment) const;
  PathFragment MatchFragment(const Path& other, const PathFragment& fragment) const;
  bool RemoveFragment(const PathFragment& fragment);

  // Writes the text form, never more than `length` bytes; the NUL only when it
  // fits. Returns the full length without the NUL.
  uint32_t Format(char* buffer, size_t length) const;
  std::string ToString() const;

 private:
  struct Entry {
    uint16_t offset;
    uint8_t length;
    uint8_t separator;
  };
  class Builder;
  friend Path operator/(const Path& a, const Path& b);
  friend Path operator+(const Path& a, const Path& b);
  friend Path operator/(Path&& a, Path&& b);
  friend Path operator/(const Path& a, Path&& b);
  static Path Combine(const Path& a, const Path& b, bool merge);

  static constexpr uint32_t kInlineComponents = 8;
  static constexpr uint32_t kInlineText = 64;

  Entry* Entries() { return count_ > kInlineComponents ? heapEntries_ : inlineEntries_; }
  const Entry* Entries() const { return count_ > kInlineComponents ? heapEntries_ : inlineEntries_; }
  char* Text() { return textLength_ > kInlineText ? heapText_ : inlineText_; }
  const char* Text() const { return textLength_ > kInlineText ? heapText_ : inlineText_; }
  const Entry& CheckedEntry(uint32_t i) const;
  void Parse(const char* text);
  void ShrinkCount(uint32_t count, uint32_t firstKept);
  void FreeHeap();

  Entry inlineEntries_[kInlineComponents] = {};
  Entry* heapEntries_ = nullptr;
  char inlineText_[kInlineText] = {};
  char* heapText_ = nullptr;
  uint16_t count_ = 0;
  uint16_t textLength_ = 0;
};

Path operator/(const Path& a, const Path& b);
Path operator/(Path&& a, Path&& b);
Path operator/(const Path& a, Path&& b);
Path operator+(const Path& a, const Path& b);

std::ostream& operator<<(std::ostream& out, const Path& path);
std::ostream& operator<<(std::ostream& out, const PathComponent& component);
std::ostream& operator<<(std::ostream& out, const PathFragment& fragment);

crv::log::Record& AddPathToLog(crv::log::Record& record, const Path& path);

// Native path strings. A native path buffer holds kMaxNativePath bytes and a NUL.
inline constexpr size_t kMaxNativePath = 1024;

// Normalises a native path in place ("\" to "/", "//", "/./", "seg/..");
// null on failure (a ".." that would climb above the start) or for null text.
char* NormalizePath(char* text, bool allowLeadingParent);
// The normalised join of base and relative into a buffer of at least 1025
// bytes; null when the result would leave the base or be too long.
char* JoinPath(char* buffer, const char* base, const char* relative);

}  // namespace kavo
