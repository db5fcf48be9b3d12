// Writes a product onto a CDN tree from one folder per build, oldest first,
// each build patched from the one before. Prints one line per build:
// "<build key> <cdn key>". With --product, the patch service's "versions"
// and "cdns" tables of that product then name the last build.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peers/cdn/product/ProductGenerator.h"

int main(int argc, char** argv) {
  peers::cdn::ProductOptions options;
  std::string root;
  std::vector<std::string> folders;
  std::vector<std::string> tags = {"Linux"};
  peers::cdn::PatchServiceRows rows;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
      root = argv[++i];
    } else if (!std::strcmp(argv[i], "--cdn-path") && i + 1 < argc) {
      options.cdnPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--product") && i + 1 < argc) {
      rows.product = argv[++i];
    } else if (!std::strcmp(argv[i], "--server") && i + 1 < argc) {
      rows.servers.emplace_back(argv[++i]);
    } else if (!std::strcmp(argv[i], "--no-patches")) {
      options.patches = false;
    } else {
      folders.emplace_back(argv[i]);
    }
  }
  if (root.empty() || folders.empty()) {
    std::fprintf(
        stderr,
        "usage: %s --root CDN_ROOT [--cdn-path PATH] [--product CODE [--server URL]...] [--no-patches] FOLDER...\n",
        argv[0]);
    return 2;
  }
  try {
    peers::cdn::ProductGenerator generator(root, options);
    peers::cdn::BuiltProduct built;
    for (const std::string& folder : folders) {
      built = generator.Build(peers::cdn::ProductGenerator::ReadFolder(folder, tags));
      std::printf("%s %s\n", built.buildKey.ToHexString().c_str(), built.cdnKey.ToHexString().c_str());
    }
    if (!rows.product.empty()) generator.WritePatchService(rows, built);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
