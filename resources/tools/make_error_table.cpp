// Writes one stored error table from resources/errors/<TAG>/<locale>.json, both
// as the binary table and as a C++ source that carries its bytes.
//   make_error_table <TAG> <source folder> <output .bin> <output .cpp> <symbol>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "resources/tools/ResourceSource.h"

using namespace resource_tools;

namespace {

// This order is also the order of the directory entries in the table. Each name must have four
// characters, the width of the name field there.
const char* const kLocales[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

// Has an effect for the tag "AGT" alone.
const std::set<uint32_t> kLoosePlaceholders = {705, 807, 2102, 2426};

// The names of the "{name}" placeholders of a text.
std::set<std::string> Placeholders(const std::string& text) {
  std::set<std::string> names;
  // The search goes on just after the opening brace, not after the closing one: in "{a{b}" the
  // name "a{b" is rejected, and the next round still finds "b".
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string name = text.substr(open + 1, close - open - 1);
    // Only lower-case letters, "_" and ":" make a name, so "{0}" and "{}" are plain text here.
    if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_:") == std::string::npos)
      names.insert(name);
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Fail("usage: make_error_table <TAG> <folder> <out.bin> <out.cpp> <symbol>");
  const std::string tag = argv[1];
  const std::string folder = argv[2];
  // The tag fills the first three header bytes; the fourth stays zero.
  if (tag.size() != 3) Fail("tag must have three letters");

  // The inner map sorts by numeric code, whatever the order in the JSON file. The table relies on
  // this: position i means the same code in each locale.
  std::map<std::string, std::map<uint32_t, std::string>> texts;
  for (const char* locale : kLocales) {
    for (const auto& member : ReadJsonFile(folder + "/" + locale + ".json")) {
      const uint32_t code = static_cast<uint32_t>(std::stoul(member.name));
      texts[locale][code] = member.element.AsString().Value();
    }
  }
  const std::map<uint32_t, std::string>& english = texts["enUS"];
  for (const char* locale : kLocales) {
    // Equal counts, together with the lookup of each enUS code below, prove that both sets of
    // codes are the same. The lookup alone would let extra codes pass.
    if (texts[locale].size() != english.size()) Fail(tag + " " + locale + " has other codes than enUS");
    for (const auto& [code, text] : english) {
      auto it = texts[locale].find(code);
      if (it == texts[locale].end()) Fail(tag + " " + locale + " lacks " + std::to_string(code));
      // A few Agent translations use a placeholder once more or once less; none
      // may use one the enUS text does not have.
      const bool loose = tag == "AGT" && kLoosePlaceholders.count(code);
      const std::set<std::string> mine = Placeholders(it->second), theirs = Placeholders(text);
      // std::includes needs sorted ranges, which the sets give. A loose text may leave out enUS
      // names but add none; the others must use exactly the same names.
      const bool fits = loose ? std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end()) : mine == theirs;
      if (!fits) Fail(tag + " " + locale + " " + std::to_string(code) + ": placeholders differ from enUS");
    }
  }

  const size_t count = english.size();
  const size_t localeCount = std::size(kLocales);
  // The header takes 12 bytes: tag, number of locales, number of codes. The code list follows.
  // With 100 codes the directory starts at 412, and the first block at 412 + 8 * 16 = 540.
  const size_t directory = 12 + 4 * count;
  std::string out(directory + 8 * localeCount, '\0');
  out.replace(0, 3, tag);
  PutU32(out, 4, static_cast<uint32_t>(localeCount));
  PutU32(out, 8, static_cast<uint32_t>(count));
  size_t index = 0;
  for (const auto& [code, text] : english) PutU32(out, 12 + 4 * index++, code);
  for (size_t l = 0; l < localeCount; ++l) {
    const size_t block = out.size();
    // A directory entry is the locale name and then the block's offset from the start of the
    // table.
    out.replace(directory + 8 * l, 4, kLocales[l]);
    PutU32(out, directory + 8 * l + 4, static_cast<uint32_t>(block));
    // Room for the text offsets is reserved first, because each is known only when its text is
    // appended.
    out.append(4 * count, '\0');
    index = 0;
    for (const auto& [code, text] : texts[kLocales[l]]) {
      // Counted from the start of the block, so with 100 codes the first text is at 400.
      PutU32(out, block + 4 * index++, static_cast<uint32_t>(out.size() - block));
      out += text;
      // The table stores no lengths; this zero byte marks where a text ends.
      out += '\0';
    }
  }
  WriteFile(argv[3], out);

  std::string cpp = "// Generated from resources/errors/" + tag + " by make_error_table.\n";
  cpp += "#include <cstddef>\n\nnamespace Bootstrapper::stored_tables {\n\n";
  // A const at namespace scope is private to its source file in C++. The extern declarations
  // before the definitions make both symbols visible to the linker.
  cpp += "extern const unsigned char " + std::string(argv[5]) + "[];\n";
  cpp += "extern const size_t " + std::string(argv[5]) + "Size;\n";
  cpp += "alignas(4) const unsigned char " + std::string(argv[5]) + "[] = {";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 16 == 0) cpp += "\n ";
    char byte[8];
    // The cast keeps bytes from 0x80 up positive: 0xE9 prints as 233. The longest result, " 255,",
    // fits the buffer with its end mark.
    std::snprintf(byte, sizeof byte, " %u,", static_cast<unsigned char>(out[i]));
    cpp += byte;
  }
  cpp += "\n};\nconst size_t " + std::string(argv[5]) + "Size = " + std::to_string(out.size()) +
         ";\n\n}  // namespace Bootstrapper::stored_tables\n";
  WriteFile(argv[4], cpp);
  return 0;
}
