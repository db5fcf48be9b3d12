// Reading and copying through the file API against the same work done with
// plain system calls, and the cost of one request passing the layer stack.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/file/File.h"

namespace {

namespace File = Corvanta::File;

// Times three jobs over one 256 MiB file: reading it whole, copying it, and making a single small
// call through the file API. The read and the copy each have a twin written with plain system
// calls. The cases share one Fixture, built by the first caller before its timing loop starts and
// torn down at program exit along with the copies left in its folder. Each file case reports bytes
// as iterations times the file size, so the rates compare directly.
constexpr int64_t kFileSize = 256LL * 1024 * 1024;
// Used both as the block for writing the source file and as the buffer of the raw copy. 256 MiB is
// not a multiple of it: 25 full steps cover 250 MiB and a last one moves 6 MiB.
constexpr size_t kCopyStep = 10 * 1024 * 1024;

// One 256 MiB source file for the whole run, in a private folder.
class Fixture {
 public:
  // The function-local static is constructed once, on the first call, and destroyed at exit. Later
  // benchmarks, and repeated calls of the same one, reuse the file.
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
  const std::string& source() const { return source_; }
  // Only builds the path; nothing is created. Because the result lies in the private folder, the
  // destructor's tree walk removes whatever was written there.
  std::string Destination(const char* name) const { return folder_ + "/" + name; }

  ~Fixture() {
    // FTW_DEPTH hands over a folder's contents before the folder itself, which rmdir needs because
    // it takes only empty folders. FTW_PHYS keeps the walk from following links out of the tree.
    if (!folder_.empty()) nftw(folder_.c_str(), Remove, 8, FTW_DEPTH | FTW_PHYS);
  }

 private:
  Fixture() {
    char pattern[] = "/tmp/qh-file-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder_ = pattern;
    source_ = folder_ + "/source";
    int fd = open(source_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> block(kCopyStep);
    // Keeps bits 24 to 31 of the product, which gives varied bytes: i = 1 yields 158 and i = 2
    // yields 60.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (int64_t done = 0; done < kFileSize;) {
      // The last block is cut to what remains, so the file ends at exactly kFileSize, the figure
      // that the byte rates rely on.
      size_t n = static_cast<size_t>(std::min<int64_t>(kFileSize - done, static_cast<int64_t>(block.size())));
      if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      done += static_cast<int64_t>(n);
    }
    close(fd);
  }
  static int Remove(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
  }
  std::string folder_;
  std::string source_;
};

void BM_ReadWhole(benchmark::State& state) {
  const std::string& source = Fixture::Get().source();
  for (auto _ : state) {
    File::Handle* handle = nullptr;
    if (!File::Open(source.c_str(), File::MODE_READ_EXISTING, &handle)) state.SkipWithError("open failed");
    char* data = nullptr;
    int64_t length = 0;
    if (!File::ReadWhole(handle, &data, &length)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
    // The buffer from ReadWhole belongs to the caller and is released with free, inside the timed
    // loop, just as the raw case does.
    std::free(data);
    File::Close(handle);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_ReadWholeRaw(benchmark::State& state) {
  const std::string& source = Fixture::Get().source();
  for (auto _ : state) {
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    // One byte more than the file, so that the terminator written after the loop has room even
    // when every byte was read.
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size) + 1));
    size_t done = 0;
    while (done < static_cast<size_t>(st.st_size)) {
      // Reads on from the count so far, so a short read only costs another round.
      ssize_t got = pread(fd, data + done, static_cast<size_t>(st.st_size) - done, static_cast<off_t>(done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    data[done] = '\0';
    benchmark::DoNotOptimize(data);
    std::free(data);
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CopyFile(benchmark::State& state) {
  const std::string& source = Fixture::Get().source();
  const std::string destination = Fixture::Get().Destination("copy");
  for (auto _ : state)
    if (!File::Copy(source.c_str(), destination.c_str(), true)) state.SkipWithError("copy failed");
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CopyFileRaw(benchmark::State& state) {
  const std::string& source = Fixture::Get().source();
  const std::string destination = Fixture::Get().Destination("copy-raw");
  for (auto _ : state) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    struct stat st;
    fstat(in, &st);
    // Allocated within the loop, so its cost is part of each copy; new char[] without an
    // initializer leaves the bytes unset and spends no time on zeroing.
    std::unique_ptr<char[]> buffer(new char[kCopyStep]);
    for (off_t offset = 0; offset < st.st_size;) {
      ssize_t got = pread(in, buffer.get(), kCopyStep, offset);
      if (got <= 0) break;
      for (ssize_t put = 0; put < got;) {
        // pwrite may take fewer bytes than asked. After 4 of 10 MiB, the next call starts 4 MiB
        // further on in both the buffer and the file.
        ssize_t n = pwrite(out, buffer.get() + put, static_cast<size_t>(got - put), offset + put);
        if (n <= 0) break;
        put += n;
      }
      offset += got;
    }
    close(in);
    close(out);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_LayerDispatch(benchmark::State& state) {
  File::IsAbsolutePath("/");  // installs the default stack outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(File::IsAbsolutePath("/a/b"));
}

BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWholeRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFileRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
// Keeps the default nanoseconds and CPU time, since a single call moves no file data, unlike the
// cases above.
BENCHMARK(BM_LayerDispatch);

}  // namespace

BENCHMARK_MAIN();
