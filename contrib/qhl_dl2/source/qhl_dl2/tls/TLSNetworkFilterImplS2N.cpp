/*
 * Runs a TLS session with OpenSSL on two memory buffers instead of a socket. A custom BIO connects
 * them: OnRecv feeds the library from input_, and OnSend collects its records in output_. The
 * owner asks GetState what to do, sends and consumes the output, fills and commits the input, and
 * moves plaintext with Read and Write. The handshake starts in Init and goes on whenever output is
 * consumed, enough input is committed, or Read or Write is called. A failure is stored in error_
 * and from then on decides the state.
 */
#include "qhl_dl2/tls/TLSNetworkFilterImplS2N.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/crv/AnalyticRecord.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace {

// The compiled-in locations of the system store. Unlike the default verify
// paths these are not redirected by SSL_CERT_FILE or SSL_CERT_DIR, so the
// environment cannot add trust anchors. A store that is missing leaves
// nothing trusted but an explicit CA file.
void LoadSystemTrust(SSL_CTX* context) {
  const char* file = X509_get_default_cert_file();
  const char* dir = X509_get_default_cert_dir();
  if (file && ::access(file, R_OK) == 0) SSL_CTX_load_verify_file(context, file);
  if (dir && ::access(dir, R_OK | X_OK) == 0) SSL_CTX_load_verify_dir(context, dir);
  // A store that fails to load is not an error here, so its messages must not linger in the
  // thread's queue and be blamed on a later call.
  ERR_clear_error();
}

// Totals for the whole process, shared by all filters and therefore atomic. ReportErrors sets them
// back to zero.
std::atomic<uint64_t> gNegotiationErrors{0};
std::atomic<uint64_t> gReceiveErrors{0};
std::atomic<uint64_t> gSendErrors{0};
std::atomic<uint64_t> gLastError{0};

TLSNetworkFilterImplS2N* ImplOf(BIO* bio) { return static_cast<TLSNetworkFilterImplS2N*>(BIO_get_data(bio)); }

int BioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  int n = ImplOf(bio)->OnRecv(buffer, static_cast<size_t>(length));
  // The retry flag makes SSL_get_error answer SSL_ERROR_WANT_READ; without it a mere lack of input
  // would look like a broken transport.
  if (n < 0) BIO_set_retry_read(bio);
  return n;
}

int BioWrite(BIO* bio, const char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  int n = ImplOf(bio)->OnSend(buffer, static_cast<size_t>(length));
  if (n < 0) BIO_set_retry_write(bio);
  return n;
}

// The handshake flushes its BIO after writing and takes 0 as a failure, so flush has to report
// success although there is nothing to do.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* StagingMethod() {
  // Built once, on first use, and shared by all connections; initialization of a local static is
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qhl staging");
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The library's error text for a failed call: the verification result when
// the peer's certificate was refused, else the newest queued error.
void DescribeError(SSL* ssl, int result, char* text, size_t capacity, uint64_t* code) {
  // Only peeks, so the queue is still intact for SSL_get_error further down; Fail empties it
  // afterwards.
  unsigned long queued = ERR_peek_last_error();
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  // Preferred over the queue because it gives the reason, such as an expired certificate, and not
  // just the fact of the refusal.
  if (verify != X509_V_OK) {
    std::snprintf(text, capacity, "certificate verify failed: %s", X509_verify_cert_error_string(verify));
    *code = static_cast<uint64_t>(verify);
  } else if (queued != 0) {
    ERR_error_string_n(queued, text, capacity);
    *code = queued;
  } else {
    int reason = ssl ? SSL_get_error(ssl, result) : SSL_ERROR_SSL;
    std::snprintf(text, capacity, "error %d%s", reason, reason == SSL_ERROR_SYSCALL ? " (connection ended)" : "");
    *code = static_cast<uint64_t>(reason);
  }
}

bool IsIPLiteral(const std::string& name) {
  // 16 bytes hold an IPv6 address, and an IPv4 address needs only 4 of them.
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

namespace detail {
// Reads the counters without resetting them. The loads are separate, so errors counted meanwhile
// can show in one value and not in another.
TLSErrorCounts GetTLSErrorCounts() {
  return {gNegotiationErrors.load(), gReceiveErrors.load(), gSendErrors.load(), gLastError.load()};
}
}  // namespace detail

void TLSNetworkFilterImplS2N::InitLibrary() {
  // The library cleans itself up at process exit; other users in the
  // process (the URL loader) rely on it until then.
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });
}

namespace {
// Library start-up before main, so the first connection does not pay for it.
const bool gLibraryReady = (TLSNetworkFilterImplS2N::InitLibrary(), true);
}  // namespace

void TLSNetworkFilterImplS2N::ReportErrors() {
  crv::log::AnalyticRecord record(internal::LOG_INFO, "qhl_downloader", __FILE__, __LINE__,
                                  "|summary=tls_errors%s%s%s%s");
  // exchange reads and clears in one step, so an error counted at the same moment lands in this
  // summary or the next and is not lost. The format has one placeholder for each of the four
  // pairs.
  record.AddKeyValue(crv::log::KeyValue<unsigned long long>{"neg_err", gNegotiationErrors.exchange(0)})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"rcv_err", gReceiveErrors.exchange(0)})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"snd_err", gSendErrors.exchange(0)})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"last_s2nerr", gLastError.exchange(0)})
      .Emit();
}

TLSNetworkFilterImplS2N::~TLSNetworkFilterImplS2N() {
  // Also frees the BIO, which SSL_set_bio handed over. Both calls accept null, so an object whose
  // Init stopped early can be destroyed as well.
  SSL_free(connection_);
  SSL_CTX_free(context_);
}

NetworkError TLSNetworkFilterImplS2N::Init(const TLSNetworkFilter::Parameters& parameters) {
  InitLibrary();
  ERR_clear_error();
  if (parameters.role > 1) std::abort();
  role_ = parameters.role;
  context_ = SSL_CTX_new(role_ == 0 ? TLS_client_method() : TLS_server_method());
  if (context_ == nullptr) return NET_ERR_FAILURE;
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (!parameters.alpn.empty()) {
    std::string wire;
    for (const auto& name : parameters.alpn) {
      // The length is written as a single byte, hence the limit of 255. For example, h2 and
      // http/1.1 become 2, h2, 8, http/1.1, together 12 bytes.
      if (name.empty() || name.size() > 255) return NET_ERR_FAILURE;
      wire += static_cast<char>(name.size());
      wire += name;
    }
    // This call returns 0 on success, unlike most of the others here.
    if (SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return NET_ERR_FAILURE;
  }
  if (role_ == 0) {
    // The system store at its fixed place, never what the environment names.
    LoadSystemTrust(context_);
    if (!parameters.extraCAFile.empty() &&
        SSL_CTX_load_verify_locations(context_, parameters.extraCAFile.c_str(), nullptr) != 1)
      return NET_ERR_FAILURE;
    // Makes a failed chain or name check end the handshake. Without a callback the library's own
    // verdict stands.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  } else if (SSL_CTX_use_certificate_chain_file(context_, parameters.certificateFile.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(context_, parameters.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return NET_ERR_FAILURE;
  }

  connection_ = SSL_new(context_);
  if (connection_ == nullptr) return NET_ERR_FAILURE;
  BIO* bio = BIO_new(StagingMethod());
  if (bio == nullptr) return NET_ERR_FAILURE;
  // The BIO keeps a raw pointer, so this object must stay at its address for as long as the
  // connection lives.
  BIO_set_data(bio, this);
  // The same BIO serves both directions, and in that case SSL_set_bio takes over just one
  // reference.
  SSL_set_bio(connection_, bio, bio);

  if (role_ == 0) {
    SSL_set_connect_state(connection_);
    // Without a name nothing could be checked against the certificate.
    const std::string& name = parameters.serverName;
    if (name.empty()) return NET_ERR_FAILURE;
    // An IP address is matched against the certificate's address entries and is not sent as a
    // server name, which TLS allows only for host names. A host name needs both calls below: one
    // sends it to the server, the other has it checked against the certificate.
    if (IsIPLiteral(name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection_), name.c_str()) != 1) return NET_ERR_FAILURE;
    } else if (SSL_set_tlsext_host_name(connection_, name.c_str()) != 1 ||
               SSL_set1_host(connection_, name.c_str()) != 1) {
      return NET_ERR_FAILURE;
    }
  } else {
    SSL_set_accept_state(connection_);
  }
  // A client's first message now waits in output_. The result is not looked at here: a failure
  // shows through GetState and GetError, even though Init returns NET_OK.
  Negotiate();
  return NET_OK;
}

// what is a format with one placeholder for the error text. Returns the stored error so that
// callers can pass it straight on.
NetworkError TLSNetworkFilterImplS2N::Fail(const char* what, int result) {
  char text[256];
  uint64_t code = 0;
  DescribeError(connection_, result, text, sizeof text, &code);
  QHL_LOG(LOG_ERROR, "Network", what, text);
  gLastError.store(code);
  error_ = NET_ERR_PROTOCOL;
  ERR_clear_error();
  return error_;
}

// Returns true while the handshake has to wait for input or for room in the output. False means it
// is over, well or badly, so callers have to check error_ next.
bool TLSNetworkFilterImplS2N::Negotiate() {
  // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain wait
  // into a failure.
  ERR_clear_error();
  int result = SSL_do_handshake(connection_);
  if (result == 1) {
    negotiating_ = false;
    return false;
  }
  int reason = SSL_get_error(connection_, result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return true;
  gNegotiationErrors.fetch_add(1);
  Fail("S2N TLS negotiation failed: %s", result);
  negotiating_ = false;
  return false;
}

void TLSNetworkFilterImplS2N::Buffer::Reserve(size_t extra) {
  size_t needed = length + extra;
  if (!heap) {
    if (needed <= kInlineSize) return;
    // The first heap block is at least twice the inline area, so small additions do not move the
    // data again at once.
    size_t newCapacity = std::max<size_t>(needed, 2 * kInlineSize);
    std::unique_ptr<char[]> block(new char[newCapacity]);
    std::memcpy(block.get(), inlineArea, length);
    heap = std::move(block);
    capacity = newCapacity;
    return;
  }
  if (capacity >= needed) return;
  // Grows by half plus 1024, or more if that is not enough: a capacity of 4096 becomes 7168.
  size_t newCapacity = std::max(capacity * 3 / 2 + 1024, needed);
  std::unique_ptr<char[]> block(new char[newCapacity]);
  std::memcpy(block.get(), heap.get(), length);
  // The old block is kept because an inner send may still be reading from the address GetOutput
  // returned, while Write appends and moves the data. The inline area needs no such care, being
  // part of the object.
  retired.push_back(std::move(heap));
  heap = std::move(block);
  capacity = newCapacity;
}

void TLSNetworkFilterImplS2N::Buffer::Consume(size_t n) {
  if (n > length) std::abort();
  char* data = Data();
  // The ranges can overlap, which memcpy does not allow.
  std::memmove(data, data + n, length - n);
  length -= n;
  // Output is consumed when the send that used it has finished, so no one needs the old blocks any
  // longer.
  retired.clear();
}

void TLSNetworkFilterImplS2N::ConsumeOutput(size_t n) {
  output_.Consume(n);
  // The handshake may have stopped because output_ was full, so it gets another try now that there
  // is room.
  if (negotiating_ && error_ == NET_OK) Negotiate();
}

size_t TLSNetworkFilterImplS2N::GetInputSpace() const {
  size_t room = input_.Capacity() - input_.length;
  // Asks only for what the library is waiting for: with 5 bytes wanted and 2 present the answer is
  // 3. Later bytes stay in the inner connection until they are needed.
  size_t missing = wanted_ > input_.length ? wanted_ - input_.length : 0;
  return std::min(room, missing);
}

NetworkError TLSNetworkFilterImplS2N::CommitInput(size_t n) {
  // More than the free room means the caller has already written past the buffer, so going on is
  // not an option.
  if (n > input_.Capacity() - input_.length) std::abort();
  input_.length += n;
  // With less than the wanted amount the library would just ask again, so the handshake waits for
  // all of it.
  if (negotiating_ && error_ == NET_OK && input_.length >= wanted_) Negotiate();
  return error_;
}

NetworkFilter::State TLSNetworkFilterImplS2N::GetState() const {
  if (error_ != NET_OK) return NetworkFilter::STATE_FAILED;
  // Comes before the check for input: after its first message the handshake has output and also
  // wants input, and the peer will not answer until it has received that message.
  if (output_.length > 0) return NetworkFilter::STATE_HAS_OUTPUT;
  if (input_.length < wanted_) return NetworkFilter::STATE_NEEDS_INPUT;
  return NetworkFilter::STATE_IDLE;
}

int TLSNetworkFilterImplS2N::OnRecv(void* buffer, size_t length) {
  // All or nothing. If a 5 byte record header is wanted and 2 bytes are present, nothing is taken,
  // wanted_ becomes 5 and room for 3 more is reserved; GetState then reports STATE_NEEDS_INPUT.
  if (input_.length < length) {
    errno = EAGAIN;
    wanted_ = length;
    input_.Reserve(length - input_.length);
    return -1;
  }
  std::memcpy(buffer, input_.Data(), length);
  input_.Consume(length);
  wanted_ = 0;
  return static_cast<int>(length);
}

int TLSNetworkFilterImplS2N::OnSend(const void* buffer, size_t length) {
  // May take only part of the data; OpenSSL offers the rest again. As output_ never exceeds
  // kMaxOutput, the subtraction cannot wrap, and a full buffer gives 0 and so a retry.
  size_t n = std::min(length, kMaxOutput - output_.length);
  if (n == 0) {
    errno = EAGAIN;
    return -1;
  }
  output_.Reserve(n);
  std::memcpy(output_.Data() + output_.length, buffer, n);
  output_.length += n;
  return static_cast<int>(n);
}

bool TLSNetworkFilterImplS2N::HasPendingInput() const {
  // SSL_has_pending also counts records the library holds but has not decrypted yet, which
  // SSL_pending would leave out.
  return input_.length > 0 || (connection_ != nullptr && SSL_has_pending(connection_) == 1);
}

// size is the capacity on entry and the byte count on return. NET_OK with 0 means that more input
// is needed or that the peer has ended the stream, and AtEnd tells the two apart.
NetworkError TLSNetworkFilterImplS2N::Read(void* buffer, size_t& size) {
  if (negotiating_ && Negotiate()) {
    size = 0;
    return NET_OK;
  }
  if (error_ != NET_OK) return error_;
  // Until the wanted bytes are there, another read by the library would stop at the same place.
  if (input_.length < wanted_ || atEnd_) {
    size = 0;
    return NET_OK;
  }
  ERR_clear_error();
  size_t got = 0;
  int result = SSL_read_ex(connection_, buffer, size, &got);
  if (result == 1) {
    size = got;
    return NET_OK;
  }
  size = 0;
  int reason = SSL_get_error(connection_, result);
  // OnRecv has set wanted_ by now, and this is how a read that finds nothing leads to the next
  // inner receive.
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return NET_OK;
  // The peer's TLS close message is an orderly end, not an error.
  if (reason == SSL_ERROR_ZERO_RETURN) {
    atEnd_ = true;
    return NET_OK;
  }
  gReceiveErrors.fetch_add(1);
  return Fail("S2N TLS recv failure: %s", result);
}

NetworkError TLSNetworkFilterImplS2N::Write(const void* buffer, size_t& size) {
  if (negotiating_ && Negotiate()) {
    size = 0;
    return NET_OK;
  }
  if (error_ != NET_OK) return error_;
  if (size == 0) return NET_OK;
  ERR_clear_error();
  size_t taken = 0;
  int result = SSL_write_ex(connection_, buffer, size, &taken);
  if (result == 1) {
    size = taken;
    return NET_OK;
  }
  size = 0;
  int reason = SSL_get_error(connection_, result);
  // Nothing was accepted, so the caller has to come back with the same data; OpenSSL rejects a
  // repeated write whose buffer or length does not match.
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return NET_OK;
  gSendErrors.fetch_add(1);
  return Fail("S2N TLS send failure: %s", result);
}

}  // namespace qhl
