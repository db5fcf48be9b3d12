#pragma once

#include "kavo/client_handler/ClientHandler.h"

namespace kavo::test {

// Holds the reference ClientHandler::Initialize hands out and lets it go
// when the holder does, so a failed assertion cannot leak the handler.
struct HandlerRef {
  ClientHandler* h = nullptr;
  ~HandlerRef() { Reset(); }
  void Reset() {
    if (h) h->Release();
    h = nullptr;
  }
};

}  // namespace kavo::test
