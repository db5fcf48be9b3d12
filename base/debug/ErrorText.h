#pragma once

#include "base/debug/ErrorRecord.h"

namespace Corvanta::Debug {

// The text for a user, into the record's critical-error text: the message, the
// program, the assertion's file, line and expression or the exception's name
// and description, and the crashed thread.
void FormatCriticalErrorText(ErrorRecord& record);

// The one-line form, into the record's error line: "file(line) : error code: message".
void FormatErrorLine(ErrorRecord& record);

}  // namespace Corvanta::Debug
