/*
 * Writes errors as one line of text for logs or messages. ToString goes through the stream
 * operator for errors, which in turn uses the one for parameters, so both ways give the same text.
 */
#include "src/Bootstrapper/BootstrapperException.h"

#include <sstream>

#include "src/Bootstrapper/ErrorCodes.h"

namespace Bootstrapper {

std::ostream& operator<<(std::ostream& out, const ErrorParameters& parameters) {
  // No parameters give "{}".
  out << '{';
  bool first = true;
  for (const auto& [name, value] : parameters) {
    if (!first) out << ',';
    first = false;
    out << name << '=' << value;
  }
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const BootstrapperException& error) {
  // Both conditions count: kErrorAgent with agentCode 0 is written in the general form with its
  // own code.
  if (error.code == kErrorAgent && error.agentCode != 0)
    return out << "AgentException(code=" << GetAgentErrorCode(error.agentCode) << ", details=" << error.parameters
               << ')';
  return out << "BootstrapperException(code=" << GetBootstrapperErrorCode(error.code)
             << ", details=" << error.parameters << ')';
}

std::string ToString(const BootstrapperException& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

}  // namespace Bootstrapper
