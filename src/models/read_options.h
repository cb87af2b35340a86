// Options of the readers of API records (ReadTask, ReadProcess, ReadErrorResponse).
// Pure; any thread.
#pragma once

namespace kestrane::models {

// What may follow the JSON value of a text that is read as a record.
enum class TrailingData {
  kReject,  // only white space: the text is exactly one JSON value
  kIgnore,  // anything: the record is the text's first JSON value (request bodies)
};

}  // namespace kestrane::models
