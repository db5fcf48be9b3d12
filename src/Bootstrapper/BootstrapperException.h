#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>

#include "src/Bootstrapper/SetupErrors.h"

namespace Bootstrapper {

// Named values for the "{name}" placeholders of an error text.
using ErrorParameters = std::map<std::string, std::string>;

// A failure shown to the user: a code of the "BTS" table (kErrorAgent when it
// wraps an Agent error of the "AGT" table) with the values for its text.
class BootstrapperException : public std::exception {
 public:
  BootstrapperException(int32_t code, ErrorParameters parameters, bool alert = false)
      : code(code), parameters(std::move(parameters)), alert(alert) {}
  ~BootstrapperException() override = default;

  int32_t code;
  int32_t agentCode = 0;
  ErrorParameters parameters;
  // The error screen is followed by a modal alert and the window closes.
  bool alert;
};

class AgentException : public BootstrapperException {
 public:
  AgentException(int32_t agentCode, ErrorParameters parameters)
      : BootstrapperException(kErrorAgent, std::move(parameters)) {
    this->agentCode = agentCode;
  }
};

// A failure of the platform beneath the program; always ends with the alert.
class NativeException : public BootstrapperException {
 public:
  explicit NativeException(ErrorParameters parameters = {})
      : BootstrapperException(kErrorNative, std::move(parameters), true) {}
};

// "{name=value,...}", names ascending.
std::ostream& operator<<(std::ostream& out, const ErrorParameters& parameters);
// "AgentException(code=CRVQHTAGT..., details={...})" or
// "BootstrapperException(code=CRVQHTBTS..., details={...})".
std::ostream& operator<<(std::ostream& out, const BootstrapperException& error);
std::string ToString(const BootstrapperException& error);

}  // namespace Bootstrapper
