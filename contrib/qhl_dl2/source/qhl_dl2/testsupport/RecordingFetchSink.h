#pragma once
// A fetch sink for tests that records what the fetcher reports and can refuse
// the response or its data. Tests keep it alive past the fetch: request
// records may outlive the end of a fetch, and each holds its sink.

#include <cstdint>
#include <string>

#include "qhl_dl2/fetcher/Fetcher.h"

namespace qhl::testing {

struct RecordingFetchSink : FetchSink {
  int issues = 0;
  int begins = 0;
  bool began = false;
  FetchResource response;
  std::string bytes;
  uint64_t nextOffset = 0;
  bool contiguous = true;
  int contents = 0;
  int ends = 0;
  FetchError error = FETCH_ERR_FAILURE;
  bool refuseBegin = false;
  bool refuseContent = false;

  void Issue(uint64_t, const FetchResource&) override { ++issues; }
  bool Begin(uint64_t, const FetchResource& r) override {
    ++begins;
    began = true;
    response = r;
    nextOffset = r.offset;
    return !refuseBegin;
  }
  bool Content(uint64_t, const void* data, uint64_t offset, uint32_t length) override {
    ++contents;
    if (refuseContent) return false;
    contiguous = contiguous && offset == nextOffset;
    nextOffset = offset + length;
    bytes.append(static_cast<const char*>(data), length);
    return true;
  }
  void End(uint64_t, FetchError e) override {
    ++ends;
    error = e;
  }
  void Release() override {}
};

}  // namespace qhl::testing
