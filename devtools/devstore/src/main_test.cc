// The tarvex-devstore binary: it serves, logs each call with -v, stops on SIGTERM, and refuses to
// start on a bad fixture.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace tarvex::devstore {
namespace {

TEST(DevstoreBinary, ExitsWithStatusOneOnABadFixture) {
  // The process id in the directory name keeps concurrent runs from sharing a fixture.
  auto dir = std::filesystem::temp_directory_path() / ("devstore-bad-fixture-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto fixture = dir / "fixture.json";
  // The device names a chassis that does not exist. The fixture is checked before serving, so the
  // binary must refuse to start.
  std::ofstream(fixture) << R"({"devices": [{"id": "d", "chassisId": "nope"}], "configTemplate": {}})";

  // An in-memory database is never seeded, so the given fixture is always loaded. Port 0 avoids
  // fixed ports.
  testing::ChildProcess devstore(
      TARVEX_DEVSTORE_BINARY,
      {"--db", ":memory:", "--fixture", fixture.string(), "--store-port", "0", "--reconfig-port", "0"}, {});
  // Exit code 1 is the value `fail` returns in main.
  EXPECT_EQ(devstore.wait_exit(std::chrono::seconds(20)), std::optional<int>(1));
  EXPECT_NE(devstore.stderr_text().find(R"(device #1 (id "d"): chassis_id "nope" names no chassis)"), std::string::npos)
      << devstore.stderr_text();
  std::filesystem::remove_all(dir);
}

TEST(DevstoreBinary, ServesLogsEachCallWithVerboseAndStopsCleanlyOnSigterm) {
  testing::ChildProcess devstore(TARVEX_DEVSTORE_BINARY,
                                 {"--db", ":memory:", "--store-port", "0", "--reconfig-port", "0", "-v"}, {});
  // Waits for the "Serving" line before reading the addresses from it.
  ASSERT_TRUE(devstore.wait_for_stderr("Serving", std::chrono::seconds(20))) << devstore.stderr_text();
  const std::string banner = devstore.stderr_text();
  EXPECT_NE(banner.find("seeded=from "), std::string::npos) << banner;
  auto store_at = banner.find("store=");
  ASSERT_NE(store_at, std::string::npos) << banner;
  // The address runs from just after "store=" (6 characters) to the next space.
  std::string address = banner.substr(store_at + 6, banner.find(' ', store_at) - store_at - 6);

  auto stub = store::v1::Store::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  store::v1::NoopResponse response;
  EXPECT_TRUE(stub->Noop(&context, {}, &response).ok()) << address;
  // With `-v`, each call logs its method name, so "Noop" must appear.
  EXPECT_TRUE(devstore.wait_for_stderr("Noop", std::chrono::seconds(10))) << devstore.stderr_text();

  // SIGTERM is taken by `sigwait`, so the server shuts down and exits with 0.
  devstore.kill(SIGTERM);
  EXPECT_EQ(devstore.wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
}

}  // namespace
}  // namespace tarvex::devstore
