#pragma once

#include <map>
#include <string>

namespace Agent {

// Codes of the client's own, beside the Agent's "error" values.
enum : int {
    kErrorAgentMissing = 1,       // the Agent application is not there
    kErrorAgentNotStarted = 2,    // it is there but did not start
    kErrorRequestRefused = 2300,  // HTTP 400 or 405 without retry
    kErrorAgentNotAnswering = 2301,  // the exchange kept failing until the retries ran out
};

// What went wrong, as a listener hears of it.
struct AgentErrorData {
    std::string target;  // a uid, "agent", or "__system__"
    int code = 0;
    std::map<std::string, std::string> details;
    std::string message;
    bool installed = true;
};

}  // namespace Agent
