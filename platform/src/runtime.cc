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
    threads_.emplace_back([this] {
      tls_runtime_thread = true;
      context_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tarvex
