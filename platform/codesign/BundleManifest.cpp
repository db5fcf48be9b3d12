/*
 * Turns a bundle folder into a sorted text listing of SHA-256 digests. Walk descends from an open
 * root descriptor and collects an entry for each file or link, and BuildManifest sorts the entries
 * and joins them into lines. Below the root, names are opened relative to their parent's
 * descriptor and without following links, so a folder replaced by a link during the walk is
 * refused rather than entered. The first failure ends the walk at all levels, with its reason in
 * `error`.
 */
#include "platform/codesign/BundleManifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace platform::codesign {
namespace {

// The root counts as depth 0, so folders up to 64 levels below it are read and one at level 65 is
// refused. Each level keeps descriptors and a stack frame in use until its subfolders are done.
constexpr int kMaxDepth = 64;

struct Entry {
  std::string path;
  std::string digestHex;
};

std::string ToHex(const unsigned char* data, unsigned len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// Collects one digest over any number of Update calls. FinalHex finishes the context, so an object
// serves for a single digest.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string FinalHex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return ToHex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads errno, so it has to be called before anything else, such as a close, can change it.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

bool DigestFd(int fd, std::string* hex) {
  Sha256 sha;
  std::vector<unsigned char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  *hex = sha.FinalHex();
  return true;
}

bool DigestFileAt(int dirFd, const char* name, const std::string& rel, std::string* hex, std::string* error) {
  // O_NOFOLLOW makes the open fail if the name has become a link since Walk saw a regular file
  // there.
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open", rel);
    return false;
  }
  bool ok = DigestFd(fd, hex);
  if (!ok) *error = Errno("cannot read", rel);
  close(fd);
  return ok;
}

bool Walk(int dirFd, const std::string& prefix, int depth, std::vector<Entry>* out, std::string* error) {
  if (depth > kMaxDepth) {
    *error = "bundle tree too deep at '" + prefix + "'";
    return false;
  }
  // fdopendir takes over its descriptor and closedir closes it. Working on a duplicate keeps dirFd
  // usable for the calls below and leaves it to the caller to close.
  int dupFd = dup(dirFd);
  DIR* dir = dupFd >= 0 ? fdopendir(dupFd) : nullptr;
  if (!dir) {
    if (dupFd >= 0) close(dupFd);
    *error = Errno("cannot list", prefix.empty() ? "." : prefix);
    return false;
  }
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error. A non-zero errno is the sole
    // difference, so it is cleared before each call.
    errno = 0;
    dirent* de = readdir(dir);
    if (!de) {
      if (errno) {
        *error = Errno("cannot list", prefix);
        ok = false;
      }
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // A newline would split the entry over two lines, and the second could read as an entry of its
    // own.
    if (name.find('\n') != std::string::npos) {
      *error = "file name holds a newline: '" + rel + "'";
      ok = false;
      break;
    }
    // The whole relative path is compared, not the bare name, so a folder of the same name
    // elsewhere in the tree is still listed.
    if (rel == kSignatureFolder) continue;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = Errno("cannot stat", rel);
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        *error = Errno("cannot open folder", rel);
        ok = false;
        break;
      }
      ok = Walk(sub, rel, depth + 1, out, error);
      close(sub);
    } else if (S_ISREG(st.st_mode)) {
      Entry e{rel, {}};
      ok = DigestFileAt(dirFd, name.c_str(), rel, &e.digestHex, error);
      if (ok) out->push_back(std::move(e));
    } else if (S_ISLNK(st.st_mode)) {
      // The buffer has one byte more than the reported length. For a 7-byte target it holds 8, and
      // a read that fills all 8 means the target has grown since the stat and may be cut short.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlinkat(dirFd, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        *error = Errno("cannot read link", rel);
        ok = false;
        break;
      }
      target.resize(static_cast<size_t>(n));
      Sha256 sha;
      sha.Update(target.data(), target.size());
      out->push_back(Entry{rel, sha.FinalHex()});
    } else {
      *error = "special file in bundle: '" + rel + "'";
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool DigestOpenFile(int fd, std::string* hex) { return DigestFd(fd, hex); }

bool BuildManifest(const std::string& bundlePath, std::string* manifest, std::string* error) {
  int root = open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    *error = Errno("cannot open bundle", bundlePath);
    return false;
  }
  std::vector<Entry> entries;
  bool ok = Walk(root, "", 0, &entries, error);
  close(root);
  // *manifest is still untouched here, so after a failure it holds whatever the caller had in it.
  if (!ok) return false;
  // readdir promises no order. Sorting whole paths also differs from sorting folder by folder:
  // "a-b" comes before "a/c" because '-' is a lower byte than '/'. The verifier compares texts, so
  // this order is part of the format.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  manifest->clear();
  for (const Entry& e : entries) {
    manifest->append(e.digestHex).append(" ").append(e.path).append("\n");
  }
  return true;
}

}  // namespace platform::codesign
