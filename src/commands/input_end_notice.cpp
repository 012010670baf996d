#include "commands/input_end_notice.h"

#include "support/terminal.h"

namespace zentavo::commands {

void InputEndNotice::activity() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::chrono::steady_clock::now();
}

void InputEndNotice::waitAfterInputEnded() {
  std::unique_lock<std::mutex> lock(mutex_);
  last_ = std::chrono::steady_clock::now();
  for (;;) {
    if (ended_) return;
    auto due = last_ + quiet_;
    if (std::chrono::steady_clock::now() >= due) break;
    changed_.wait_until(lock, due);
  }
  // Written under the lock, so that it never follows the run's last line.
  support::term::errLine(kInputEndNotice);
}

void InputEndNotice::runEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace zentavo::commands
