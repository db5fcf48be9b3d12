/*
 * Runs TLS filters against each other in memory, with strings standing in for the network. A test
 * builds a client and a server, then pumps until both go quiet: output of one side is staged in a
 * string and committed to the other as far as it has input space. The handshake has to finish in a
 * first pump before application data is written and pumped again with the same staging strings.
 * Failures show up in filter state, in captured log lines and in error counters shared by the
 * whole process, so counter checks must tolerate counts left by other tests.
 */
#include "qhl_dl2/tls/TLSNetworkFilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/testsupport/LogMatch.h"
#include "qhl_dl2/testsupport/TLSTestPKI.h"
#include "qhl_dl2/tls/TLSNetworkFilterImplS2N.h"

namespace qhl {
namespace {

using crv::log::testing::CapturingSink;
using qhl::testing::TLSTestPKI;

// The name is what the server's certificate is checked against. Without trustTestCA the extra CA
// file stays unset, so a server signed by the test CA must be refused. EXPECT is used because
// fatal gtest assertions cannot appear in a function that returns a value.
NetworkFilterRef Client(const std::string& name, bool trustTestCA = true) {
  TLSNetworkFilter::Parameters p;
  p.serverName = name;
  if (trustTestCA) p.extraCAFile = TLSTestPKI::Get().ca->CertificateFile();
  NetworkFilterRef filter;
  EXPECT_EQ(TLSNetworkFilter::Create(filter, p), NET_OK);
  return filter;
}

NetworkFilterRef Server(const peers::TestAuthority::Leaf& leaf) {
  TLSNetworkFilter::Parameters p;
  p.role = 1;
  p.certificateFile = leaf.certificate;
  p.keyFile = leaf.key;
  NetworkFilterRef filter;
  EXPECT_EQ(TLSNetworkFilter::Create(filter, p), NET_OK);
  return filter;
}

// Moves one side's output into the other's input, at most `piece` bytes per
// commit, honouring the exact amounts the receiver asks for.
bool Move(NetworkFilter& from, NetworkFilter& to, size_t piece, std::string* staged) {
  // Copy before consuming, since consuming gives the bytes up. What the receiver has no room for
  // stays staged for the next call.
  staged->append(static_cast<const char*>(from.GetOutput()), from.GetOutputSize());
  bool moved = from.GetOutputSize() > 0;
  from.ConsumeOutput(from.GetOutputSize());
  while (!staged->empty() && to.GetInputSpace() > 0 && to.GetState() != NetworkFilter::STATE_FAILED) {
    // With piece 3, space 5 and 10 bytes staged, n is 3, and the space is asked for again before
    // the next commit. piece must not be 0, or the loop would never end.
    size_t n = std::min({piece, to.GetInputSpace(), staged->size()});
    std::memcpy(to.GetInputBuffer(), staged->data(), n);
    staged->erase(0, n);
    to.CommitInput(n);
    moved = true;
  }
  return moved;
}

// Pumps both ways until neither side moves; reads plaintext on the way.
// Bytes in flight between the two sides live as long as the pair.
struct Wire {
  // Pass the same pair to successive pumps: a leftover piece of a record must go ahead of newer
  // bytes, or the stream would have a gap.
  std::string toB, toA;
};

void Pump(Wire& wire, NetworkFilter& a, NetworkFilter& b, size_t piece, std::string* readByA = nullptr,
          std::string* readByB = nullptr) {
  std::string& toB = wire.toB;
  std::string& toA = wire.toA;
  int idle = 0;
  // Stops after three idle rounds in a row, or at the round cap if the pair never settles. Neither
  // outcome is reported, so callers check the filters themselves.
  for (int rounds = 0; rounds < 100000 && idle < 3; ++rounds) {
    bool moved = Move(a, b, piece, &toB);
    // Move stands left of || so that it runs even when the first direction already moved bytes.
    moved = Move(b, a, piece, &toA) || moved;
    // A side without a sink is never read, so in a handshake pump the commits alone must drive the
    // negotiation.
    for (auto [filter, sink] : {std::pair{&a, readByA}, std::pair{&b, readByB}}) {
      if (!sink) continue;
      char buffer[4096];
      size_t size = sizeof buffer;
      // Read succeeds with size 0 when no plaintext is ready, hence both tests. One read takes at
      // most 4096 bytes, so 40000 bytes need at least ten rounds.
      if (filter->Read(buffer, size) == NET_OK && size > 0) {
        sink->append(buffer, size);
        moved = true;
      }
    }
    idle = moved ? 0 : idle + 1;
  }
}

TEST(TLSNetworkFilter, ClientHelloWaitsThenTheClientWantsInput) {
  NetworkFilterRef client = Client("localhost");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->GetState(), NetworkFilter::STATE_HAS_OUTPUT);
  client->ConsumeOutput(client->GetOutputSize());
  EXPECT_EQ(client->GetState(), NetworkFilter::STATE_NEEDS_INPUT);
  char buffer[16];
  size_t size = sizeof buffer;
  EXPECT_EQ(client->Read(buffer, size), NET_OK);
  EXPECT_EQ(size, 0u);
}

TEST(TLSNetworkFilter, HandshakeAndDataWithRecordsInPieces) {
  const auto& pki = TLSTestPKI::Get();
  for (const char* name : {"localhost", "127.0.0.1"})
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(name) + " piece " + std::to_string(piece));
      NetworkFilterRef client = Client(name);
      NetworkFilterRef server = Server(pki.good);
      Wire wire;
      Pump(wire, *client, *server, piece);
      ASSERT_EQ(client->GetError(), NET_OK);
      ASSERT_EQ(server->GetError(), NET_OK);

      // Larger than one TLS record (16384 bytes of plaintext) and than kInlineSize, so it spans at
      // least three records.
      std::string message(40000, 'm');
      // A repeating alphabet exposes most lost or shifted bytes, which a uniform fill would hide.
      for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
      size_t size = message.size();
      ASSERT_EQ(client->Write(message.data(), size), NET_OK);
      ASSERT_EQ(size, message.size());
      std::string atServer, atClient;
      Pump(wire, *client, *server, piece, &atClient, &atServer);
      EXPECT_TRUE(atServer == message) << atServer.size();
      size = 5;
      ASSERT_EQ(server->Write("reply", size), NET_OK);
      Pump(wire, *client, *server, piece, &atClient, &atServer);
      EXPECT_EQ(atClient, "reply");
    }
}

TEST(TLSNetworkFilter, VerificationFailuresFailTheHandshake) {
  const auto& pki = TLSTestPKI::Get();
  struct Case {
    const char* what;
    const peers::TestAuthority::Leaf* leaf;
    const char* name;
    bool trustTestCA;
  } cases[] = {
      {"wrong name", &pki.wrongName, "localhost", true},
      {"IP not in the certificate", &pki.good, "127.0.0.2", true},
      {"unknown CA", &pki.unknownCA, "localhost", true},
      {"expired", &pki.expired, "localhost", true},
      {"test CA not trusted without the parameter", &pki.good, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingSink sink;
    uint64_t before = detail::GetTLSErrorCounts().negotiation;
    NetworkFilterRef client = Client(c.name, c.trustTestCA);
    NetworkFilterRef server = Server(*c.leaf);
    Wire wire;
    Pump(wire, *client, *server, 1 << 20);
    EXPECT_EQ(client->GetState(), NetworkFilter::STATE_FAILED);
    EXPECT_EQ(client->GetError(), NET_ERR_PROTOCOL);
    EXPECT_TRUE(qhl::testing::Logged(sink, "Network", "S2N TLS negotiation failed: ", 4));
    // At least one, not exactly one, because the server side may count a failure of its own.
    EXPECT_GE(detail::GetTLSErrorCounts().negotiation, before + 1);
    char buffer[8];
    size_t size = sizeof buffer;
    // The error is sticky: later calls return it again, even a commit of zero bytes.
    EXPECT_EQ(client->Read(buffer, size), NET_ERR_PROTOCOL);
    EXPECT_EQ(client->CommitInput(0), NET_ERR_PROTOCOL);
  }
}

// Sets a variable for the life of the guard, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard; string literals do.
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty text; the destructor
  // then removes it.
  std::optional<std::string> old_;
};

TEST(TLSNetworkFilter, TheEnvironmentAddsNoTrustAnchors) {
  const auto& pki = TLSTestPKI::Get();
  std::string caFile = pki.ca->CertificateFile();
  std::string caDir = std::filesystem::path(caFile).parent_path().string();
  ScopedEnv file("SSL_CERT_FILE", caFile), dir("SSL_CERT_DIR", caDir);
  // The second pass must connect, which shows that the first one fails for lack of trust and not
  // through a broken setup.
  for (bool explicitCA : {false, true}) {
    SCOPED_TRACE(explicitCA ? "test CA passed explicitly" : "test CA only in the environment");
    NetworkFilterRef client = Client("localhost", explicitCA);
    NetworkFilterRef server = Server(pki.good);
    Wire wire;
    Pump(wire, *client, *server, 1 << 20);
    EXPECT_EQ(client->GetState() == NetworkFilter::STATE_FAILED, !explicitCA);
  }
}

TEST(TLSNetworkFilter, NoServerNameIsRefused) {
  TLSNetworkFilter::Parameters p;
  NetworkFilterRef filter;
  EXPECT_EQ(TLSNetworkFilter::Create(filter, p), NET_ERR_FAILURE);
  EXPECT_FALSE(filter);
}

TEST(TLSNetworkFilter, OutputIsCappedUntilConsumed) {
  const auto& pki = TLSTestPKI::Get();
  NetworkFilterRef client = Client("localhost");
  NetworkFilterRef server = Server(pki.good);
  Wire wire;
  Pump(wire, *client, *server, 1 << 20);
  ASSERT_EQ(client->GetError(), NET_OK);
  std::string block(1 << 20, 'x');
  size_t total = 0;
  // Writes beyond the cap still return NET_OK but shorten size. Uncapped, the four would accept
  // 4194304 bytes; the test demands less than 2097152.
  for (int i = 0; i < 4; ++i) {
    size_t size = block.size();
    ASSERT_EQ(client->Write(block.data(), size), NET_OK);
    total += size;
  }
  EXPECT_LE(client->GetOutputSize(), TLSNetworkFilterImplS2N::kMaxOutput);
  EXPECT_LT(total, 2 * block.size());
  size_t more = block.size();
  ASSERT_EQ(client->Write(block.data(), more), NET_OK);
  // Size 0 with NET_OK means full, try again after consuming.
  EXPECT_EQ(more, 0u);
  client->ConsumeOutput(client->GetOutputSize());
  more = block.size();
  ASSERT_EQ(client->Write(block.data(), more), NET_OK);
  EXPECT_GT(more, 0u);
}

TEST(TLSNetworkFilter, SummaryReportsAndResetsTheCounts) {
  const auto& pki = TLSTestPKI::Get();
  {
    // A name the certificate lacks, to make the negotiation count nonzero.
    NetworkFilterRef client = Client("elsewhere.test");
    NetworkFilterRef server = Server(pki.good);
    Wire wire;
    Pump(wire, *client, *server, 1 << 20);
  }
  CapturingSink sink;
  TLSNetworkFilterImplS2N::ReportErrors();
  ASSERT_FALSE(sink.Lines().empty());
  std::string line = sink.Lines().back().text;
  EXPECT_NE(line.find("level=info|subsystem=qhl_downloader|summary=tls_errors|neg_err="), std::string::npos) << line;
  // The closing bar makes this match exactly zero.
  EXPECT_EQ(line.find("|neg_err=0|"), std::string::npos) << line;
  TLSNetworkFilterImplS2N::ReportErrors();
  EXPECT_NE(sink.Lines().back().text.find("|summary=tls_errors|neg_err=0|rcv_err=0|snd_err=0|last_s2nerr=0"),
            std::string::npos)
      << sink.Lines().back().text;
}

}  // namespace
}  // namespace qhl
