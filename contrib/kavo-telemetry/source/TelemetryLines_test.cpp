// The parser fed by what the download stack and the content library really
// write: a download from nginx with a missing file, and an encoding-table
// lookup that meets a corrupt page.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <google/protobuf/message.h>

#include "contrib/kavo-telemetry/source/TelemetryLogParser.h"
#include "contrib/kavo-telemetry/source/testsupport/MessageText.h"
#include "kavo/encoding/EncodingTable.h"
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"
#include "qhl_dl2/testsupport/RecordingFetchSink.h"

namespace kavo {
namespace {

using testing::ReceivedMessages;

class TelemetryLines : public ::testing::Test {
 protected:
  // Passing false for feedExternally registers the parser as a logger sink, so the tests never
  // call HandleEntry: lines arrive as the libraries log them. The final true keeps the fallback
  // on, which the encoding table test depends on.
  TelemetryLines()
      : parser_([this](const google::protobuf::MessageLite& m) { received_.Add(m); }, "product=Agent", false, true) {}

  // Declared before the parser because members are destroyed in reverse order: the sink is removed
  // first, and no late line can reach a destroyed list.
  ReceivedMessages received_;
  TelemetryLogParser parser_;
};

TEST_F(TelemetryLines, ADownloadWithAMissingFileReportsTheTruncationAndTheHostsSummary) {
  char pattern[] = "/tmp/qh-telemetry-XXXXXX";
  // mkdtemp writes the final name into its argument, hence the modifiable array instead of a
  // string literal.
  const std::string dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir + "/www");
  std::ofstream(dir + "/www/data.bin", std::ios::binary) << std::string(5000, 'x');
  peers::NginxOptions options;
  options.root = dir + "/www";
  options.maxSeconds = 60;
  std::string error;
  auto server = peers::NginxServer::Start(options, &error);
  ASSERT_TRUE(server) << error;

  std::shared_ptr<qhl::Network> network;
  ASSERT_EQ(qhl::StandardNetwork::CreateDefault(network), qhl::NET_OK);
  std::shared_ptr<qhl::HTTPFetcher> fetcher;
  qhl::HTTPFetcher::Parameters parameters;
  parameters.network = network.get();
  qhl::HTTPFetcher::Create(fetcher, parameters);
  // A deque keeps its elements in place when it grows at the end, so the address given to the
  // first fetch stays valid after the second sink is added.
  std::deque<qhl::testing::RecordingFetchSink> sinks;
  for (const char* path : {"/data.bin", "/missing.bin"}) {
    qhl::FetchRequest request;
    request.resource.url = qhl::URL::FromString(server->BaseUrl() + path);
    request.resource.address = qhl::testing::Loopback4(server->Port());
    qhl::FetchError result = qhl::FETCH_OK;
    // The completion action and the fetch refer to these locals of the iteration, so the loop
    // below must see done before the iteration may end.
    bool done = false;
    fetcher->Fetch(request, &sinks.emplace_back(), result, qhl::MakeAction([&] { done = true; }));
    ASSERT_TRUE(qhl::testing::RunUntil(
        *network, [&] { return done; }, 20 * qhl::kNanosecondsPerSecond));
  }
  // Shutdown is run to completion before the messages are compared, so lines written while the
  // fetcher winds down are counted as well.
  bool shut = false;
  fetcher->Shutdown(qhl::MakeAction([&] { shut = true; }));
  ASSERT_TRUE(qhl::testing::RunUntil(*network, [&] { return shut; }));
  fetcher.reset();
  network->Shutdown();
  std::filesystem::remove_all(dir);

  // The stack writes the URL's path without its leading "/".
  const std::string address = "127.0.0.1:" + std::to_string(server->Port());
  // Order matters in this comparison: the truncation comes first, then the summary. The summary
  // shows no total bytes, so error404=1 is what gets it past ShouldSend; the 404 is not counted
  // under error4xx.
  EXPECT_EQ(received_.Texts(),
            (std::vector<std::string>{
                "TruncatedError{product=Agent,host=127.0.0.1,addr=" + address + ",path=missing.bin,status=404}",
                "DownloadPerformance{product=Agent,hostip=" + address + ",error3xx=0,error4xx=0,error404=1,error5xx=0}",
            }));
}

TEST_F(TelemetryLines, AnEncodingTableRepairBecomesAnUnrecognizedMessage) {
  testing::TableLayout layout;
  layout.specs = {"n"};
  layout.ownSpec = "b:{1K*=n}";
  for (uint64_t i = 1; i <= 200; ++i) {
    testing::TableCEntry entry;
    entry.cKey = testing::NumberedKey(i, 16, 0xC0);
    entry.cSize = 100 + i;
    entry.eKeys.push_back(testing::NumberedKey(i, 16, 0xE0));
    layout.eEntries.push_back({entry.eKeys[0], 0, 100 + i});
    layout.cEntries.push_back(entry);
  }
  const testing::BuiltTable built = testing::BuildEncodingTable(layout);
  const Key tableKey = testing::NumberedKey(0xAAAA, 16, 0x11);
  auto store = testing::MemoryResidentStore::Make();
  store->Put(tableKey, built.bytes);
  std::unique_ptr<EncodingTable> table;
  ASSERT_EQ(EncodingTable::Create(table, store.Get(), tableKey, Key(), 0, ~uint64_t{0}, 0), E_SUCCESS);

  // Skips one whole page, so the damage lies in the second page and the table needs enough entries
  // to have one.
  const uint64_t page = built.cPagesOffset + built.cPageSize;
  store->CorruptByte(tableKey, page + 100);
  // The key is read from the index at offset 32 instead of being computed, so the lookup leads to
  // the damaged page whatever number of entries fits on a page.
  const Key onPage(built.bytes.data() + built.cIndexOffset + 32, 16);
  uint64_t size = 0;
  Key keys[4];
  uint32_t count = 0;
  EXPECT_EQ(table->GetEKeys(onPage, &size, keys, 4, &count), E_DATA_ERROR);

  // Stops the test here if nothing arrived, since the next line reads the first message.
  ASSERT_EQ(received_.messages.size(), 1u);
  const std::string text = testing::MessageText(*received_.messages[0]);
  // The text is checked in three parts, start, span and end, because the values of the key and the
  // hashes are left open.
  const std::string start = "Unrecognized{product=Agent,data=|action=make_non_resident|key=";
  EXPECT_EQ(text.substr(0, start.size()), start) << text;
  EXPECT_NE(
      text.find("|span={offset=" + std::to_string(page) + ",size=" + std::to_string(built.cPageSize) + "}|hash1="),
      std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "|}") << text;
}

}  // namespace
}  // namespace kavo
