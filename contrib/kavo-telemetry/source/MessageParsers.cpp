/*
 * Turns the text pairs of one analytic line into typed protobuf fields, with one ParseField per
 * message kind. Most parsers test one selecting key and return whether its value is theirs;
 * TelemetryLogParser::HandleEntry abandons the line on false, while keys a parser does not know
 * are passed over. HandleEntry later sends the extra fields through the same methods, which is how
 * a later value replaces an earlier one; only the unrecognized parser's data accumulates. The
 * number helpers report no errors, so a malformed value still sets its field, to whatever leading
 * number was found or to 0.
 */
#include "contrib/kavo-telemetry/source/MessageParsers.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace kavo {

int64_t ParseInt64(const std::string& value) {
  // strtoll skips leading blanks, stops at the first non-digit, gives 0
  // without a number and saturates at the 64-bit limits.
  return static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10));
}

int32_t ParseInt32(const std::string& value) {
  // Reading at 64 bits first lets the clamp see the real magnitude: 99999999999999 fits here and
  // becomes INT32_MAX, where a plain narrowing would keep just the low 32 bits.
  const int64_t wide = ParseInt64(value);
  if (wide > INT32_MAX) return INT32_MAX;
  if (wide < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(wide);
}

float ParseFloat(const std::string& value) {
  const double wide = std::strtod(value.c_str(), nullptr);
  // Narrowing a finite double beyond the float range is undefined; such a
  // value saturates like the integer fields do.
  if (std::isfinite(wide)) {
    if (wide > FLT_MAX) return FLT_MAX;
    if (wide < -FLT_MAX) return -FLT_MAX;
  }
  // Infinity and NaN skip the clamp and convert as they are, since float can represent both.
  return static_cast<float>(wide);
}

bool CompactionMessageParser::ParseField(const std::string& key, const std::string& value) {
  // The pair is a filter and is not stored: summary=other ends the line, summary=defrag lets it
  // continue.
  if (key == "summary") return value == "defrag";
  if (key == "product")
    message_.set_product(value);
  else if (key == "processing_time")
    message_.set_processing_time(ParseInt32(value));
  else if (key == "estimate_bytes")
    message_.set_estimated_compaction_bytes(ParseInt64(value));
  else if (key == "estimate_ratio")
    message_.set_estimated_compaction_ratio(ParseFloat(value));
  else if (key == "removed_bytes")
    message_.set_removed_bytes(ParseInt64(value));
  else if (key == "removed_ratio")
    message_.set_removed_ratio(ParseFloat(value));
  else if (key == "defrag_available_bytes")
    message_.set_available_defrag_bytes(ParseInt64(value));
  else if (key == "defrag_available_ratio")
    message_.set_available_defrag_ratio(ParseFloat(value));
  return true;
}

bool DownloadPerformanceMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "summary") return value == "performance";
  if (key == "product")
    message_.set_product(value);
  else if (key == "hostname")
    message_.set_hostname(value);
  else if (key == "hostip")
    message_.set_hostip(value);
  else if (key == "avgthroughput")
    message_.set_average_throughput(ParseFloat(value));
  else if (key == "totalbytes")
    message_.set_total_bytes(ParseInt64(value));
  else if (key == "num3xx")
    message_.set_error3xx(ParseInt32(value));
  else if (key == "num4xx")
    message_.set_error4xx(ParseInt32(value));
  else if (key == "num404")
    message_.set_error404(ParseInt32(value));
  else if (key == "num5xx")
    message_.set_error5xx(ParseInt32(value));
  return true;
}

// Fields the line never set read as 0 here, so hostname=cdn with avgthroughput=5.5 sends nothing,
// while num404=2 alone is enough. HandleEntry asks before it applies the extra fields, so those
// cannot turn an idle summary into a message.
bool DownloadPerformanceMessageParser::ShouldSend() {
  return message_.total_bytes() != 0 || message_.error3xx() != 0 || message_.error4xx() != 0 ||
         message_.error404() != 0 || message_.error5xx() != 0;
}

bool TransparentProxyMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "pattern") {
    // The flag is only ever set, never cleared: after one match, a later pattern=other changes
    // nothing.
    if (value == "transparentProxy") patternMatched_ = true;
  } else if (key == "product") {
    message_.set_product(value);
  } else if (key == "status") {
    message_.set_status(value);
  } else if (key == "path") {
    message_.set_server_path(value);
  } else if (key == "host_one") {
    message_.set_host_one(value);
  } else if (key == "host_two") {
    message_.set_host_two(value);
  }
  // Checked after the assignment, so path=/a ahead of the pattern is stored and then vetoed; the
  // caller drops the parser together with its half-filled message.
  return patternMatched_;
}

bool TruncatedErrorMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "error") return value == "truncated";
  if (key == "product")
    message_.set_product(value);
  else if (key == "host")
    message_.set_host(value);
  else if (key == "addr")
    message_.set_addr(value);
  else if (key == "path")
    message_.set_path(value);
  else if (key == "status")
    message_.set_status(ParseInt32(value));
  return true;
}

bool GarbageCollectionMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "action") return value == "garbage_collection";
  if (key == "product")
    message_.set_product(value);
  else if (key == "spans_diff")
    message_.set_spans_delta(ParseInt64(value));
  else if (key == "bytes_diff")
    message_.set_bytes_delta(ParseInt64(value));
  return true;
}

// The counts saturate as 32-bit numbers, but removed_idx is an exact, case-sensitive comparison:
// "true" gives true, and "True" or "1" sets the field to false.
bool RepairSummaryMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "summary") return value == "repair";
  if (key == "product")
    message_.set_product(value);
  else if (key == "deleted_keys")
    message_.set_deleted_keys(ParseInt32(value));
  else if (key == "overlapped_spans")
    message_.set_overlapped_spans(ParseInt32(value));
  else if (key == "smaller_than_header")
    message_.set_files_smaller_than_header(ParseInt32(value));
  else if (key == "over_max_size")
    message_.set_files_exceeding_max_size(ParseInt32(value));
  else if (key == "overlapped_records")
    message_.set_overlapped_records(ParseInt32(value));
  else if (key == "unrecognized_records")
    message_.set_unrecognized_records(ParseInt32(value));
  else if (key == "short_records")
    message_.set_short_records(ParseInt32(value));
  else if (key == "restored_records")
    message_.set_restored_records(ParseInt32(value));
  else if (key == "restored_index")
    message_.set_restored_indices(ParseInt32(value));
  else if (key == "removed_idx")
    message_.set_removed_index_files(value == "true");
  return true;
}

// No key selects here, so level and subsystem alone decide. Unlike in the truncated-error parser,
// error is payload: any text is accepted and stored.
bool RepairFailureMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "product")
    message_.set_product(value);
  else if (key == "path")
    message_.set_path(value);
  else if (key == "error")
    message_.set_error(value);
  else if (key == "errorcode")
    message_.set_error_code(ParseInt32(value));
  return true;
}

bool UnrecognizedMessageParser::ParseField(const std::string& key, const std::string& value) {
  if (key == "product") {
    message_.set_product(value);
    return true;
  }
  // Values arrive already unescaped, so a '|' inside one is copied as it is and looks like a
  // separator in data. Extra fields other than the product end up here too.
  std::string& data = *message_.mutable_data();
  // Only the first pair adds the leading bar, and each pair closes with its own: a=1 gives
  // "|a=1|", then b=x=y gives "|a=1|b=x=y|".
  if (data.empty()) data += '|';
  data += key;
  data += '=';
  data += value;
  data += '|';
  return true;
}

}  // namespace kavo
