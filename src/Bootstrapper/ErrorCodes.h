#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/Bootstrapper/BootstrapperException.h"

namespace Bootstrapper {

// "CRV" + platform tag + table tag + eight upper-case hex digits: 17 characters
// and a NUL. False (nothing written) for a buffer under 18 bytes.
bool FormatErrorCode(const char* platformTag, const char* tableTag, int32_t code, char* buffer, size_t size);
std::string GetBootstrapperErrorCode(int32_t code);
std::string GetAgentErrorCode(int32_t agentCode);

// The localized text of the code with its placeholders filled. Empty while the
// tables are not initialised. An Agent code without a text gives the text of
// kErrorAgentWithoutText with "error_code" set to the code.
std::string GetBootstrapperErrorMessage(int32_t code, const ErrorParameters& parameters);
std::string GetAgentErrorMessage(int32_t agentCode, const ErrorParameters& parameters);

// Replaces "{name}", "{name:bytes}" and "{name:bps}" by value; inserted values
// are never searched again.
void SubstituteParameters(std::string& text, const std::string& name, const std::string& value);

// <redirect service>/App/<locale>/setup/error/<code text>
std::string BuildErrorHelpUrl(const std::string& locale, const std::string& codeText);

// The redirect service's base address (scheme and host), a setting of the
// system; SetRedirectServiceAddress replaces the built-in default.
const std::string& GetRedirectServiceAddress();
void SetRedirectServiceAddress(const std::string& address);

}  // namespace Bootstrapper
