// tarvex-fake-backend: serves Store and Reconfig with empty OK answers, for running the server by hand.
#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "fake_backend.h"

int main(int argc, char** argv) {
  CLI::App app{"Fake Store and Reconfig backends answering every method with an empty OK message."};
  int store_port = 3001;
  int reconfig_port = 3003;
  app.add_option("--store-port", store_port, "Port of the Store service")->check(CLI::Range(1, 65535));
  app.add_option("--reconfig-port", reconfig_port, "Port of the Reconfig service")->check(CLI::Range(1, 65535));
  CLI11_PARSE(app, argc, argv);

  // Blocked before gRPC starts its threads, so that they inherit the mask and only sigwait sees the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Each backend serves both services; the port tells the server which one it means.
  tarvex::testing::FakeBackend store(store_port);
  tarvex::testing::FakeBackend reconfig(reconfig_port);
  if (!store.serving() || !reconfig.serving()) {
    std::fprintf(stderr, "tarvex-fake-backend: cannot listen on 127.0.0.1:%d and 127.0.0.1:%d\n", store_port,
                 reconfig_port);
    return 1;
  }
  std::printf("tarvex-fake-backend: Store on %s, Reconfig on %s\n", store.address().c_str(),
              reconfig.address().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
