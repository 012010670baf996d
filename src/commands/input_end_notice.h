#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

// The service cannot be told that standard input has ended, so a program that reads on waits
// until its time limit. A person at the terminal is told so, once, when the run stays silent
// for a while after the input ended.
namespace zentavo::commands {

inline constexpr std::chrono::seconds kInputEndQuiet{10};

inline constexpr std::string_view kInputEndNotice =
    "zentavo: standard input has ended, and the service cannot be told so: a program that reads "
    "more input waits until its time limit";

class InputEndNotice {
 public:
  explicit InputEndNotice(std::chrono::milliseconds quiet = kInputEndQuiet) : quiet_(quiet) {}

  // Something arrived from the service: the quiet starts again.
  void activity();
  // Called by the stdin forwarder once the input has ended: waits on that thread until the run
  // has been silent for the quiet period since, then writes the notice to standard error, or
  // until the run ends, and returns.
  void waitAfterInputEnded();
  // The run is over: no notice after this returns.
  void runEnded();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds quiet_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool ended_ = false;
};

}  // namespace zentavo::commands
