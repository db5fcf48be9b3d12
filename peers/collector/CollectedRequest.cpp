/*
 * Stores one request as a text file of tab-separated lines and reads it back.
 * WriteCollectedRequest escapes the values, so a raw tab or line feed in the file is a separator
 * and not data; ReadCollectedRequest can therefore split first and unescape after. Reading is
 * strict: one bad escape, unknown kind or wrong number of values rejects the whole record. The
 * lookup methods work on the request in memory.
 */
#include "peers/collector/CollectedRequest.h"

#include <strings.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace peers {
namespace {

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte such as 0xFF prints as "\xFF" and is not sign-extended to a longer number.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Backslash, "x", two digits and the terminating null make five.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Accepts the two forms Escape writes and gives nothing for any other or cut-off escape. "\x41"
// becomes 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
    int high = HexDigit(text[i + 2]), low = HexDigit(text[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return out;
}

// Keeps empty parts: "body" followed by a tab gives "body" and "", so an empty value still counts
// as one value on reading.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

}  // namespace

std::optional<std::string> CollectedRequest::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::nullopt;
}

// Gives the first match and, unlike Header, compares case exactly.
std::optional<std::string> CollectedRequest::Field(const std::string& name) const {
  for (const auto& f : fields)
    if (f.first == name) return f.second;
  return std::nullopt;
}

std::vector<std::string> CollectedRequest::FieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.first);
  return names;
}

bool WriteCollectedRequest(const std::string& path, const CollectedRequest& request) {
  std::ostringstream out;
  out << "line\t" << Escape(request.requestLine) << "\n";
  out << "method\t" << Escape(request.method) << "\n";
  out << "target\t" << Escape(request.target) << "\n";
  for (const auto& h : request.headers) out << "header\t" << Escape(h.first) << "\t" << Escape(h.second) << "\n";
  out << "body\t" << Escape(request.body) << "\n";
  out << "decoded\t" << Escape(request.decodedType) << "\n";
  for (const auto& f : request.fields) out << "field\t" << Escape(f.first) << "\t" << Escape(f.second) << "\n";
  const std::string temporary = path + ".part";
  {
    // The inner block closes the file before the rename, and the flush brings out write errors
    // while they can still be returned.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << out.str();
    if (!file.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<CollectedRequest> ReadCollectedRequest(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  CollectedRequest request;
  std::string line;
  while (std::getline(file, line)) {
    std::vector<std::string> parts = SplitTabs(line);
    std::vector<std::string> values;
    // Part 0 is the kind, which is compared as written; only the values were escaped.
    for (size_t i = 1; i < parts.size(); ++i) {
      auto value = Unescape(parts[i]);
      if (!value) return std::nullopt;
      values.push_back(*value);
    }
    const std::string& kind = parts[0];
    // A single item that repeats overwrites the earlier one, while headers and fields are added in
    // file order, duplicates included.
    if (kind == "line" && values.size() == 1)
      request.requestLine = values[0];
    else if (kind == "method" && values.size() == 1)
      request.method = values[0];
    else if (kind == "target" && values.size() == 1)
      request.target = values[0];
    else if (kind == "body" && values.size() == 1)
      request.body = values[0];
    else if (kind == "decoded" && values.size() == 1)
      request.decodedType = values[0];
    else if (kind == "header" && values.size() == 2)
      request.headers.emplace_back(values[0], values[1]);
    else if (kind == "field" && values.size() == 2)
      request.fields.emplace_back(values[0], values[1]);
    else
      return std::nullopt;
  }
  return request;
}

}  // namespace peers
