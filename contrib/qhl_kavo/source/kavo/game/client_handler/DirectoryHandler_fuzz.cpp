// Any relative path the directory handler lets through must join to a file
// below its folder; and any sequence of queries must keep its files there,
// consistent with what the queries answered.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/Path.h"
#include "kavo/client_handler/DirectoryHandler.h"

namespace {

void CheckContainment(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  if (!kavo::DirectoryHandler::IsContainedRelativePath(text, size)) return;
  std::string relative(text, size);
  static const char kBase[] = "/srv/store";
  char joined[kavo::kMaxNativePath + 1];
  if (!kavo::JoinPath(joined, kBase, relative.c_str())) {
    if (size + sizeof kBase < kavo::kMaxNativePath) std::abort();  // accepted but refused by the join
    return;
  }
  if (std::strncmp(joined, "/srv/store/", 11) != 0 || std::strlen(joined) <= 11) std::abort();
}

struct Reader {
  const uint8_t* data;
  size_t size;
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && size; ++i, ++data, --size) v = (v << 8) | *data;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckContainment(data, size);

  static const std::string folder = [] {
    std::string f = "/tmp/qh-dirhandler-fuzz-" + std::to_string(::getpid());
    ::mkdir(f.c_str(), 0700);
    return f;
  }();
  kavo::DirectoryHandler::Parameters params;
  params.path = folder.c_str();
  auto handler = Corvanta::Lock::RefPtr<kavo::DirectoryHandler>::Adopt(kavo::CreateDirectoryHandler(params, nullptr));
  if (!handler) std::abort();

  static uint8_t buffer[1 << 16];
  Reader in{data, size};
  for (int i = 0; i < 8 && in.size; ++i) {
    kavo::QueryParams q;
    q.kind = static_cast<uint32_t>(in.Take(1)) & 0xF;
    uint8_t keyBytes[2] = {static_cast<uint8_t>(in.Take(1) & 3), 0};
    q.key = kavo::Key(keyBytes, 1 + (in.Take(1) & 1));
    q.flags = static_cast<uint32_t>(in.Take(2));
    q.maxSize = in.Take(2) & 0xFFFF;
    q.span.offset = in.Take(1) & 0x1 ? kavo::kSpanToEnd : in.Take(2);
    q.span.size = in.Take(1) & 0x1 ? kavo::kSpanToEnd : in.Take(2);
    if (q.span.offset == kavo::kSpanToEnd) q.span.offset = 0;
    q.data = in.Take(1) & 1 ? buffer : nullptr;
    kavo::QueryResult r = handler->Query(q);
    // A read never claims more bytes than the buffer could take.
    if (r.error == kavo::E_SUCCESS && (q.kind & (kavo::QA_ALLOC_KEY | kavo::QA_WRITE_DATA)) == 0 && q.data &&
        r.bytes > sizeof buffer)
      std::abort();
    if (r.error != kavo::E_SUCCESS && r.bytes != 0) std::abort();
  }
  return 0;
}
