// Taking over what the program prints on standard error (ostrel::PrintStderr) for the life
// of an object, so a test reads exactly the texts it caused.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ostrel/print_stderr.h"

namespace testutil {

class StderrCapture {
 public:
  StderrCapture() : texts_(std::make_shared<Texts>()) {
    // The sink holds the texts itself: a thread still inside it after the capture ended
    // writes into them, not into a destroyed object.
    previous_ = ostrel::SetStderrSink([texts = texts_](std::string_view text) {
      std::lock_guard lock(texts->mu);
      texts->all += text;
    });
  }
  ~StderrCapture() { ostrel::SetStderrSink(std::move(previous_)); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything printed so far.
  std::string Text() const {
    std::lock_guard lock(texts_->mu);
    return texts_->all;
  }

 private:
  struct Texts {
    std::mutex mu;
    std::string all;
  };
  std::shared_ptr<Texts> texts_;
  ostrel::StderrSink previous_;
};

}  // namespace testutil
