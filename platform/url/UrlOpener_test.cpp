/*
 * Installs a recording opener in place of the default one, so that no program starts, and checks
 * which URLs get through.
 */
#include "platform/url/UrlOpener.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::url {
namespace {

class Recorder : public UrlOpener {
 public:
  // The log is not owned and must outlive the recorder.
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  bool Open(const std::string& url) override {
    log_->push_back(url);
    return true;
  }

 private:
  std::vector<std::string>* log_;
};

TEST(UrlOpenerTest, OnlyUrlsReachTheHandler) {
  std::vector<std::string> opened;
  auto previous = SetUrlOpener(std::make_unique<Recorder>(&opened));
  const std::pair<const char*, bool> cases[] = {
      {"https://help.example.test/err?code=12&l=enUS", true},
      {"mailto:support@example.test", true},
      {"x-scheme+1.a:rest", true},
      {"-x", false},
      {"/etc/passwd", false},
      {"relative/path", false},
      {":nothing", false},
      {"1http://x", false},
      {"http://x\ny", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(OpenUrl(url), ok) << url;
  // The three accepted URLs arrive unchanged and in order; a refused one leaves no entry.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://help.example.test/err?code=12&l=enUS",
                                              "mailto:support@example.test", "x-scheme+1.a:rest"}));
  // Needed before the test ends: the recorder points at the local vector. The call returns it, and
  // it is destroyed here.
  SetUrlOpener(std::move(previous));
}

}  // namespace
}  // namespace platform::url
