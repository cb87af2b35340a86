// Which requests the handlers answer at once: the reads of one task, one process or one task's
// processes, and the two document routes. Each reads a bounded amount, on a reading connection
// of the store that never waits for a writer, and calls no other program, so the API server
// may answer them on its I/O thread instead of handing them to a worker; everything else (the
// lists, the streams, creates, stops and retries) may take long and is handed over. Used when
// the service wires the API server; any thread, no state.
#pragma once

#include "restapi/http_message.h"

namespace kestrane::handlers {

[[nodiscard]] bool AnswersAtOnce(const restapi::Request& request);

}  // namespace kestrane::handlers
