#include "core/broker.h"

#include <utility>

namespace core {

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() { detach(); }

void ThreadHandle::join() {
  if (thread_.joinable()) thread_.join();
}

void ThreadHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

StartStream::Result StartStream::operator()() {
  if (!function_) return std::unexpected(config_error("start_stream already called"));
  // Moved out first so that what the function owns is released when it returns.
  Function function = std::move(function_);
  function_ = nullptr;
  return function();
}

}  // namespace core
