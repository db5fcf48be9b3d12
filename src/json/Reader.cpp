#include "src/json/Reader.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "base/hash/Hex.h"
#include "base/string/Utf.h"

namespace json {
namespace {

using Location = Reader::Location;
using ScanException = Reader::ScanException;
using ParseException = Reader::ParseException;

enum class Kind {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  kElementSeparator,
  kMemberSeparator,
  kString,
  kNumber,
  kBoolean,
  kNull,
  kEnd,
};

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsNumberChar(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
}

// Reads tokens straight from the text and builds the tree as it goes. Only
// offsets are kept; lines and columns are counted when an error needs them.
class Parser {
 public:
  explicit Parser(const std::string& text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The members go to `into`; names already in `taken` count as duplicates.
  void ParseObject(Object& into, const Object* taken) {
    const char* open = p_;
    Expect(Kind::kObjectBegin);
    Nest nest(*this, open);
    Kind kind = PeekKind();
    if (kind != Kind::kEnd && kind != Kind::kObjectEnd) {
      for (;;) {
        Object::Member member;
        const char* nameBegin = p_;
        if (PeekKind() != Kind::kString) Expect(Kind::kString);
        ScanString(member.name);
        const char* nameEnd = p_;
        Expect(Kind::kMemberSeparator);
        ParseElement(member.element);
        if (taken && taken->Find(member.name) != taken->end()) Duplicate(member.name, nameBegin, nameEnd);
        try {
          into.Insert(std::move(member), into.end());
        } catch (const Exception&) {
          Duplicate(member.name, nameBegin, nameEnd);
        }
        if (PeekKind() != Kind::kElementSeparator) break;
        ++p_;
      }
    }
    Expect(Kind::kObjectEnd);
  }

  // After the top-level object only white space may follow.
  void ExpectEnd() {
    if (PeekKind() == Kind::kEnd) return;
    const char* tokenBegin = p_;
    std::string text;
    const char* tokenEnd = TokenText(text);
    throw ParseException("Expected End of token stream; found " + text, At(tokenBegin), At(tokenEnd));
  }

  // Scans the rest of the text from the last token known to be sound, so that
  // a scan error there is reported instead of the parse error met before it.
  void ScanRest() {
    p_ = scanned_ ? scanned_ : begin_;
    std::string text;
    while (PeekKind() != Kind::kEnd) {
      text.clear();
      TokenText(text);
    }
  }

 private:
  // Counts the open objects and arrays while they are parsed.
  class Nest {
   public:
    Nest(Parser& parser, const char* open) : parser_(parser) {
      if (++parser_.depth_ > Reader::kMaxDepth)
        throw ParseException("Maximum nesting depth exceeded: " + std::to_string(Reader::kMaxDepth), parser_.At(open),
                             parser_.At(open + 1));
    }
    ~Nest() { --parser_.depth_; }

   private:
    Parser& parser_;
  };

  Location At(const char* where) const {
    Location location;
    location.offset = static_cast<int32_t>(where - begin_);
    const char* lineStart = begin_;
    for (const char* p = begin_; p < where; ++p) {
      if (*p == '\n') {
        ++location.line;
        lineStart = p + 1;
      }
    }
    location.column = static_cast<int32_t>(where - lineStart);
    return location;
  }

  // Skips white space; the kind of the token that starts there, judged by its
  // first byte (the rest is checked when the token is read).
  Kind PeekKind() {
    while (p_ < end_ && IsSpace(static_cast<unsigned char>(*p_))) ++p_;
    scanned_ = p_;
    if (p_ == end_) return Kind::kEnd;
    switch (*p_) {
      case '{':
        return Kind::kObjectBegin;
      case '}':
        return Kind::kObjectEnd;
      case '[':
        return Kind::kArrayBegin;
      case ']':
        return Kind::kArrayEnd;
      case ',':
        return Kind::kElementSeparator;
      case ':':
        return Kind::kMemberSeparator;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBoolean;
      case 'n':
        return Kind::kNull;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Kind::kNumber;
        throw ScanException(std::string("Unexpected character in stream: ") + *p_, At(p_));
    }
  }

  // Reads the token at p_ (PeekKind has been called) into `text` as the
  // tokenizer would give it; returns where it ends.
  const char* TokenText(std::string& text) {
    switch (PeekKind()) {
      case Kind::kString:
        ScanString(text);
        break;
      case Kind::kNumber:
        text.assign(p_, NumberEnd());
        p_ = NumberEnd();
        break;
      case Kind::kBoolean:
        text = *p_ == 't' ? "true" : "false";
        Match(text.c_str());
        break;
      case Kind::kNull:
        text = "null";
        Match("null");
        break;
      case Kind::kEnd:
        break;
      default:
        text.assign(1, *p_++);
        break;
    }
    return p_;
  }

  [[noreturn]] void UnexpectedToken() {
    const char* tokenBegin = p_;
    std::string text;
    const char* tokenEnd = TokenText(text);
    throw ParseException("Unexpected token: " + text, At(tokenBegin), At(tokenEnd));
  }

  [[noreturn]] void Duplicate(const std::string& name, const char* begin, const char* end) {
    throw ParseException("Duplicate object member token: " + name, At(begin), At(end));
  }

  // Consumes one punctuation token of the given kind.
  void Expect(Kind kind) {
    const Kind found = PeekKind();
    if (found == Kind::kEnd) throw ParseException("Unexpected End of token stream", Location(), Location());
    if (found != kind) UnexpectedToken();
    ++p_;
  }

  void Match(const char* expected) {
    for (const char* e = expected; *e; ++e) {
      if (p_ == end_ || *p_++ != *e) throw ScanException(std::string("Expected string: ") + expected, At(p_));
    }
  }

  const char* NumberEnd() const {
    const char* q = p_;
    while (q < end_ && IsNumberChar(static_cast<unsigned char>(*q))) ++q;
    return q;
  }

  // Four hex digits after "\\u"; p_ moves past them.
  uint32_t ScanHex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_)))
        throw ScanException("Invalid \\u escape in string", At(p_));
      value = value * 16 + Corvanta::Hash::HexValue(*p_);
    }
    return value;
  }

  // p_ is just past "\\u". A code point above U+FFFF comes as a surrogate
  // pair; a lone half names no character and is refused.
  void AppendCodePoint(std::string& out) {
    uint32_t code = ScanHex4();
    if (code >= 0xDC00 && code <= 0xDFFF) throw ScanException("Unpaired surrogate in string", At(p_));
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw ScanException("Unpaired surrogate in string", At(p_));
      p_ += 2;
      const uint32_t low = ScanHex4();
      if (low < 0xDC00 || low > 0xDFFF) throw ScanException("Unpaired surrogate in string", At(p_));
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    char bytes[7];
    out.append(bytes, Corvanta::String::EncodeUtf8(bytes, code));
  }

  // p_ is at the opening quote.
  void ScanString(std::string& out) {
    ++p_;
    for (;;) {
      // Copy the run of plain bytes at once; only quotes and backslashes stop it.
      const char* q = p_;
      while (q < end_ && *q != '"' && *q != '\\') ++q;
      out.append(p_, q);
      p_ = q;
      if (p_ == end_) throw ScanException("Expected string: \"", At(p_));
      if (*p_++ == '"') return;
      if (p_ == end_) throw ScanException("Expected string: \"", At(p_));
      const char escape = *p_++;
      char c;
      switch (escape) {
        case '"':
          c = '"';
          break;
        case '/':
          c = '/';
          break;
        case '\\':
          c = '\\';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u':
          AppendCodePoint(out);
          continue;
        default:
          throw ScanException(std::string("Unrecognized escape sequence found in string: \\") + escape, At(p_));
      }
      out.push_back(c);
    }
  }

  void ParseArray(Array& array) {
    const char* open = p_;
    Expect(Kind::kArrayBegin);
    Nest nest(*this, open);
    const Kind kind = PeekKind();
    if (kind != Kind::kEnd && kind != Kind::kArrayEnd) {
      for (;;) {
        ParseElement(array.Append(UnknownElement()));
        if (PeekKind() != Kind::kElementSeparator) break;
        ++p_;
      }
    }
    Expect(Kind::kArrayEnd);
  }

  void ParseElement(UnknownElement& element) {
    switch (PeekKind()) {
      case Kind::kEnd:
        throw ParseException("Unexpected end of token stream", Location(), Location());
      case Kind::kObjectBegin:
        ParseObject(element.MakeObject(), nullptr);
        break;
      case Kind::kArrayBegin:
        ParseArray(element.MakeArray());
        break;
      case Kind::kString:
        ScanString(element.MakeString().Value());
        break;
      case Kind::kNumber:
        ParseNumber(element);
        break;
      case Kind::kBoolean: {
        const bool value = *p_ == 't';
        Match(value ? "true" : "false");
        element.MakeBoolean().Value() = value;
        break;
      }
      case Kind::kNull:
        Match("null");
        element.MakeNull();
        break;
      default:
        UnexpectedToken();
    }
  }

  void ParseNumber(UnknownElement& element) {
    const char* begin = p_;
    const char* end = NumberEnd();
    p_ = end;
    double value = 0;
    // from_chars is independent of the process locale; its only gap is the
    // overflow and underflow result, which strtod in the "C" locale supplies.
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc::result_out_of_range) value = strtod_l(std::string(begin, end).c_str(), nullptr, CLocale());
    if (error == std::errc::invalid_argument || stop != end)
      throw ParseException("Unexpected character in NUMBER token: " + std::string(begin, end), At(begin), At(end));
    element.MakeNumber().Value() = value;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // The start of the last token looked at; everything before it scanned sound.
  const char* scanned_ = nullptr;
  int depth_ = 0;
};

}  // namespace

void Reader::Read(const std::string& text, Object& object) {
  // The members gather apart first: a scan error must leave `object` untouched,
  // while a parse error keeps the members read before it.
  Object read;
  Parser parser(text);
  try {
    parser.ParseObject(read, &object);
    parser.ExpectEnd();
  } catch (const ParseException&) {
    parser.ScanRest();
    object.Append(std::move(read));
    throw;
  }
  object.Append(std::move(read));
}

}  // namespace json
