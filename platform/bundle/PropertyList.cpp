/*
 * Wraps a libplist dictionary in a movable owner: a file is parsed whole into memory, looked up by
 * top-level key and written back as XML. The object owns the root node and frees it in its
 * destructor. One emptied by the move constructor holds null; its getters then find nothing, its
 * setters start a fresh dictionary and writing it fails.
 */
#include "platform/bundle/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace platform::bundle {
namespace {

// write may take fewer bytes than offered, so the loop moves past what was taken: if 60 of 100
// bytes go out, the next call offers the last 40. A call interrupted by a signal is simply
// repeated.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// "/a/b.plist" gives "/a", "/b.plist" gives "/" and a bare "b.plist" gives ".", so the result can
// be opened as a folder.
std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PropertyList::PropertyList() : dict_(plist_new_dict()) {}

PropertyList::~PropertyList() {
  if (dict_) plist_free(static_cast<plist_t>(dict_));
}

PropertyList::PropertyList(PropertyList&& other) noexcept : dict_(std::exchange(other.dict_, nullptr)) {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
  // The swap hands the old dictionary to `other`, whose destructor frees it; assigning an object
  // to itself changes nothing.
  std::swap(dict_, other.dict_);
  return *this;
}

std::optional<PropertyList> PropertyList::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // plist_from_memory takes a 32-bit length, so the cast below would cut the size of a larger
  // file.
  if (in.bad() || data.empty() || data.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  if (plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return std::nullopt;
  }
  PropertyList list;
  // The constructor already made an empty dictionary, which would leak if the parsed root simply
  // replaced it.
  plist_free(static_cast<plist_t>(list.dict_));
  list.dict_ = root;
  return list;
}

std::optional<std::string> PropertyList::GetString(const std::string& key) const {
  if (!dict_) return std::nullopt;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(dict_), key.c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (!text) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

std::optional<bool> PropertyList::GetBool(const std::string& key) const {
  if (!dict_) return std::nullopt;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(dict_), key.c_str());
  if (!item) return std::nullopt;
  switch (plist_get_node_type(item)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(item, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(item, &value);
      return value != 0;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(item, &value);
      return value != 0;
    }
    case PLIST_STRING: {
      // Users write flags by hand: "YES", "true" and non-zero numbers are
      // true; any other text ("NO", "false", "off") is false, never absent.
      char* text = nullptr;
      plist_get_string_val(item, &text);
      const char* c = text ? text : "";
      while (*c == ' ' || *c == '\t') ++c;
      // strtol stops at the first character that is no digit and gives 0 when there is none: "12"
      // is true, while "0" and "off" are false.
      bool value = *c == 'Y' || *c == 'y' || *c == 'T' || *c == 't' || std::strtol(c, nullptr, 10) != 0;
      std::free(text);
      return value;
    }
    default:
      return std::nullopt;
  }
}

void PropertyList::SetBool(const std::string& key, bool value) {
  if (!dict_) dict_ = plist_new_dict();
  // The dictionary takes ownership of the new node, so it is not freed here; an earlier value
  // under the key is replaced.
  plist_dict_set_item(static_cast<plist_t>(dict_), key.c_str(), plist_new_bool(value ? 1 : 0));
}

void PropertyList::SetString(const std::string& key, const std::string& value) {
  if (!dict_) dict_ = plist_new_dict();
  plist_dict_set_item(static_cast<plist_t>(dict_), key.c_str(), plist_new_string(value.c_str()));
}

bool PropertyList::WriteFileAtomically(const std::string& path) const {
  if (!dict_) return false;
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(dict_), &xml, &length);
  if (!xml) return false;

  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    plist_to_xml_free(xml);
    return false;
  }
  // The content has to reach the disk before the rename; otherwise a crash could leave the new
  // name on an incomplete file.
  const bool written = WriteAll(fd, xml, length) && ::fsync(fd) == 0;
  plist_to_xml_free(xml);
  // close stands first in the condition so that the descriptor is released even when writing
  // failed. Whichever step fails, the temporary is removed and `path` keeps its old content.
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename lasts only once the folder itself is on disk.
  const int dir = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace platform::bundle
