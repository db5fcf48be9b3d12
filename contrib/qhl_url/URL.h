#pragma once
// qhl::URL: the address value of the download stack. Parses text into seven
// components held decoded in one block (inline up to 128 bytes), formats any
// subset back with percent-encoding, and combines server prefixes with
// resource paths. Bad input never throws: it gives an empty (invalid) URL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace crv::log {
class Record;
}

namespace qhl {

class URL {
 public:
  enum ComponentMask : uint32_t {
    SCHEME = 1,
    USER = 2,
    HOST = 4,
    PORT = 8,
    PATH = 16,
    QUERY = 32,
    FRAGMENT = 64,
    // Suppresses the "//" when the mask also has HOST and PORT and no SCHEME.
    AUTHORITY_NO_SLASHES = 256,

    ALL = 127,          // log lines and strings
    PROXY_TARGET = 63,  // absolute request target sent to a proxy
    RESOURCE = 48,      // path and query: request target sent to a server
    HOST_HEADER = 268,  // "host:port" of the Host header
    SERVER = 13,        // scheme, host, port
    SERVER_WITH_USER = 15,
    HOST_ONLY = 4,
  };

  static constexpr size_t kInlineSize = 128;

  URL() = default;
  URL(const URL& other) { CopyAssign(other); }
  URL(URL&& other) noexcept { MoveAssign(std::move(other)); }
  URL& operator=(const URL& other) { return CopyAssign(other); }
  URL& operator=(URL&& other) noexcept { return MoveAssign(std::move(other)); }
  ~URL() = default;

  static URL FromCString(const char* text);
  static URL FromString(const std::string& text);
  // Copies of the texts; no validation, no decoding. Null means absent.
  static URL FromComponents(const char* scheme, const char* user, const char* host, uint32_t port, const char* path,
                            const char* query, const char* fragment);
  // The source's components whose bits (1 to 64) are set; the others absent.
  static URL CopyComponents(const URL& source, uint32_t mask);
  // A URL holding only a path: the text minus its leading "/", unchanged.
  static URL FromPath(const char* path);
  static URL FromRelative(const URL& base, const char* path);
  static URL Combined(const URL& a, const URL& b);

  // Parses `text` into this URL; a text that does not parse leaves it empty.
  URL& AssignString(const char* text);
  URL& CopyAssign(const URL& other);
  URL& MoveAssign(URL&& other) noexcept;
  void Clear();

  bool IsValid() const { return storage_ != nullptr; }
  bool Equals(const URL& other) const;
  bool operator==(const URL& other) const { return Equals(other); }

  // Fills in missing components from `other` and joins paths and queries; a
  // component present in both with different values empties this URL.
  URL& Combine(const URL& other);
  URL& AppendPath(const char* segment);

  bool FindQueryValue(const char* name, const char** value, size_t* length) const;
  // True when the item exists; `value` is its leading number, or `defaultValue`
  // when it starts with no digit.
  bool GetQueryInt(const char* name, int* value, int defaultValue) const;
  void ClearQuery() { query_ = nullptr; }

  // Writes the selected components (at most `capacity` bytes, terminated when
  // there is room) and returns the full length of the text.
  size_t Format(char* buffer, size_t capacity, uint32_t mask) const;
  std::string ToString(uint32_t mask = ALL) const;
  // Adds the full text (mask ALL) to a log record as its next string argument.
  void AddToLog(crv::log::Record& record) const;

  // Absent components are null; present ones may be empty.
  const char* Scheme() const { return scheme_; }
  const char* User() const { return user_; }
  const char* Host() const { return host_; }
  uint32_t Port() const { return port_; }
  const char* Path() const { return path_; }
  const char* Query() const { return query_; }
  const char* Fragment() const { return fragment_; }

  static bool IsAllowedChar(unsigned char c);
  // Copies `length` bytes, replacing each valid escape by its byte; returns
  // the bytes written (no terminator).
  static size_t PercentDecode(const char* text, size_t length, char* out);
  // Unreserved characters and `keep` as they are, every other byte as "%xx".
  static size_t PercentEncode(const char* text, const char* keep, char* out, size_t capacity, size_t cursor);

 private:
  struct Parts {
    const char* scheme;
    const char* user;
    const char* host;
    uint32_t port;
    const char* path;
    const char* query;
    const char* fragment;
  };

  Parts GetParts() const { return {scheme_, user_, host_, port_, path_, query_, fragment_}; }
  // Lays the present components out back to back in fresh storage.
  void Pack(const Parts& parts);
  void ReserveStorage(size_t size);
  void RebaseComponents(const char* oldBase, char* newBase);
  // The other's components, still pointing into the other's storage.
  void TakeComponentsOf(const URL& other);
  void ResetComponents();
  bool Parse(const char* text);
  // The parts of Parse, each false for text that cannot be a URL: the authority
  // moves `p` past what it read; both move `out` past what they stored.
  bool ParseAuthority(const char*& p, bool haveScheme, char*& out);
  bool ParseLocation(const char* p, char*& out);

  char* storage_ = nullptr;
  char inline_[kInlineSize];
  std::unique_ptr<char[]> heap_;
  uint32_t heapSize_ = 0;
  char* scheme_ = nullptr;
  char* user_ = nullptr;
  char* host_ = nullptr;
  uint32_t port_ = 0;
  char* path_ = nullptr;
  char* query_ = nullptr;
  char* fragment_ = nullptr;
};

}  // namespace qhl
