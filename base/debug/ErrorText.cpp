/*
 * Builds the readable texts of an error record from its fields and writes them into fixed buffers
 * in record.texts. That pointer must be set, and its message and bundle path filled, before the
 * formatters run, since they are copied from there.
 */
#include "base/debug/ErrorText.h"

#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {

const char* GetErrorName(uint32_t code) {
  switch (code) {
    case kFatalExceptionCode:
      return "Fatal Exception";
    case kAssertionFailureCode:
      return "Assertion Failure";
    default:
      return "Unknown Error";
  }
}

void FormatCriticalErrorText(ErrorRecord& record) {
  ErrorTexts& t = *record.texts;
  TextSink out(t.criticalErrorText, sizeof t.criticalErrorText);
  out.AppendFormat("This application has encountered a critical error:\n\n%s\n", t.message);
  out.AppendFormat("Program:\t%s\n", t.bundlePath);
  // An assertion uses name and detail as file and expression; other codes use the same fields as
  // exception name and description.
  if (record.code == kAssertionFailureCode) {
    out.AppendFormat("File:\t%s\nLine:\t%d\n", record.name ? record.name : "", record.line);
    out.AppendFormat("Expression:\t%s\n", record.detail ? record.detail : "");
  } else {
    out.AppendFormat("Exception:\t%s\n", record.name ? record.name : "");
    out.AppendFormat("\n%s\n\n", record.detail ? record.detail : "");
  }
  out.AppendFormat("Crashed Thread:\t0x%08x\n", record.crashContext ? record.crashContext->thread : 0u);
}

void FormatErrorLine(ErrorRecord& record) {
  ErrorTexts& t = *record.texts;
  TextSink out(t.errorLine, sizeof t.errorLine);
  if (record.name && *record.name) out.AppendFormat("%.127s", record.name);
  if (record.line > 0) out.AppendFormat("(%u)", unsigned(record.line));
  out.AppendFormat(" : error %u: ", record.code);
  out.Append(t.message);
}

}  // namespace Corvanta::Debug
