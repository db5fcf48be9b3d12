// Arbitrary analytic lines through the parser, with the unrecognized
// fallback on and with extra fields, so every message parser and every
// number conversion sees hostile values.

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include "contrib/kavo-telemetry/source/TelemetryLogParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kavo::TelemetryLogParser parser(
      [](const google::protobuf::MessageLite& message) {
        // Serializing walks every field the line set; a message without
        // its product would mean the extra fields were not applied.
        if (message.SerializeAsString().empty()) __builtin_trap();
      },
      "product=fuzz|status=1", true, true);
  const std::string text(reinterpret_cast<const char*>(data), size);
  parser.HandleEntry(text);
  // The same bytes behind a prefix that selects each parser in turn.
  static const char* const prefixes[] = {
      "level=info|subsystem=VaultDefrag|summary=defrag|",
      "level=info|subsystem=qhl_downloader|summary=performance|",
      "level=WARNING|subsystem=qhl_downloader|pattern=transparentProxy|",
      "level=ERROR|subsystem=qhl_downloader|error=truncated|",
      "level=info|subsystem=GarbageCollection|action=garbage_collection|",
      "level=info|subsystem=VAULTRepair|summary=repair|",
      "level=ERROR|subsystem=ContainerRepair|",
  };
  parser.HandleEntry(prefixes[size % (sizeof prefixes / sizeof prefixes[0])] + text);
  return 0;
}
