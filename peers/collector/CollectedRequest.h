#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peers {

// One request as the collector received it, with its body decoded where the
// collector knows the body's kind.
struct CollectedRequest {
  std::string requestLine;
  std::string method;
  std::string target;  // path and query as the request line gave them
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The decoded kind: a message's full type name, "form" for a query-string
  // body, "" when nothing was decoded, "unparsed" when decoding failed.
  std::string decodedType;
  // Decoded fields in wire order: a message's present fields by name
  // (sub-message fields as "outer.inner"), or a form's "key" = raw value.
  std::vector<std::pair<std::string, std::string>> fields;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(const std::string& name) const;
  std::optional<std::string> Field(const std::string& name) const;
  std::vector<std::string> FieldNames() const;
};

// A record file holds one request, one item per line, every text escaped so
// that tabs, line ends and arbitrary bytes survive. Writing goes through a
// temporary file and a rename, so a reader never sees half a record.
bool WriteCollectedRequest(const std::string& path, const CollectedRequest& request);
std::optional<CollectedRequest> ReadCollectedRequest(const std::string& path);

}  // namespace peers
