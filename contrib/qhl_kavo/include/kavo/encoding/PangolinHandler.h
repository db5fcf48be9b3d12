#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo/QueryHandler.h"
#include "kavo/encoding/PangolinKey.h"

namespace kavo {

// A read-only layer that decrypts, in the caller's buffer, what it reads from
// the layer below with the product's Pangolin key; the query key supplies
// the nonce.
class PangolinHandler : public IQueryHandler {
 public:
  struct Params {
    const uint8_t* key = nullptr;
    size_t keyLength = 0;
    IQueryHandler* inner = nullptr;
  };

  QueryResult Query(const QueryParams& params) override;

 private:
  friend IQueryHandler* CreatePangolinHandler(const PangolinHandler::Params&, Error*);
  PangolinHandler(const PangolinKey& key, IQueryHandler* inner);
  ~PangolinHandler() override;

  PangolinKey key_;
  IQueryHandler* inner_;
};

// A handler holding one reference, or null with E_INVALID_ARGUMENT for a key
// that is not 16 or 32 bytes or a missing inner handler.
IQueryHandler* CreatePangolinHandler(const PangolinHandler::Params& params, Error* error);

}  // namespace kavo
