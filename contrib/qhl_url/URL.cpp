/*
 * Parses text into URL components, stores them, combines and edits them, and formats them back
 * into escaped text. The components are pointers into one block, either the inline buffer or a
 * heap block, and storage_ points at whichever is in use. Parsing writes straight into that block,
 * while edits gather a Parts of pointers and let Pack build a new block from it. Components are
 * held decoded and escaped again on output, except the query, which keeps its escapes throughout.
 * A null pointer or a port of 0 means the component is absent, which differs from an empty one.
 */
#include "contrib/qhl_url/URL.h"

#include <cstring>
#include <vector>

#include "base/hash/Hex.h"
#include "base/log/crv/Record.h"

namespace qhl {

namespace {

// Character classes, looked up per byte: URLs are parsed and formatted for
// every request.
enum CharClass : uint8_t { UNRESERVED = 1, SUB_DELIMITER = 2, SCHEME_CHAR = 4, HEX_DIGIT = 8, DIGIT = 16 };

// One byte of class bits per character, filled at compile time. For example '5' gets UNRESERVED,
// SCHEME_CHAR, HEX_DIGIT and DIGIT, 1 + 4 + 8 + 16 = 29, and '+' gets SUB_DELIMITER and
// SCHEME_CHAR, 2 + 4 = 6.
struct CharTable {
  uint8_t bits[256] = {};
  constexpr CharTable() {
    for (int c = 0; c < 256; ++c) {
      bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      bool digit = c >= '0' && c <= '9';
      if (alpha || digit || c == '-' || c == '.' || c == '_' || c == '~') bits[c] |= UNRESERVED;
      for (char d : {'!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='})
        if (c == d) bits[c] |= SUB_DELIMITER;
      if (alpha || digit || c == '+' || c == '-' || c == '.') bits[c] |= SCHEME_CHAR;
      if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits[c] |= HEX_DIGIT;
      if (digit) bits[c] |= DIGIT;
    }
  }
};
constexpr CharTable kChars;

// True if the character is in at least one of the given classes. The parameter is unsigned because
// a plain char above 127 could be negative and index before the table.
bool Is(unsigned char c, uint8_t classes) { return (kChars.bits[c] & classes) != 0; }
bool IsDigit(unsigned char c) { return Is(c, DIGIT); }
bool IsUnreserved(unsigned char c) { return Is(c, UNRESERVED); }
bool IsSubDelimiter(unsigned char c) { return Is(c, SUB_DELIMITER); }
bool IsSchemeChar(unsigned char c) { return Is(c, SCHEME_CHAR); }
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Gives -1 for a character that is no hex digit. PercentDecode calls this after IsEscapeAt has
// accepted both digits, so it does not have to check for that.
int HexValue(unsigned char c) {
  if (!Is(c, HEX_DIGIT)) return -1;
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" with two hex digits, all inside [p, end).
bool IsEscapeAt(const char* p, const char* end) {
  // p must be below end, since *p is read first. The length test comes before p[1] and p[2] are
  // read, so a "%4" at the end is simply not an escape.
  return *p == '%' && end - p >= 3 && Is(static_cast<unsigned char>(p[1]), HEX_DIGIT) &&
         Is(static_cast<unsigned char>(p[2]), HEX_DIGIT);
}

// Every character satisfies `ok` or is part of a valid escape.
template <class Pred>
bool AllChars(const char* begin, const char* end, Pred ok) {
  // An empty range passes. The predicates used in this file all reject "%", so a "%" without two
  // hex digits makes the range fail.
  for (const char* p = begin; p < end;) {
    if (IsEscapeAt(p, end)) {
      p += 3;
    } else if (ok(static_cast<unsigned char>(*p))) {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

// Bytes needed including the terminator: 0 for an absent component but 1 for an empty one, which
// keeps the two apart in storage.
size_t Length(const char* s) { return s ? std::strlen(s) + 1 : 0; }

bool SameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

// Stores bytes while the cursor is below the capacity; the cursor always
// advances.
struct Writer {
  // May be null, in which case the Writer just counts. Since the cursor also runs on past the
  // capacity, it ends at the full length the text needs.
  char* buffer;
  size_t capacity;
  size_t cursor = 0;
  void Put(char c) {
    if (buffer && cursor < capacity) buffer[cursor] = c;
    ++cursor;
  }
  void Put(const char* s) {
    while (*s) Put(*s++);
  }
};

void Encode(Writer& w, const char* text, const char* keep) {
  // Works on decoded text, so a "%" in it is data and becomes "%25". The strchr call cannot match
  // the terminator of keep, because the loop ends at a zero byte.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (IsUnreserved(*p) ||
        (*keep && (keep[1] == '\0' ? *p == static_cast<unsigned char>(*keep) : std::strchr(keep, *p) != nullptr))) {
      w.Put(static_cast<char>(*p));
    } else {
      w.Put('%');
      w.Put(Corvanta::Hash::HexDigitLower(*p >> 4));
      w.Put(Corvanta::Hash::HexDigitLower(*p));
    }
  }
}

// A query as it stands: its delimiters ("=", "&", "/", "?" and the rest of
// RFC 3986's query characters) and its escapes are written unchanged, since
// encoding or decoding them would change what the query says to its server;
// only bytes a query cannot hold are escaped.
void EncodeQuery(Writer& w, const char* text) {
  const char* end = text + std::strlen(text);
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%' && IsEscapeAt(p, end)) {
      w.Put(p[0]);
      w.Put(p[1]);
      w.Put(p[2]);
      // Together with the loop's own step this moves past all three characters of the escape. A
      // "%" that starts no escape falls through to the last branch and is written as "%25".
      p += 2;
    } else if (c != '%' && (URL::IsAllowedChar(c) || c == '/' || c == '?')) {
      w.Put(*p);
    } else {
      w.Put('%');
      w.Put(Corvanta::Hash::HexDigitLower(c >> 4));
      w.Put(Corvanta::Hash::HexDigitLower(c));
    }
  }
}

}  // namespace

bool URL::IsAllowedChar(unsigned char c) { return Is(c, UNRESERVED | SUB_DELIMITER) || c == ':' || c == '@'; }

// Needs room for length bytes in out, adds no terminator and returns the number of bytes written.
// "%41" becomes 4 * 16 + 1 = 65, "A"; a malformed escape is copied unchanged. Output never gets
// ahead of input, so out may be the same buffer as text.
size_t URL::PercentDecode(const char* text, size_t length, char* out) {
  const char* end = text + length;
  size_t n = 0;
  for (const char* p = text; p < end;) {
    if (IsEscapeAt(p, end)) {
      out[n++] = static_cast<char>(HexValue(static_cast<unsigned char>(p[1])) * 16 +
                                   HexValue(static_cast<unsigned char>(p[2])));
      p += 3;
    } else {
      out[n++] = *p++;
    }
  }
  return n;
}

// Starts writing at cursor, so successive calls can append to one buffer. The result is the new
// cursor; above capacity it means the text was cut short. No terminator is written, and a null
// keep counts as an empty list.
size_t URL::PercentEncode(const char* text, const char* keep, char* out, size_t capacity, size_t cursor) {
  Writer w{out, capacity, cursor};
  Encode(w, text, keep ? keep : "");
  return w.cursor;
}

// ---------------------------------------------------------------------------
// Storage

void URL::ResetComponents() {
  scheme_ = user_ = host_ = path_ = query_ = fragment_ = nullptr;
  port_ = 0;
}

// A null storage_ marks the empty URL, which CopyAssign and MoveAssign test for.
void URL::Clear() {
  storage_ = nullptr;
  heap_.reset();
  heapSize_ = 0;
  ResetComponents();
}

// Replaces the block without keeping its contents, so component pointers into the old one are
// invalid until the caller sets them again.
void URL::ReserveStorage(size_t size) {
  if (size <= kInlineSize) {
    heap_.reset();
    heapSize_ = 0;
    storage_ = inline_;
  } else {
    heap_.reset(new char[size]);
    heapSize_ = static_cast<uint32_t>(size);
    storage_ = heap_.get();
  }
}

// Keeps each pointer's offset while moving it to another block with the same layout; absent
// components stay null.
void URL::RebaseComponents(const char* oldBase, char* newBase) {
  auto rebase = [&](char*& p) {
    if (p) p = newBase + (p - oldBase);
  };
  rebase(scheme_);
  rebase(user_);
  rebase(host_);
  rebase(path_);
  rebase(query_);
  rebase(fragment_);
}

void URL::Pack(const Parts& parts) {
  // The components are laid end to end, each with its terminator. Scheme "http", host "h" and path
  // "a" take 5 + 2 + 2 = 9 bytes, with the host at offset 5 and the path at 7.
  size_t total = Length(parts.scheme) + Length(parts.user) + Length(parts.host) + Length(parts.path) +
                 Length(parts.query) + Length(parts.fragment);
  // Built aside first: the parts may point into the storage being replaced.
  char scratch[kInlineSize];
  std::unique_ptr<char[]> fresh;
  char* base = scratch;
  if (total > kInlineSize) {
    fresh.reset(new char[total]);
    base = fresh.get();
  }
  char* out = base;
  auto place = [&](const char* text) -> char* {
    if (!text) return nullptr;
    char* start = out;
    size_t n = std::strlen(text) + 1;
    std::memmove(out, text, n);
    out += n;
    return start;
  };
  scheme_ = place(parts.scheme);
  user_ = place(parts.user);
  host_ = place(parts.host);
  path_ = place(parts.path);
  query_ = place(parts.query);
  fragment_ = place(parts.fragment);
  port_ = parts.port;
  if (fresh) {
    // The old heap block is freed here at the earliest, after the parts that may point into it
    // have been copied.
    heap_ = std::move(fresh);
    heapSize_ = static_cast<uint32_t>(total);
    storage_ = heap_.get();
  } else {
    // Here total fits the inline buffer. The components still point into scratch, which ends with
    // this call, so they have to be rebased after the copy.
    ReserveStorage(total);
    std::memcpy(storage_, scratch, total);
    RebaseComponents(scratch, storage_);
  }
}

// Copies the bare pointers, which still refer to the other URL's block. The caller must then
// rebase them or take that block over.
void URL::TakeComponentsOf(const URL& other) {
  scheme_ = other.scheme_;
  user_ = other.user_;
  host_ = other.host_;
  path_ = other.path_;
  query_ = other.query_;
  fragment_ = other.fragment_;
  port_ = other.port_;
}

URL& URL::CopyAssign(const URL& other) {
  if (this == &other) return *this;
  if (!other.storage_) {
    Clear();
    return *this;
  }
  TakeComponentsOf(other);
  if (other.storage_ == other.inline_) {
    heap_.reset();
    heapSize_ = 0;
    // Copies the whole inline buffer, because the number of bytes in use is recorded for heap
    // blocks only.
    std::memcpy(inline_, other.inline_, kInlineSize);
    storage_ = inline_;
  } else {
    heap_.reset(new char[other.heapSize_]);
    heapSize_ = other.heapSize_;
    std::memcpy(heap_.get(), other.heap_.get(), heapSize_);
    storage_ = heap_.get();
  }
  RebaseComponents(other.storage_, storage_);
  return *this;
}

URL& URL::MoveAssign(URL&& other) noexcept {
  if (this == &other) return *this;
  // Inline characters live inside the other object and cannot be handed over, so they are copied
  // and the source keeps its value. This path allocates nothing, in keeping with noexcept.
  if (!other.storage_ || other.storage_ == other.inline_) {
    CopyAssign(other);
    return *this;
  }
  TakeComponentsOf(other);
  // The block itself does not move, so the component pointers taken above stay valid without
  // rebasing. Clearing the source afterwards drops its pointers into a block it no longer owns.
  heap_ = std::move(other.heap_);
  heapSize_ = other.heapSize_;
  storage_ = heap_.get();
  other.Clear();
  return *this;
}

// ---------------------------------------------------------------------------
// Construction

URL URL::FromCString(const char* text) {
  URL url;
  url.AssignString(text);
  return url;
}

URL URL::FromString(const std::string& text) { return FromCString(text.c_str()); }

// Takes the text as the URL stores it: decoded, except for the query, which keeps its escapes.
// Pack copies everything, so the arguments need not outlive the call.
URL URL::FromComponents(const char* scheme, const char* user, const char* host, uint32_t port, const char* path,
                        const char* query, const char* fragment) {
  URL url;
  url.Pack(Parts{scheme, user, host, port, path, query, fragment});
  return url;
}

URL URL::CopyComponents(const URL& source, uint32_t mask) {
  return FromComponents(mask & SCHEME ? source.scheme_ : nullptr, mask & USER ? source.user_ : nullptr,
                        mask & HOST ? source.host_ : nullptr, mask & PORT ? source.port_ : 0,
                        mask & PATH ? source.path_ : nullptr, mask & QUERY ? source.query_ : nullptr,
                        mask & FRAGMENT ? source.fragment_ : nullptr);
}

URL URL::FromPath(const char* path) {
  // Null, "" and "/" all give an empty path rather than an absent one. Leading slashes are dropped
  // because Format writes the first one itself.
  if (!path) path = "";
  while (*path == '/') ++path;
  return FromComponents(nullptr, nullptr, nullptr, 0, path, nullptr, nullptr);
}

URL URL::FromRelative(const URL& base, const char* path) {
  URL url(base);
  url.AppendPath(path);
  return url;
}

URL URL::Combined(const URL& a, const URL& b) {
  URL url(a);
  url.Combine(b);
  return url;
}

// ---------------------------------------------------------------------------
// Parsing

URL& URL::AssignString(const char* text) {
  // The text must live outside this URL, because its storage is released before Parse reads. Text
  // that cannot be parsed leaves the URL empty, with no partial result.
  Clear();
  if (!text || !Parse(text)) Clear();
  return *this;
}

namespace {

// Copies (or decodes) [begin, stop) to `out` with a terminator, moves `out`
// past it and returns where the copy starts.
char* Emit(char*& out, const char* begin, const char* stop, bool decode) {
  char* start = out;
  size_t n = static_cast<size_t>(stop - begin);
  if (decode) {
    // Decoding can only shorten the text, so it stays within the room set aside for the undecoded
    // form.
    n = URL::PercentDecode(begin, n, out);
  } else {
    std::memcpy(out, begin, n);
  }
  out += n;
  *out++ = '\0';
  return start;
}

}  // namespace

bool URL::Parse(const char* text) {
  const char* p = text;
  while (IsSpace(static_cast<unsigned char>(*p))) ++p;
  // One block of the text's own size is enough, because each component's terminator takes the
  // place of a delimiter that is dropped. "s:h/p?q#f" has 9 characters and becomes five components
  // of 2 bytes, 10 in all.
  ReserveStorage(std::strlen(p) + 1);
  char* out = storage_;

  // Scheme: a run of scheme characters followed by ":".
  const char* q = p;
  while (IsSchemeChar(static_cast<unsigned char>(*q))) ++q;
  const bool haveScheme = *q == ':';
  if (haveScheme) {
    scheme_ = Emit(out, p, q, false);
    p = q + 1;
  }

  // Authority, also without "//" ("host/x"), unless the rest is empty or a
  // single-slash path.
  const bool authority = !(*p == '\0' || (p[0] == '/' && p[1] != '/'));
  // "h/x" has no colon after its scheme characters, so "h" is read as the host, while "/a/b" skips
  // this step and is all path.
  if (authority && !ParseAuthority(p, haveScheme, out)) return false;
  return ParseLocation(p, out);
}

bool URL::ParseAuthority(const char*& p, bool haveScheme, char*& out) {
  bool slashes = p[0] == '/' && p[1] == '/';
  if (slashes) p += 2;
  bool haveUser = false;
  // The "@" may stand anywhere in the rest of the text. One that belongs to a path is ruled out by
  // the check below, which does not accept the "/" before it.
  if (const char* at = std::strchr(p, '@')) {
    if (AllChars(p, at, [](unsigned char c) { return IsUnreserved(c) || IsSubDelimiter(c) || c == ':' || c == ' '; })) {
      user_ = Emit(out, p, at, true);
      haveUser = true;
      p = at + 1;
    }
  }
  // The brackets are dropped and the port search starts behind them, so colons inside are not
  // taken for a port. Format puts brackets back around a host that contains a colon.
  if (*p == '[') {
    if (const char* close = std::strchr(p + 1, ']')) {
      host_ = Emit(out, p + 1, close, true);
      p = close + 1;
    }
  } else {
    const char* stop = p;
    while (*stop && *stop != ':' && *stop != '/') ++stop;
    // Five digits at most, so the value stays within 99999 and cannot overflow.
    bool digitsOnly = stop > p && stop - p <= 5;
    uint32_t value = 0;
    for (const char* d = p; digitsOnly && d < stop; ++d) {
      if (!IsDigit(static_cast<unsigned char>(*d))) {
        digitsOnly = false;
      } else {
        value = value * 10 + static_cast<uint32_t>(*d - '0');
      }
    }
    // "name:port" without "//" reads as host and port, not scheme and host.
    // After "//" or a user part the digits are a host name of their own.
    if (haveScheme && !slashes && !haveUser && *stop != ':' && digitsOnly && value >= 1 && value <= 65535) {
      // For "localhost:8080/x" Parse has already stored "localhost" as the scheme. The pointer
      // just changes its role, and the text stays where it is.
      host_ = scheme_;
      scheme_ = nullptr;
      port_ = value;
      p = stop;
    } else if (AllChars(p, stop, [](unsigned char c) { return IsUnreserved(c) || IsSubDelimiter(c); })) {
      host_ = Emit(out, p, stop, true);
      p = stop;
    }
  }
  if (*p == ':' && port_ == 0) {
    ++p;
    if (!IsDigit(static_cast<unsigned char>(*p))) return false;
    uint64_t value = 0;
    while (IsDigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Checked after every digit, so a long run of digits is refused before the value can
      // overflow.
      if (value > 65535) return false;
      ++p;
    }
    // Port 0 is refused because port_ uses 0 for "no port".
    if (value == 0) return false;
    port_ = static_cast<uint32_t>(value);
  }
  return true;
}

bool URL::ParseLocation(const char* p, char*& out) {
  // Path, up to "?" or "#".
  const char* stop = p;
  while (*stop && *stop != '?' && *stop != '#') ++stop;
  // "h/" yields an empty path and "h" none at all, so Format can write each back as it was.
  // Leading slashes are not stored.
  if (stop > p) {
    while (p < stop && *p == '/') ++p;
    if (!AllChars(p, stop, [](unsigned char c) { return IsAllowedChar(c) || c == '/' || c == ' '; })) return false;
    path_ = Emit(out, p, stop, true);
    p = stop;
  }
  if (*p == '?') {
    ++p;
    stop = p;
    while (*stop && *stop != '#') ++stop;
    // Kept undecoded: an escaped "&" or "=" is data, a bare one a delimiter.
    if (!AllChars(p, stop, [](unsigned char c) { return IsAllowedChar(c) || c == ' ' || c == '/' || c == '?'; }))
      return false;
    query_ = Emit(out, p, stop, false);
    p = stop;
  }
  if (*p == '#') {
    ++p;
    const char* end = p + std::strlen(p);
    if (!AllChars(p, end, [](unsigned char c) { return IsAllowedChar(c) || c == ' '; })) return false;
    fragment_ = Emit(out, p, end, true);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Queries and changes

bool URL::Equals(const URL& other) const {
  // Compares stored text, case included. Paths "a%20b" and "a b" are therefore equal, but queries
  // spelled that way are not, and an absent component differs from an empty one.
  return SameText(scheme_, other.scheme_) && SameText(user_, other.user_) && SameText(host_, other.host_) &&
         port_ == other.port_ && SameText(path_, other.path_) && SameText(query_, other.query_) &&
         SameText(fragment_, other.fragment_);
}

URL& URL::Combine(const URL& other) {
  // Fills in what this URL lacks from the other one. Differing schemes, users, hosts, ports or
  // fragments clear the whole URL, whereas paths and queries are joined.
  Parts parts = GetParts();
  auto take = [](const char*& mine, const char* theirs) {
    if (!mine) {
      mine = theirs;
      return true;
    }
    return !theirs || SameText(mine, theirs);
  };
  if (!take(parts.scheme, other.scheme_) || !take(parts.user, other.user_) || !take(parts.host, other.host_)) {
    Clear();
    return *this;
  }
  if (parts.port == 0) {
    parts.port = other.port_;
  } else if (other.port_ != 0 && other.port_ != parts.port) {
    Clear();
    return *this;
  }
  if (!take(parts.fragment, other.fragment_)) {
    Clear();
    return *this;
  }

  // parts may point into these strings, so they have to live until Pack has copied them.
  std::string path, query;
  if (!parts.path) {
    parts.path = other.path_;
  } else if (other.path_) {
    // Trailing slashes are removed before one is added: "a/b/" and "c" give "a/b/c".
    path = parts.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) path += '/';
    path += other.path_;
    parts.path = path.c_str();
  }
  if (!parts.query) {
    parts.query = other.query_;
  } else if (other.query_) {
    // A leading "?" is left out and an empty query adds no "&": "a=1" with "?b=2" gives "a=1&b=2".
    const char* theirs = other.query_[0] == '?' ? other.query_ + 1 : other.query_;
    query = parts.query;
    if (*theirs) {
      query += '&';
      query += theirs;
    }
    parts.query = query.c_str();
  }
  Pack(parts);
  return *this;
}

URL& URL::AppendPath(const char* segment) {
  if (!segment) return *this;
  while (*segment == '/') ++segment;
  if (!*segment) return *this;
  Parts parts = GetParts();
  if (!path_) {
    parts.path = segment;
    Pack(parts);
    return *this;
  }
  size_t oldLength = std::strlen(path_);
  // A separator is added only where the path does not already end in one. For "a" and "b" the
  // total is 1 + 1 + 1 + 1 = 4 bytes, "a/b" with its terminator.
  bool slash = oldLength > 0 && path_[oldLength - 1] != '/';
  size_t total = oldLength + (slash ? 1 : 0) + std::strlen(segment) + 1;
  char stackBuffer[kInlineSize];
  std::unique_ptr<char[]> heapBuffer;
  char* joined = stackBuffer;
  if (total > sizeof stackBuffer) {
    heapBuffer.reset(new char[total]);
    joined = heapBuffer.get();
  }
  std::memcpy(joined, path_, oldLength);
  size_t n = oldLength;
  if (slash) joined[n++] = '/';
  std::memcpy(joined + n, segment, std::strlen(segment) + 1);
  parts.path = joined;
  Pack(parts);
  return *this;
}

bool URL::FindQueryValue(const char* name, const char** value, size_t* length) const {
  // Returns the first item whose whole name matches, compared without decoding. The value points
  // into this URL's storage, still escaped and without a terminator of its own, so callers must
  // use length and not keep it across a change. In "a=1&b", looking up "b" succeeds with length 0.
  if (!query_ || !name) return false;
  size_t nameLength = std::strlen(name);
  const char* item = query_;
  for (;;) {
    const char* itemEnd = std::strchr(item, '&');
    if (!itemEnd) itemEnd = item + std::strlen(item);
    const char* eq = static_cast<const char*>(std::memchr(item, '=', static_cast<size_t>(itemEnd - item)));
    const char* nameEnd = eq ? eq : itemEnd;
    if (static_cast<size_t>(nameEnd - item) == nameLength && std::memcmp(item, name, nameLength) == 0) {
      *value = eq ? eq + 1 : itemEnd;
      *length = static_cast<size_t>(itemEnd - *value);
      return true;
    }
    if (*itemEnd == '\0') return false;
    item = itemEnd + 1;
  }
}

bool URL::GetQueryInt(const char* name, int* value, int defaultValue) const {
  const char* text;
  size_t length;
  // A missing name returns false and leaves *value untouched. The default is for a name that is
  // present without a leading digit, as in "n", "n=abc" or "n=-5"; "n=12ab" gives 12.
  if (!FindQueryValue(name, &text, &length)) return false;
  if (length == 0 || !IsDigit(static_cast<unsigned char>(text[0]))) {
    *value = defaultValue;
    return true;
  }
  uint64_t number = 0;
  for (size_t i = 0; i < length && IsDigit(static_cast<unsigned char>(text[i])); ++i)
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  *value = static_cast<int>(static_cast<uint32_t>(number));
  return true;
}

// ---------------------------------------------------------------------------
// Formatting

size_t URL::Format(char* buffer, size_t capacity, uint32_t mask) const {
  // Returns the full length without the terminator, even when the buffer is null or too small, so
  // a caller can measure first. The terminator is written only if length is below capacity.
  Writer w{buffer, capacity};
  if ((mask & SCHEME) && scheme_) {
    Encode(w, scheme_, "");
    w.Put(':');
  }
  if ((mask & (USER | HOST | PORT)) && (user_ || host_ || port_ != 0)) {
    // The slashes are left out only when host, port and AUTHORITY_NO_SLASHES are all requested and
    // the scheme is not.
    if ((mask & (SCHEME | HOST | PORT | AUTHORITY_NO_SLASHES)) != (HOST | PORT | AUTHORITY_NO_SLASHES)) w.Put("//");
    if ((mask & USER) && user_) {
      Encode(w, user_, ":");
      w.Put('@');
    }
    if ((mask & HOST) && host_) {
      if (std::strchr(host_, ':')) {
        w.Put('[');
        Encode(w, host_, ":");
        w.Put(']');
      } else {
        Encode(w, host_, "");
      }
    }
    if ((mask & PORT) && port_ != 0) {
      char digits[8];
      int n = 0;
      // Digits come out lowest first and are written in reverse: 443 is stored as 3, 4, 4. The
      // limit of five keeps a larger port_ inside the array.
      for (uint32_t v = port_; v != 0 && n < 5; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      w.Put(':');
      while (n > 0) w.Put(digits[--n]);
    }
  }
  if ((mask & PATH) && path_) {
    w.Put('/');
    Encode(w, path_, "/");
  }
  if ((mask & QUERY) && query_) {
    w.Put('?');
    EncodeQuery(w, query_);
  }
  if ((mask & FRAGMENT) && fragment_) {
    w.Put('#');
    Encode(w, fragment_, "");
  }
  size_t length = w.cursor;
  if (buffer && length < capacity) buffer[length] = '\0';
  return length;
}

std::string URL::ToString(uint32_t mask) const {
  // The first pass measures and the second writes; the extra byte holds the terminator.
  size_t length = Format(nullptr, 0, mask);
  std::vector<char> text(length + 1);
  Format(text.data(), text.size(), mask);
  return std::string(text.data(), length);
}

void URL::AddToLog(crv::log::Record& record) const {
  char stackBuffer[kInlineSize];
  size_t length = Format(stackBuffer, sizeof stackBuffer, ALL);
  // A length equal to the buffer size would leave no room for the terminator, so it takes the heap
  // path and is formatted again.
  if (length < sizeof stackBuffer) {
    record.AddString(stackBuffer);
    return;
  }
  std::unique_ptr<char[]> text(new char[length + 1]);
  Format(text.get(), length + 1, ALL);
  record.AddString(text.get());
}

}  // namespace qhl
