/*
 * Maps a status code to a constant string through a table built on first use. Each code first gets
 * a generated "HTTP_<code>" text, and known codes then have their pointer replaced by a fuller
 * name, so a lookup is one bounds check and one index.
 */
#include "qhl_dl2/http/HTTPStatus.h"

#include <array>
#include <cstdio>

namespace qhl {

namespace {

constexpr uint32_t kStatusCount = 600;

// names points into numbered for codes without a fuller name, so a copied table would still refer
// to the original's texts. The longest text, such as "HTTP_599", needs 9 of the 12 bytes.
struct StatusTable {
  std::array<char[12], kStatusCount> numbered{};
  std::array<const char*, kStatusCount> names{};

  StatusTable() {
    for (uint32_t code = 0; code < kStatusCount; ++code) {
      std::snprintf(numbered[code], sizeof numbered[code], "HTTP_%u", code);
      names[code] = numbered[code];
    }
    names[0] = "HTTP_NONE";
    static constexpr struct {
      uint32_t code;
      const char* name;
    } kNamed[] = {
        {100, "HTTP_100_Continue"},
        {200, "HTTP_200_OK"},
        {204, "HTTP_204_No_Content"},
        {206, "HTTP_206_Partial_Content"},
        {300, "HTTP_300_Multiple_Choices"},
        {301, "HTTP_301_Moved_Permanently"},
        {302, "HTTP_302_Found"},
        {303, "HTTP_303_See_Other"},
        {304, "HTTP_304_Not_Modified"},
        {305, "HTTP_305_Use_Proxy"},
        {307, "HTTP_307_Temporary_Redirect"},
        {400, "HTTP_400_Bad_Request"},
        {401, "HTTP_401_Unauthorized"},
        {403, "HTTP_403_Forbidden"},
        {404, "HTTP_404_Not_Found"},
        {416, "HTTP_416_Request_Range_Not_Satisfiable"},
        {500, "HTTP_500_Internal_Server_Error"},
        {502, "HTTP_502_Bad_Gateway"},
        {503, "HTTP_503_Service_Unavailable"},
        {504, "HTTP_504_Gateway_Timeout"},
        {505, "HTTP_505_HTTP_Version_Not_Supported"},
    };
    for (const auto& n : kNamed) names[n.code] = n.name;
  }
};

}  // namespace

const char* HTTPStatusToString(uint32_t status) {
  // Static storage keeps the returned pointers valid after the call, and the language makes the
  // first construction happen once even with several threads.
  static const StatusTable table;
  return status < kStatusCount ? table.names[status] : nullptr;
}

}  // namespace qhl
