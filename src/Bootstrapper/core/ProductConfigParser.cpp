/*
 * Keeps the last product configuration that parsed and looks up the tags and the update method in
 * it on each call. Before the first Parse both answers are empty.
 */
#include "src/Bootstrapper/core/ProductConfigParser.h"

#include "src/json/Exception.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"

namespace Bootstrapper {

void JsonProductConfigParser::Parse(const std::string& text) {
  // Empty text leaves the earlier document in force, whereas broken text clears it.
  if (text.empty()) return;
  json::Object document;
  try {
    json::Reader::Read(text, document);
  } catch (const json::Exception&) {
    // A broken document must not let an earlier one's tags through.
    document_ = json::Object();
    return;
  }
  // Replaced only after the whole text has parsed.
  document_ = std::move(document);
}

std::vector<std::string> JsonProductConfigParser::GetTags() {
  std::vector<std::string> tags;
  const json::Object* platform = json::GetObject(document_, "platform");
  // A missing level passes on as null, so the list simply stays empty.
  const json::Object* mac = platform ? json::GetObject(*platform, "mac") : nullptr;
  const json::Object* config = mac ? json::GetObject(*mac, "config") : nullptr;
  if (config) json::GetStringArray(*config, "tags", tags);
  return tags;
}

std::string JsonProductConfigParser::GetUpdateMethod() {
  std::string method;
  const json::Object* all = json::GetObject(document_, "all");
  const json::Object* config = all ? json::GetObject(*all, "config") : nullptr;
  if (config) json::GetString(*config, "update_method", method);
  return method;
}

}  // namespace Bootstrapper
