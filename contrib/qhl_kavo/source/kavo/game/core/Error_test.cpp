/*
 * Checks error names, span clipping, the translation of errno values for each kind of system call,
 * and the text that keys, spans and codes leave in a log record. The errno test walks a table of
 * calls against a fixed list of errors, while the log test captures emitted records and compares
 * the finished message.
 */
#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavo {
namespace {

TEST(ErrorTest, NamesCoverTheRangeOnly) {
  EXPECT_STREQ(GetErrorName(E_CANCEL), "E_CANCEL");
  EXPECT_STREQ(GetErrorName(0), "E_SUCCESS");
  // Code 22 sits in slot 23, so a name inserted or dropped before it shows up here.
  EXPECT_STREQ(GetErrorName(22), "E_ASYNC");
  EXPECT_STREQ(GetErrorName(E_BUSY), "E_BUSY");
  EXPECT_STREQ(GetErrorName(28), "<invalid>");
  EXPECT_STREQ(GetErrorName(-2), "<invalid>");
}

TEST(FileSpanTest, Clip) {
  FileSpan s{100, 50};
  // The limit is an end position, not a length: 120 - 100 leaves 20 bytes.
  EXPECT_EQ(s.Clip(120), (FileSpan{100, 20}));
  // A limit before the start gives an empty span that keeps its offset.
  EXPECT_EQ(s.Clip(90), (FileSpan{100, 0}));
  EXPECT_EQ(s.Clip(1000), s);
  // An open-ended span takes its end from the limit: 64 - 10 = 54.
  EXPECT_EQ((FileSpan{10, kSpanToEnd}).Clip(64), (FileSpan{10, 54}));
}

TEST(SystemErrorTest, MappingPerCall) {
  using C = SystemCall;
  // The order here sets the columns below: e[i] and logged[i] both belong to errs[i].
  const int errs[] = {ENOENT, EPERM, EACCES, ENOTDIR, ENOSPC, EIO};
  struct Row {
    C call;
    Error e[6];
    bool logged[6];
  } rows[] = {
      {C::kOpenFile,
       {E_NOT_FOUND, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_INSUFFICIENT_CAPACITY, E_IO_ERROR},
       {0, 1, 1, 1, 1, 1}},
      {C::kStat,
       {E_NOT_FOUND, E_ACCESS_DENIED, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR},
       {0, 1, 1, 1, 1, 1}},
      {C::kUnlink,
       {E_NOT_FOUND, E_ACCESS_DENIED, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR},
       {0, 1, 1, 1, 1, 1}},
      {C::kRename,
       {E_NOT_FOUND, E_ACCESS_DENIED, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR},
       {1, 1, 1, 1, 1, 1}},
      {C::kOpenDirectory,
       {E_NOT_FOUND, E_ACCESS_DENIED, E_ACCESS_DENIED, E_NOT_DIRECTORY, E_IO_ERROR, E_IO_ERROR},
       {1, 1, 1, 1, 1, 1}},
      {C::kMakeDirectory,
       {E_IO_ERROR, E_IO_ERROR, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR},
       {1, 1, 1, 1, 1, 1}},
      {C::kCloseFile,
       {E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_INSUFFICIENT_CAPACITY, E_IO_ERROR},
       {1, 1, 1, 1, 1, 1}},
      {C::kReadWriteSeek, {E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR}, {0, 0, 0, 0, 0, 0}},
      {C::kFstatOrReadDirectory,
       {E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR},
       {1, 1, 1, 1, 1, 1}},
  };
  for (const auto& r : rows) {
    for (int i = 0; i < 6; ++i) {
      // All rows share these two checks, so the streamed call number and errno tell which cell
      // failed.
      EXPECT_EQ(MapSystemError(r.call, errs[i]), r.e[i]) << static_cast<int>(r.call) << " errno " << errs[i];
      EXPECT_EQ(IsSystemErrorLogged(r.call, errs[i]), r.logged[i]) << static_cast<int>(r.call) << " errno " << errs[i];
    }
  }
}

}  // namespace
}  // namespace kavo

#include "base/log/crv/Record.h"
#include "kavo/Key.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

TEST(LogFormsTest, KeysSpansAndCodesPrintAsText) {
  test::LogCapture log;
  crv::log::Record r(crv::log::LEVEL_ERROR, "Test", __FILE__, __LINE__, "key %s span %s code %s");
  // Mixed-case input comes out in lower case.
  AddKeyToLog(r, Key::FromHex("00ABff"));
  AddFileSpanToLog(r, FileSpan{0, 4096});
  AddErrorToLog(r, E_NOT_FOUND);
  r.Emit();
  EXPECT_EQ(log.LastMessage(), "key 00abff span {offset=0,size=4096} code E_NOT_FOUND");
  crv::log::Record big(crv::log::LEVEL_ERROR, "Test", __FILE__, __LINE__, "%s");
  // The largest 64-bit values show that both fields print unsigned and in full, 20 digits each.
  AddFileSpanToLog(big, FileSpan{~0ull, ~0ull}).Emit();
  EXPECT_EQ(log.LastMessage(), "{offset=18446744073709551615,size=18446744073709551615}");
}

}  // namespace
}  // namespace kavo
