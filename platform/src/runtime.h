// The process's asynchronous runtime: one io_context run by a pool of threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

class Runtime {
 public:
  // threads == 0: one per processor.
  explicit Runtime(unsigned threads = 0);
  // Lets outstanding work (operations still awaiting gRPC) finish for a bounded time, then stops
  // the context and joins the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  void stop();

  // True on a thread of any Runtime's pool (and nowhere else, e.g. not on gRPC's threads).
  static bool on_runtime_thread();

 private:
  boost::asio::io_context context_;
  // Handlers wait on gRPC events that Asio cannot see; the guard keeps run() from returning.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
  std::mutex mu_;
  std::condition_variable finished_;
  unsigned running_ = 0;
};

}  // namespace tarvex
