#include "src/json/Reader.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <vector>

namespace json {
namespace {

using Location = Reader::Location;
using ScanException = Reader::ScanException;
using ParseException = Reader::ParseException;

enum class TokenKind {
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
};

struct Token {
  TokenKind kind;
  std::string text;
  Location begin;
  Location end;
};

using Tokens = std::vector<Token>;

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsNumberChar(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
}

class Scanner {
 public:
  explicit Scanner(const std::string& text) : text_(text) {}

  void Scan(Tokens& tokens) {
    for (;;) {
      while (!AtEnd() && IsSpace(Peek())) Consume();
      if (AtEnd()) return;

      Token token;
      token.begin = location_;
      const char c = static_cast<char>(Peek());
      switch (c) {
        case '{': token.kind = TokenKind::kObjectBegin; Match("{"); break;
        case '}': token.kind = TokenKind::kObjectEnd; Match("}"); break;
        case '[': token.kind = TokenKind::kArrayBegin; Match("["); break;
        case ']': token.kind = TokenKind::kArrayEnd; Match("]"); break;
        case ',': token.kind = TokenKind::kElementSeparator; Match(","); break;
        case ':': token.kind = TokenKind::kMemberSeparator; Match(":"); break;
        case '"': token.kind = TokenKind::kString; ScanString(token.text); break;
        case 't': token.kind = TokenKind::kBoolean; Match("true"); token.text = "true"; break;
        case 'f': token.kind = TokenKind::kBoolean; Match("false"); token.text = "false"; break;
        case 'n': token.kind = TokenKind::kNull; Match("null"); token.text = "null"; break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            token.kind = TokenKind::kNumber;
            ScanNumber(token.text);
          } else {
            throw ScanException(std::string("Unexpected character in stream: ") + c, location_);
          }
      }
      if (token.kind <= TokenKind::kMemberSeparator) token.text.assign(1, c);
      token.end = location_;
      tokens.push_back(std::move(token));
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }

  char Consume() {
    const char c = text_[pos_++];
    ++location_.offset;
    if (c == '\n') {
      ++location_.line;
      location_.column = 0;
    } else {
      ++location_.column;
    }
    return c;
  }

  void Match(const char* expected) {
    for (const char* p = expected; *p; ++p) {
      if (AtEnd() || Consume() != *p)
        throw ScanException(std::string("Expected string: ") + expected, location_);
    }
  }

  void ScanString(std::string& out) {
    Match("\"");
    while (!AtEnd()) {
      // Copy the run of plain bytes at once; only quotes and backslashes stop it.
      size_t run = pos_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\') ++run;
      if (run > pos_) {
        Advance(run);
        out.append(text_, start_, run - start_);
        continue;
      }
      if (Peek() == '"') break;
      char c = Consume();
      if (!AtEnd()) {
        const char escape = Consume();
        switch (escape) {
          case '"': c = '"'; break;
          case '/': c = '/'; break;
          case '\\': c = '\\'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default:
            throw ScanException(
                std::string("Unrecognized escape sequence found in string: \\") + escape,
                location_);
        }
      }
      out.push_back(c);
    }
    Match("\"");
  }

  // Consumes the bytes up to `to`, keeping the location right; start_ is where
  // they began.
  void Advance(size_t to) {
    start_ = pos_;
    for (size_t i = pos_; i < to; ++i) {
      if (text_[i] == '\n') {
        ++location_.line;
        location_.column = 0;
      } else {
        ++location_.column;
      }
    }
    location_.offset += static_cast<int32_t>(to - pos_);
    pos_ = to;
  }

  void ScanNumber(std::string& out) {
    const size_t start = pos_;
    while (!AtEnd() && IsNumberChar(Peek())) Consume();
    out.assign(text_, start, pos_ - start);
  }

  const std::string& text_;
  size_t pos_ = 0;
  size_t start_ = 0;
  Location location_;
};

class Parser {
 public:
  explicit Parser(Tokens& tokens) : tokens_(tokens) {}

  void ParseObject(Object& object) {
    const Token& open = Peek();
    Expect(TokenKind::kObjectBegin);
    Nest nest(*this, open);
    if (!AtEnd() && Peek().kind != TokenKind::kObjectEnd) {
      for (;;) {
        Object::Member member;
        Expect(TokenKind::kString);
        Token& nameToken = tokens_[next_ - 1];
        member.name = std::move(nameToken.text);
        Expect(TokenKind::kMemberSeparator);
        ParseElement(member.element);
        try {
          object.Insert(std::move(member), object.end());
        } catch (const Exception&) {
          throw ParseException("Duplicate object member token: " + member.name,
                               nameToken.begin, nameToken.end);
        }
        if (AtEnd() || Peek().kind != TokenKind::kElementSeparator) break;
        ++next_;
      }
    }
    Expect(TokenKind::kObjectEnd);
  }

  bool AtEnd() const { return next_ >= tokens_.size(); }
  const Token& Peek() const { return tokens_[next_]; }

 private:
  // Counts the open objects and arrays while they are parsed.
  class Nest {
   public:
    Nest(Parser& parser, const Token& token) : parser_(parser) {
      if (++parser_.depth_ > Reader::kMaxDepth)
        throw ParseException("Maximum nesting depth exceeded: " + std::to_string(Reader::kMaxDepth),
                             token.begin, token.end);
    }
    ~Nest() { --parser_.depth_; }

   private:
    Parser& parser_;
  };

  void ParseArray(Array& array) {
    const Token& open = Peek();
    Expect(TokenKind::kArrayBegin);
    Nest nest(*this, open);
    if (!AtEnd() && Peek().kind != TokenKind::kArrayEnd) {
      for (;;) {
        ParseElement(array.Append(UnknownElement()));
        if (AtEnd() || Peek().kind != TokenKind::kElementSeparator) break;
        ++next_;
      }
    }
    Expect(TokenKind::kArrayEnd);
  }

  void ParseElement(UnknownElement& element) {
    if (AtEnd()) throw ParseException("Unexpected end of token stream", Location(), Location());
    Token& token = tokens_[next_];
    switch (token.kind) {
      case TokenKind::kObjectBegin: ParseObject(element.MakeObject()); break;
      case TokenKind::kArrayBegin: ParseArray(element.MakeArray()); break;
      case TokenKind::kString:
        ++next_;
        element.MakeString().Value() = std::move(token.text);
        break;
      case TokenKind::kNumber: ParseNumber(element); break;
      case TokenKind::kBoolean:
        ++next_;
        element.MakeBoolean().Value() = token.text == "true";
        break;
      case TokenKind::kNull:
        ++next_;
        element.MakeNull();
        break;
      default:
        throw ParseException("Unexpected token: " + token.text, token.begin, token.end);
    }
  }

  void ParseNumber(UnknownElement& element) {
    const Token& token = Peek();
    Expect(TokenKind::kNumber);
    const char* begin = token.text.data();
    const char* end = begin + token.text.size();
    double value = 0;
    // from_chars is independent of the process locale; its only gap is the
    // overflow and underflow result, which strtod in the "C" locale supplies.
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc::result_out_of_range) value = strtod_l(begin, nullptr, CLocale());
    if (error == std::errc::invalid_argument || stop != end)
      throw ParseException("Unexpected character in NUMBER token: " + token.text, token.begin,
                           token.end);
    element.MakeNumber().Value() = value;
  }

  void Expect(TokenKind kind) {
    if (AtEnd()) throw ParseException("Unexpected End of token stream", Location(), Location());
    const Token& token = tokens_[next_];
    if (token.kind != kind)
      throw ParseException("Unexpected token: " + token.text, token.begin, token.end);
    ++next_;
  }

  Tokens& tokens_;
  size_t next_ = 0;
  int depth_ = 0;
};

}  // namespace

void Reader::Read(const std::string& text, Object& object) {
  Tokens tokens;
  tokens.reserve(text.size() / 8 + 16);
  Scanner(text).Scan(tokens);
  Parser parser(tokens);
  parser.ParseObject(object);
  if (!parser.AtEnd()) {
    const Token& token = parser.Peek();
    throw ParseException("Expected End of token stream; found " + token.text, token.begin,
                         token.end);
  }
}

}  // namespace json
