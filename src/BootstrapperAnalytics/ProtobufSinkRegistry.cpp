/*
 * Fills a registry with factories for the BI message sinks, so that SinkBI can create one from a
 * message name alone.
 */
#include "src/BootstrapperAnalytics/ProtobufSinkRegistry.h"

#include "src/BootstrapperAnalytics/ProtobufSink.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace qha::analytics {
namespace {

// The factory runs long after this returns, so it captures the URL by value. Each call makes a new
// sink with an empty message.
template <typename Message>
void RegisterMessage(SinkRegistry& registry, const char* name, const std::string& ingestUrl) {
  registry.Register(name, [ingestUrl] { return std::make_shared<ProtobufSink<Message>>(ingestUrl); });
}

}  // namespace

// Without a registry this does nothing. The names below are what events pass as their type, so
// they must stay equal to those strings.
void InitializeProtobufSinkRegistry(const std::string& ingestUrl, const std::shared_ptr<SinkRegistry>& registry) {
  if (!registry) return;
  RegisterMessage<QHAV::BI::BootstrapperSelfPatch>(*registry, "BootstrapperSelfPatch", ingestUrl);
  RegisterMessage<QHAV::BI::BootstrapperInstallReport>(*registry, "BootstrapperInstallReport", ingestUrl);
  RegisterMessage<QHAV::BI::BootstrapperSession>(*registry, "BootstrapperSession", ingestUrl);
  RegisterMessage<QHAV::BI::BootstrapperError>(*registry, "BootstrapperError", ingestUrl);
  RegisterMessage<QHAV::BI::SessionGenerate>(*registry, "SessionGenerate", ingestUrl);
}

}  // namespace qha::analytics
