/*
 * Runs the decoder over whole messages and over small pieces, since the outcome must not depend on
 * where the input is cut. Decode feeds a body and collects output, success and leftover bytes,
 * which the tests check for valid, malformed and cut-off bodies. The last test calls Process
 * directly to keep the output area tiny.
 */
#include "qhl_dl2/http/HTTPChunkedDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace qhl {
namespace {

struct Outcome {
  bool ok = true;
  bool done = false;
  std::string output;
  size_t left = 0;  // input bytes not consumed after the decoder is done
};

// Drives the decoder as the fetcher does: pieces of `step` bytes (0: all at
// once), 1024-byte output, repeating while it takes or makes bytes.
Outcome Decode(const std::string& body, size_t step, bool final = false) {
  HTTPChunkedDecoder decoder;
  Outcome outcome;
  std::string pending;
  size_t fed = 0;
  while (!decoder.IsDone()) {
    if (fed < body.size()) {
      size_t n = step == 0 ? body.size() : std::min(step, body.size() - fed);
      pending.append(body, fed, n);
      fed += n;
    }
    bool last = final && fed == body.size();
    // Framing bytes leave this sum when consumed, while data only moves from pending to output. An
    // unchanged sum once the whole body is fed ends the loop, so an unfinished message cannot hang
    // the test.
    size_t progressBefore = pending.size() + outcome.output.size();
    // One piece may need several calls: 3000 data bytes fill the 1024-byte area twice and leave
    // 952 for a third.
    for (;;) {
      char out[1024];
      size_t in = pending.size(), made = sizeof out;
      if (!decoder.Process(pending.data(), &in, out, &made, last)) {
        outcome.ok = false;
        return outcome;
      }
      outcome.output.append(out, made);
      pending.erase(0, in);
      if (decoder.IsDone() || (in == 0 && made == 0)) break;
    }
    if (fed == body.size() && !decoder.IsDone() && pending.size() + outcome.output.size() == progressBefore) break;
  }
  outcome.done = decoder.IsDone();
  // With step 7 the NEXT case stops after 21 of 24 bytes: one is pending and three were not fed,
  // which makes 4.
  outcome.left = pending.size() + (body.size() - fed);
  return outcome;
}

TEST(HTTPChunkedDecoder, DecodesWholeAndByteByByte) {
  std::string big(3000, 'z');
  struct Case {
    std::string body;
    std::string output;
    size_t left;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", 0},
      {"5\nhello\n0\n\n", "hello", 0},
      {"5;name=v\r\nhello\r\n3 \r\nabc\r\n0\r\n\r\n", "helloabc", 0},
      {"5\r\nhello\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\n", "hello", 0},
      {"0005\r\nhello\r\n000\r\n\r\nNEXT", "hello", 4},
      {"BB8\r\n" + big + "\r\n0\r\n\r\n", big, 0},
      {"0\r\n\r\n", "", 0},
  };
  for (const auto& c : cases)
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      Outcome outcome = Decode(c.body, step);
      SCOPED_TRACE(c.body.substr(0, 40) + " step " + std::to_string(step));
      EXPECT_TRUE(outcome.ok);
      EXPECT_TRUE(outcome.done);
      EXPECT_EQ(outcome.output, c.output);
      EXPECT_EQ(outcome.left, c.left);
    }
}

// The 300 spaces fill the 256-byte line buffer before an LF arrives, which must fail instead of
// waiting for ever.
TEST(HTTPChunkedDecoder, FailsOnMalformedOrStallingInput) {
  const std::string cases[] = {
      "11111111111111111\r\n",          // 17 significant digits
      "5x\r\nhello\r\n0\r\n\r\n",       // junk after the size
      "5\r\nhello\r\r\n0\r\n\r\n",      // CR where LF is due
      "5\r\nhelloXX\r\n0\r\n\r\n",      // data longer than its size
      "\r\n",                           // empty size line
      "5\r\nhello\r\n\r\n",             // empty line where the next size is due
      std::string(300, ' ') + "5\r\n",  // size line that never ends
  };
  for (const auto& body : cases)
    for (size_t step : {size_t{0}, size_t{1}}) {
      Outcome outcome = Decode(body, step);
      EXPECT_FALSE(outcome.ok) << body.substr(0, 40) << " step " << step;
    }
}

// The bodies break off inside data, before the next size line, after the zero size and between the
// last CR and LF. The final flag alone turns waiting into failure.
TEST(HTTPChunkedDecoder, FinalInputMustCompleteTheMessage) {
  for (const std::string body : {"5\r\nhel", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n", "5\r\nhello\r\n0\r\n\r"}) {
    EXPECT_FALSE(Decode(body, 0, true).ok) << body;
    Outcome open = Decode(body, 0, false);
    EXPECT_TRUE(open.ok) << body;
    EXPECT_FALSE(open.done) << body;
  }
  EXPECT_TRUE(Decode("5\r\nhello\r\n0\r\n\r\n", 0, true).done);
}

TEST(HTTPChunkedDecoder, WaitsForOutputRoom) {
  HTTPChunkedDecoder decoder;
  std::string body = "a\r\n0123456789\r\n0\r\n\r\n";
  char out[4];
  std::string output;
  size_t offset = 0;
  // Ten bytes leave in rounds of 4, 4 and 2; the bound of 20 makes a stall fail the test rather
  // than loop.
  for (int rounds = 0; !decoder.IsDone() && rounds < 20; ++rounds) {
    size_t in = body.size() - offset, made = sizeof out;
    ASSERT_TRUE(decoder.Process(body.data() + offset, &in, out, &made, false));
    offset += in;
    output.append(out, made);
  }
  EXPECT_TRUE(decoder.IsDone());
  EXPECT_EQ(output, "0123456789");
}

}  // namespace
}  // namespace qhl
