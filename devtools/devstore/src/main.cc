// tarvex-devstore: a small persistent Store and Reconfig service for running the agent server locally.
#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include "devstore_server.h"
#include "fixture.h"
#include "logger.h"

namespace {

constexpr std::string_view kLogTarget = "tarvex_devstore::main";

// Logs the failure with the status message and yields exit code 1, which main_test expects on a
// bad fixture.
int fail(std::string_view what, const grpc::Status& status) {
  tarvex::logging::error(kLogTarget, what, {{"error", status.error_message()}});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development Store and Reconfig service on SQLite, seeded from a fixture on first start."};
  tarvex::devstore::ServerOptions options;
  // The default database path is relative to the working directory.
  std::string db_path = "./var/devstore.sqlite3";
  std::string fixture_path = TARVEX_DEVSTORE_FIXTURE;
  bool verbose = false;
  // Port 0 is accepted. main_test passes it and then reads the real address back from the
  // "Serving" log line.
  app.add_option("--store-port", options.store_port, "Port of the Store service")->check(CLI::Range(0, 65535));
  app.add_option("--reconfig-port", options.reconfig_port, "Port of the Reconfig service")->check(CLI::Range(0, 65535));
  app.add_option("--listen", options.listen_address, "Address to listen on");
  app.add_option("--db", db_path, "SQLite database file, or :memory:");
  app.add_option("--fixture", fixture_path, "Seed data for an empty database");
  // A chunk travels in one message, and clients refuse messages over 4 MiB by default.
  app.add_option("--chunk-size", options.chunk_size, "Bytes per chunk of a file download")
      ->check(CLI::Range(std::size_t{1}, (std::size_t{4} << 20) - 1024));
  app.add_flag("-v,--verbose", verbose, "A log line per call");
  // Returns from `main` on `--help` or on options that fail their checks.
  CLI11_PARSE(app, argc, argv);

  // `--verbose` lowers the level to Debug, which is where the per-call log lines appear.
  tarvex::logging::install({.max_level = verbose ? tarvex::logging::Level::Debug : tarvex::logging::Level::Info,
                            .target_prefix = "tarvex_devstore",
                            .timestamps = true,
                            .color = tarvex::logging::color_choice_from(std::getenv("LOG_STYLE"))});

  // Blocked before gRPC starts its threads, so that they inherit the mask and only sigwait sees the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Both signals are blocked here in the main thread, before any server thread exists.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // ":memory:" is SQLite's in-memory database, so there is no directory to create. Such a database
  // is empty and seeded on every start.
  if (db_path != ":memory:") {
    auto parent = std::filesystem::path(db_path).parent_path();
    std::error_code error;
    // A bare file name has an empty parent, so nothing is created. An existing directory is not an
    // error.
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) return fail("Cannot create the database directory", {grpc::StatusCode::UNAVAILABLE, error.message()});
  }
  auto database = tarvex::devstore::StoreDatabase::open(db_path);
  if (!database.ok()) return fail("Cannot open the database", database.status());
  // Shared so that the server gets the same database.
  std::shared_ptr<tarvex::devstore::StoreDatabase> shared_database = std::move(*database);
  // Seeding finishes before the server starts, so no client sees an unseeded store.
  auto seeded = tarvex::devstore::seed_if_empty(*shared_database, fixture_path);
  if (!seeded.ok()) return fail("Cannot seed the database", seeded.status());

  auto server = tarvex::devstore::DevStoreServer::start(shared_database, options);
  if (!server.ok()) return fail("Cannot start", server.status());
  // main_test parses the "store=" and "seeded=from " fields of this line.
  tarvex::logging::info(kLogTarget, "Serving",
                        {{"store", (*server)->store_address()},
                         {"reconfig", (*server)->reconfig_address()},
                         {"db", db_path},
                         {"seeded", *seeded ? "from " + fixture_path : std::string("no, records kept")}});

  int signal = 0;
  // Blocks until SIGINT or SIGTERM arrives and stores which one it was.
  sigwait(&stop_signals, &signal);
  tarvex::logging::info(kLogTarget, "Shutting down", {{"signal", std::to_string(signal)}});
  (*server)->shutdown();
  // Exit code 0 after shutdown is what main_test checks after SIGTERM.
  return 0;
}
