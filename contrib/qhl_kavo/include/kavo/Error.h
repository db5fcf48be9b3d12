#pragma once

// Result codes of the content library. 0 is success, -1 cancellation, positive
// values are failures; E_ASYNC means the answer arrives later through a token.

namespace crv::log {
class Record;
}

namespace kavo {

enum Error : int {
  E_CANCEL = -1,
  E_SUCCESS = 0,
  E_FAILURE = 1,
  E_INVALID_ARGUMENT = 2,
  E_UNSUPPORTED_QUERY_TYPE = 3,
  E_INVALID_KEY_FORMAT = 4,
  E_NOT_FOUND = 5,
  E_NOT_AVAILABLE = 6,
  E_EXISTS = 7,
  E_DELETED = 8,
  E_IS_DIRECTORY = 9,
  E_NOT_DIRECTORY = 10,
  E_END = 11,
  E_ACCESS_DENIED = 12,
  E_INSUFFICIENT_CAPACITY = 13,
  E_DISK_FULL = 14,
  E_IO_ERROR = 15,
  E_DATA_ERROR = 16,
  E_INTERNAL_DATA_ERROR = 17,
  E_MISSING_CRYPTKEY = 18,
  E_INVALID_PANGOLINKEY = 19,
  E_NOT_VERIFIED = 20,
  E_NOT_ALIGNED = 21,
  E_ASYNC = 22,
  E_INVALID_PATH = 23,
  E_ROLLBACK = 24,
  E_STORAGE_INIT = 25,
  E_INVALID_SEGMENT = 26,
  E_BUSY = 27,
};

// The code's name ("E_ASYNC"), or "<invalid>" outside -1..27.
const char* GetErrorName(int code);
// Adds the code's name as a string argument.
crv::log::Record& AddErrorToLog(crv::log::Record& record, int code);

}  // namespace kavo
