#pragma once

#include <memory>
#include <string>

namespace platform::url {

// Opens a URL with the user's default handler; tests install a recorder.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True when the handler was started for the URL.
  virtual bool Open(const std::string& url) = 0;
};

// Starts xdg-open for the URL; the handler is not waited for.
class XdgUrlOpener : public UrlOpener {
 public:
  bool Open(const std::string& url) override;
};

// A URL fit to hand to a handler: "scheme:" then anything without control
// characters. Anything else (a bare path, an option-like "-x") is refused.
bool IsOpenableUrl(const std::string& url);

// The process-wide opener (xdg-open unless another was installed); Open checks
// IsOpenableUrl before handing the URL on.
bool OpenUrl(const std::string& url);
std::unique_ptr<UrlOpener> SetUrlOpener(std::unique_ptr<UrlOpener> opener);

}  // namespace platform::url
