/*
 * Builds the code texts, localized messages and help addresses shown for setup and Agent errors. A
 * message starts as a text looked up through ErrorTables under the tag "BTS" or "AGT", and then
 * each parameter is filled into a copy of it. The code texts need no table, so they work before
 * ErrorTables::Initialize, while messages come back empty until it has run. The redirect address
 * is one process-wide string that the help addresses are built on.
 */
#include "src/Bootstrapper/ErrorCodes.h"

#include <cstdio>

#include "src/Bootstrapper/ErrorTables.h"

namespace Bootstrapper {
namespace {

const char kPlatformTag[] = "QHT";
const char kSetupTableTag[] = "BTS";
const char kAgentTableTag[] = "AGT";
constexpr size_t kCodeTextSize = 18;
const char kDefaultRedirectService[] = "https://redirect.corvanta.com";

// The string is created on first use, and the reference is writable: SetRedirectServiceAddress
// assigns through it, so later help addresses use the new base.
std::string& RedirectService() {
  static std::string address = kDefaultRedirectService;
  return address;
}

std::string CodeText(const char* table, int32_t code) {
  char buffer[kCodeTextSize];
  return FormatErrorCode(kPlatformTag, table, code, buffer, sizeof buffer) ? buffer : "";
}

std::string Substituted(const char* text, const ErrorParameters& parameters) {
  std::string message = text;
  for (const auto& [name, value] : parameters) SubstituteParameters(message, name, value);
  return message;
}

}  // namespace

bool FormatErrorCode(const char* platformTag, const char* tableTag, int32_t code, char* buffer, size_t size) {
  if (!buffer || size < kCodeTextSize) return false;
  // The widths add up to 3 + 3 + 3 + 8 = 17 characters for three-letter tags, plus the NUL. The
  // cast prints negative codes as two's complement, so -1 becomes FFFFFFFF.
  std::snprintf(buffer, size, "CRV%3s%3s%08X", platformTag, tableTag, static_cast<uint32_t>(code));
  return true;
}

std::string GetBootstrapperErrorCode(int32_t code) { return CodeText(kSetupTableTag, code); }
std::string GetAgentErrorCode(int32_t agentCode) { return CodeText(kAgentTableTag, agentCode); }

std::string GetBootstrapperErrorMessage(int32_t code, const ErrorParameters& parameters) {
  const ErrorTable* table = ErrorTables::Find(kSetupTableTag);
  if (!table) return std::string();
  const char* text = table->GetMessage(code);
  return text ? Substituted(text, parameters) : std::string();
}

std::string GetAgentErrorMessage(int32_t agentCode, const ErrorParameters& parameters) {
  const ErrorTable* table = ErrorTables::Find(kAgentTableTag);
  if (!table) return std::string();
  if (const char* text = table->GetMessage(agentCode)) return Substituted(text, parameters);
  // The caller's parameters are dropped here; the generic text gets only the code in decimal.
  return GetBootstrapperErrorMessage(kErrorAgentWithoutText, {{"error_code", std::to_string(agentCode)}});
}

void SubstituteParameters(std::string& text, const std::string& name, const std::string& value) {
  // The closing brace is left off so that one search finds the plain and the suffixed forms. For
  // "file" it also stops at "{filename}", where the next character 'n' leaves length at 0 and the
  // search moves on.
  const std::string needle = "{" + name;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    const size_t after = at + needle.size();
    if (after >= text.size()) return;
    size_t length = 0;
    if (text[after] == '}') {
      length = needle.size() + 1;
    } else if (text[after] == ':') {
      if (text.find(":bytes}", after) != std::string::npos)
        length = needle.size() + 7;
      else if (text.find(":bps}", after) != std::string::npos)
        length = needle.size() + 5;
    }
    if (length == 0) {
      at = after;
      continue;
    }
    text.replace(at, length, value);
    // Continuing behind the value keeps a value such as "{filename}" from being found again, which
    // would loop forever.
    at += value.size();
  }
}

std::string BuildErrorHelpUrl(const std::string& locale, const std::string& codeText) {
  return RedirectService() + "/App/" + locale + "/setup/error/" + codeText;
}

const std::string& GetRedirectServiceAddress() { return RedirectService(); }
void SetRedirectServiceAddress(const std::string& address) { RedirectService() = address; }

}  // namespace Bootstrapper
