#pragma once

#include <functional>
#include <string>

namespace peers {

// Runs `body` in a child process inside a private network of its own (see
// EnterPrivateNetwork) where every name outside its hosts file is asked of a
// name server on 127.0.0.1 that takes each question and never answers, as
// behind a network that drops every lookup. Returns what `body` returned, or
// "" with `error` set when the child could not be set up or did not end within
// `limitSeconds` (it is killed then). Needs root; the caller may have threads.
std::string RunWhereNoNameIsAnswered(const std::function<std::string()>& body, double limitSeconds, std::string* error);

}  // namespace peers
