#include "src/json/Writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/hash/Hex.h"

namespace json {
namespace {

// Numbers are written with six decimals; 31 characters is the longest text kept.
constexpr size_t kNumberBufferSize = 32;

void AppendNumber(std::string& out, double value) {
  char buffer[kNumberBufferSize + 8];
  if (!std::isfinite(value)) {
    // The six-decimal forms of these ("inf", "nan") are not JSON; null reads back.
    out += "null";
    return;
  }
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  if (error != std::errc() || static_cast<size_t>(end - buffer) >= kNumberBufferSize) {
    // About 1e24 and beyond: the exponent form is still a number the reader accepts.
    end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  }
  out.append(buffer, end);
}

}  // namespace

void Writer::Tabs() { output_->append(static_cast<size_t>(depth_), '\t'); }

void Writer::Visit(const Object& object) {
  if (object.Empty()) {
    *output_ += "{}";
    return;
  }
  *output_ += "{\n";
  ++depth_;
  size_t left = object.Size();
  for (const Object::Member& member : object) {
    Tabs();
    EscapeString(*this, member.name);
    *output_ += " : ";
    member.element.Accept(*this);
    if (--left) *output_ += ',';
    *output_ += '\n';
  }
  --depth_;
  Tabs();
  *output_ += '}';
}

void Writer::Visit(const Array& array) {
  if (array.Empty()) {
    *output_ += "[]";
    return;
  }
  *output_ += "[\n";
  ++depth_;
  size_t left = array.Size();
  for (const UnknownElement& element : array) {
    Tabs();
    element.Accept(*this);
    if (--left) *output_ += ',';
    *output_ += '\n';
  }
  --depth_;
  Tabs();
  *output_ += ']';
}

void Writer::Visit(const Number& number) { AppendNumber(*output_, number.Value()); }

void Writer::Visit(const String& string) { EscapeString(*this, string.Value()); }

void Writer::Visit(const Boolean& boolean) { *output_ += boolean.Value() ? "true" : "false"; }

void Writer::Visit(const Null&) { *output_ += "null"; }

void EscapeString(Writer& writer, const std::string& text) {
  std::string& out = writer.Output();
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = nullptr;
    switch (text[i]) {
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      default:
        // Strict readers refuse any raw control byte in a string.
        if (static_cast<unsigned char>(text[i]) >= 0x20) continue;
        break;
    }
    out.append(text, run, i - run);
    if (escape) {
      out += escape;
    } else {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\u00";
      out += Corvanta::Hash::HexDigitLower(c >> 4);
      out += Corvanta::Hash::HexDigitLower(c);
    }
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

}  // namespace json
