// The process's asynchronous runtime.
#include "runtime.h"

namespace tarvex {
namespace {
thread_local bool tls_runtime_thread = false;
}  // namespace

bool Runtime::on_runtime_thread() { return tls_runtime_thread; }

Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    ++running_;
    threads_.emplace_back([this] {
      tls_runtime_thread = true;
      context_.run();
      std::lock_guard lock(mu_);
      --running_;
      finished_.notify_all();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Without the guard, run() returns once every pending operation has completed, so that no
  // gRPC completion arrives for a context that is gone. Work that never ends is cut off.
  work_.reset();
  {
    std::unique_lock lock(mu_);
    finished_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
  }
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tarvex
