// The manifest reader over arbitrary text; includes are refused so that the
// reader never leaves the buffer, and every query runs over what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file/ErrorState.h"
#include "base/streaming/manifest/ManifestInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Corvanta::Streaming::ManifestInfo manifest;
  manifest.SetMaxIncludeDepth(0);
  manifest.CancelDownloads();
  manifest.baseFolder = "/fuzz";
  std::string text(reinterpret_cast<const char*>(data), size);
  manifest.ReadDirectFileFromBuffer(text.data(), static_cast<int64_t>(text.size()));
  manifest.Resolve();
  manifest.ListFiles();
  manifest.ListDirectory("/fuzz/data");
  manifest.ListSubdirectories("/fuzz");
  manifest.ChooseServer({});
  manifest.GetServerState();
  manifest.GetManifestHash();
  for (auto& [key, file] : manifest.files) manifest.GetFileUrl(key);
  Corvanta::GetErrorState().SetChain(nullptr);
  return 0;
}
