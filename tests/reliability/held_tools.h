// A tools directory for the kestrane binary whose `unitspawn` can be held at chosen points, so
// that a race test places a client's requests, or a kill, exactly while a launch or a stop is
// inside its tool run: the wrapper runs the real unitspawn, and a form that the test armed
// ("run", "stop" or "cleanup", before or after the real run; once per arming) first reports
// itself and then waits until the test releases it. A held run outlives a killed service, as
// a real one would. Test-only; one test thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestrane::testing {

struct HeldRun {
  std::string form;  // "run", "stop", "cleanup"
  std::string when;  // "before" or "after" the real run
  std::string unit;
};

class HeldTools {
 public:
  // Makes `dir` (a fresh directory) hold the wrapper, the real limitexec and the hold fifos.
  explicit HeldTools(const std::string& dir);
  ~HeldTools();
  HeldTools(const HeldTools&) = delete;
  HeldTools& operator=(const HeldTools&) = delete;

  // The directory to name as the service's tools directory.
  const std::string& dir() const { return dir_; }

  // The next run of `form` holds `when` ("before" or "after" its real run).
  void Arm(const std::string& form, const std::string& when);
  // The next held run, once it reports itself (`deadline` at most).
  std::optional<HeldRun> WaitHeld(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Lets a held run go on.
  void Release(const HeldRun& run);

 private:
  std::string dir_;
  int held_ = -1;  // the report fifo, open read-write so that it never ends
};

}  // namespace kestrane::testing
