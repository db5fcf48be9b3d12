/*
 * Wraps the full Add with a do-nothing completion that owns the count and error it writes.
 */
#include "qhl_dl2/downloader/DownloadServerSet.h"

namespace qhl {

DownloadError DownloadServerSet::Add(const DownloadServerInfo& server) {
  Action completion;
  auto* r = detail::MakeAddServerFn(completion, [](DownloadError, unsigned long) {});
  return Add(server, r->hostCount, r->error, std::move(completion));
}

}  // namespace qhl
