#pragma once

#include <cstdint>

#include "qhl_dl2/downloader/DownloadSink.h"

namespace bench {

// Takes every block of a download and keeps only how many bytes came, so the
// sink costs the download nothing.
struct CountingSink : qhl::DownloadSink {
  uint64_t bytes = 0;
  void Init(uint64_t, const qhl::DownloadRequest&) override {}
  bool Begin(uint64_t, const qhl::DownloadResource&) override { return true; }
  bool Content(uint64_t, const qhl::DownloadContent& c) override {
    bytes += c.length;
    return true;
  }
  void End(uint64_t, qhl::DownloadError) override {}
};

}  // namespace bench
