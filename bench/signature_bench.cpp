// The strong-signature check of a 64 MiB archive against the same work done
// with OpenSSL (SHA-1 of the bytes read in 64 KiB pieces, then the RSA public
// operation), and the library's modular power at key size against OpenSSL's
// for the public and the private exponent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/api/ArchiveOpen.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/signature/BigInt.h"
#include "archive/signature/StrongSignature.h"
#include "archive/testsupport/ArchiveBuilder.h"

namespace {

constexpr size_t kArchiveFileSize = 64u << 20;
// 2048 bits, the size of the generated key, of its modulus and of a signature.
constexpr size_t kKeyBytes = 256;
constexpr size_t kPiece = 64u << 10;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnContext = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Zero-pads the number at its high end to exactly `size` bytes. The usual public exponent 65537 in
// 4 bytes becomes 01 00 01 00.
std::vector<uint8_t> LittleEndian(const BIGNUM* value, size_t size) {
  std::vector<uint8_t> bytes(size);
  BN_bn2lebinpad(value, bytes.data(), static_cast<int>(size));
  return bytes;
}

Bn FromLittleEndian(const std::vector<uint8_t>& bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// One key and one signed archive on disk, made on the first Get() and shared by the benchmarks.
// The destructor removes them when the process exits normally.
struct Fixture {
  std::string folder, path;
  std::vector<uint8_t> modulus, publicExponent, privateExponent;
  uint64_t signedLength = 0;  // the archive's bytes before the signature block

  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() {
    // The file goes first, since rmdir only removes an empty folder.
    std::remove(path.c_str());
    rmdir(folder.c_str());
  }

 private:
  Fixture() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/qh-signature-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    for (auto [name, out, size] : {std::tuple{OSSL_PKEY_PARAM_RSA_N, &modulus, kKeyBytes},
                                   std::tuple{OSSL_PKEY_PARAM_RSA_E, &publicExponent, size_t{4}},
                                   std::tuple{OSSL_PKEY_PARAM_RSA_D, &privateExponent, kKeyBytes}}) {
      // Starting from null makes OpenSSL allocate the number, so each round has to free it.
      BIGNUM* value = nullptr;
      EVP_PKEY_get_bn_param(key, name, &value);
      *out = LittleEndian(value, size);
      BN_free(value);
    }
    EVP_PKEY_free(key);

    std::string content(kArchiveFileSize, '\0');
    uint32_t x = 7;
    // A linear congruential generator with a fixed start, so the content is the same on each run.
    // The top byte is taken because the low bits repeat quickly. The first step from 7 wraps to
    // 3429651764, whose top byte is 204.
    for (char& c : content) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    archive_testing::ArchiveLayout layout;
    layout.files = {{"big.bin", content}};
    const std::string archive = archive_testing::BuildArchive(layout).bytes;
    // Taken before the block is appended, so it is both the length to hash and the file offset of
    // the signature block.
    signedLength = archive.size();
    uint8_t digest[20];
    EVP_Digest(archive.data(), archive.size(), digest, nullptr, EVP_sha1(), nullptr);
    // 260 bytes: 4 leading bytes, then the 256-byte signature, which the OpenSSL benchmark reads
    // from offset 4.
    std::vector<uint8_t> block(4 + kKeyBytes);
    if (!SFileSignBuffer(digest, modulus.data(), kKeyBytes, privateExponent.data(), kKeyBytes, block.data()))
      std::abort();
    path = folder + "/signed.uvk";
    FILE* f = std::fopen(path.c_str(), "wb");
    // The block must directly follow the archive, and a short write of either one aborts, since
    // both benchmarks depend on the complete file.
    if (f == nullptr || std::fwrite(archive.data(), 1, archive.size(), f) != archive.size() ||
        std::fwrite(block.data(), 1, block.size(), f) != block.size())
      std::abort();
    // Flushes what stdio still buffers before a benchmark opens the file.
    std::fclose(f);
  }
};

void BM_AuthenticateArchive(benchmark::State& state) {
  const Fixture& fixture = Fixture::Get();
  SFileSetRepairDisabled(true);
  ArchiveHandle handle = 0;
  // Opened once, outside the loop, so only the signature check is timed.
  if (!SFileOpenArchive(fixture.path.c_str(), 1, 0, &handle)) std::abort();
  for (auto _ : state) {
    uint32_t result = 0;
    SFileAuthenticateArchiveEx(handle, &result, fixture.modulus.data(), kKeyBytes, fixture.publicExponent.data(), 4,
                               nullptr);
    // A check that failed could have stopped early, and its time would mean nothing.
    if (result != kSignatureGood) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.signedLength));
  SFileCloseArchive(handle);
}

// The peer: pread in the same pieces, OpenSSL's SHA-1 and public operation.
void BM_OpenSslSha1AndPublicKey(benchmark::State& state) {
  const Fixture& fixture = Fixture::Get();
  const int fd = open(fixture.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> piece(kPiece), block(4 + kKeyBytes);
  const Bn n = FromLittleEndian(fixture.modulus), e = FromLittleEndian(fixture.publicExponent);
  BnContext context(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (auto _ : state) {
    // Restarts the same context for each round, which avoids allocating one inside the timed loop.
    EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr);
    for (uint64_t at = 0; at < fixture.signedLength; at += kPiece) {
      // The last piece may be short: a length of 150000 is read as 65536, 65536 and 18928.
      const size_t count = std::min<uint64_t>(kPiece, fixture.signedLength - at);
      if (pread(fd, piece.data(), count, static_cast<off_t>(at)) != static_cast<ssize_t>(count)) std::abort();
      EVP_DigestUpdate(sha.get(), piece.data(), count);
    }
    uint8_t digest[20];
    EVP_DigestFinal_ex(sha.get(), digest, nullptr);
    if (pread(fd, block.data(), block.size(), static_cast<off_t>(fixture.signedLength)) !=
        static_cast<ssize_t>(block.size()))
      std::abort();
    // Skips the block's 4 leading bytes. The signature is stored little-endian, like the key's
    // numbers.
    const Bn s(BN_lebin2bn(block.data() + 4, kKeyBytes, nullptr), BN_free);
    Bn p(BN_new(), BN_free);
    // Raising the signature to the public exponent modulo n undoes the private operation and
    // yields the padded digest.
    BN_mod_exp(p.get(), s.get(), e.get(), n.get(), context.get());
    const std::vector<uint8_t> padded = LittleEndian(p.get(), kKeyBytes);
    // In little-endian order the digest occupies the 20 lowest bytes of the result. A mismatch
    // means the peer did not do the same work, so the run aborts.
    if (std::memcmp(padded.data(), digest, 20) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.signedLength));
  close(fd);
}

// A 2048-bit base to the public (arg 0) or private (arg 1) exponent.
void BM_ModExp(benchmark::State& state) {
  const Fixture& fixture = Fixture::Get();
  // Argument 0 picks the 4-byte public exponent, 1 the 256-byte private one. The private exponent
  // is far longer and needs many more squarings and multiplications.
  const std::vector<uint8_t>& exponent = state.range(0) ? fixture.privateExponent : fixture.publicExponent;
  std::vector<uint8_t> base(kKeyBytes, 0x5A);
  // The last byte is the most significant. Setting it to 1 keeps the base below the modulus, whose
  // top bit is set in a 2048-bit key.
  base.back() = 0x01;
  BigInt a, x, m, r;
  BigInt::FromBytes(&a, base.data(), base.size());
  BigInt::FromBytes(&x, exponent.data(), exponent.size());
  BigInt::FromBytes(&m, fixture.modulus.data(), fixture.modulus.size());
  for (auto _ : state) {
    BigInt::ModExp(&r, a, x, m);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(r.limbs.data());
  }
}

void BM_OpenSslModExp(benchmark::State& state) {
  const Fixture& fixture = Fixture::Get();
  const std::vector<uint8_t>& exponent = state.range(0) ? fixture.privateExponent : fixture.publicExponent;
  // The same base as in BM_ModExp, so both libraries compute the same power.
  std::vector<uint8_t> base(kKeyBytes, 0x5A);
  base.back() = 0x01;
  const Bn a = FromLittleEndian(base), x = FromLittleEndian(exponent), m = FromLittleEndian(fixture.modulus);
  Bn r(BN_new(), BN_free);
  // Shared by all rounds, so scratch numbers are reused instead of allocated each time.
  BnContext context(BN_CTX_new(), BN_CTX_free);
  for (auto _ : state) {
    BN_mod_exp(r.get(), a.get(), x.get(), m.get(), context.get());
    benchmark::DoNotOptimize(r.get());
  }
}

}  // namespace

// Wall time, so that waiting for file reads counts as well as computing.
BENCHMARK(BM_AuthenticateArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslSha1AndPublicKey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModExp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslModExp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
