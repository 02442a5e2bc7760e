// The real server binary: start-up order, its failures and their log lines, the line layouts,
// and serving while Redis and the store are down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tarvex/agent/v2/agent_service.grpc.pb.h"

#include "child_process.h"
#include "fake_backend.h"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;

std::string server_path() { return build_dir() + "/agent_server/tarvex-agent-server-new"; }

class StartupTest : public ::testing::Test {
 protected:
  // Environment of a start-up that succeeds: both backends on the fake, Redis on a closed port.
  std::map<std::string, std::string> good_env() {
    return {{"STORE_URL", backend_.url()},
            {"RECONFIG_URL", backend_.url()},
            {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(redis_port_)},
            {"PORT", std::to_string(port_)},
            {"LOG_STYLE", "never"}};
  }

  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env, std::vector<std::string> args = {"--systemd"}) {
    return std::make_unique<ChildProcess>(server_path(), std::move(args), std::move(env));
  }

  std::string line(const std::string& message) { return "[INFO  tarvex_agent_server_new] " + message + "\n"; }

  FakeBackend backend_;
  int redis_port_ = free_port();
  int port_ = free_port();
};

TEST_F(StartupTest, SuccessfulStartUpLogsEachStepInOrder) {
  auto server = start(good_env());
  ASSERT_TRUE(server->wait_for_stderr("for http\n", 20s)) << server->stderr_text();
  std::string url = backend_.url();
  EXPECT_EQ(server->stderr_text(),
            line("Connected to store service store_url=" + url) +
                line("Connected to reconfig service reconfig_url=" + url) +
                line("Connected to Redis redis_url=redis://127.0.0.1:" + std::to_string(redis_port_)) +
                line("Listening on 0.0.0.0:" + std::to_string(port_) + " for http"));
  // Both backends were proved alive with Noop before serving.
  EXPECT_EQ(backend_.methods_called(),
            (std::vector<std::string>{"/tarvex.store.v1.Store/Noop", "/tarvex.reconfig.v1.Reconfig/Noop"}));
}

TEST_F(StartupTest, DefaultLayoutCarriesTheTimestamp) {
  auto server = start(good_env(), {});
  ASSERT_TRUE(server->wait_for_stderr("for http\n", 20s)) << server->stderr_text();
  std::regex layout(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tarvex_agent_server_new\] Listening on 0\.0\.0\.0:\d+ for http)");
  EXPECT_TRUE(std::regex_search(server->stderr_text(), layout)) << server->stderr_text();
}

TEST_F(StartupTest, PasswordsAreNeverLogged) {
  auto env = good_env();
  env["STORE_URL"] = "http://user:s3cret@127.0.0.1:" + std::to_string(backend_.port());
  env["REDIS_URL"] = "redis://admin:s3cret@127.0.0.1:" + std::to_string(redis_port_) + "/2";
  auto server = start(env);
  ASSERT_TRUE(server->wait_for_stderr("for http\n", 20s)) << server->stderr_text();
  auto text = server->stderr_text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("store_url=http://user@127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("redis_url=redis://admin@127.0.0.1:" + std::to_string(redis_port_) + "/2"), std::string::npos)
      << text;
}

struct FailureCase {
  std::string name;
  std::map<std::string, std::string> env;  // over the good environment
  std::vector<std::string> must_contain;  // in this order
  std::vector<std::string> must_not_contain;
};

TEST_F(StartupTest, EveryStartUpFailureEndsWithErrorAndStatusOne) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(free_port());
  const std::vector<FailureCase> cases = {
      {"invalid store URL", {{"STORE_URL", "not a url"}}, {"Error: "}, {"["}},
      {"store unreachable",
       {{"STORE_URL", unreachable}},
       {"[ERROR tarvex_agent_server_new] Failed connecting to store service\n", "Error: "},
       {"Connected"}},
      {"reconfig unreachable",
       {{"RECONFIG_URL", unreachable}},
       {"Connected to store service", "[ERROR tarvex_agent_server_new] Failed connecting to reconfig service\n",
        "Error: "},
       {"Connected to reconfig"}},
      {"redis over TLS",
       {{"REDIS_URL", "rediss://127.0.0.1:6379"}},
       {"Connected to reconfig service", "Error: can't connect with TLS, the feature is not enabled\n"},
       {"Connected to Redis"}},
      {"redis URL does not parse", {{"REDIS_URL", "nonsense"}}, {"Connected to reconfig service", "Error: "},
       {"Connected to Redis"}},
      {"port of letters", {{"PORT", "abc"}}, {"Connected to Redis", "Error: "}, {"Listening"}},
      {"port with a leading space", {{"PORT", " 3004"}}, {"Connected to Redis", "Error: "}, {"Listening"}},
      {"port out of range", {{"PORT", "70000"}}, {"Connected to Redis", "Error: "}, {"Listening"}},
  };
  for (const auto& c : cases) {
    auto env = good_env();
    for (const auto& [k, v] : c.env) env[k] = v;
    auto server = start(env);
    auto status = server->wait_exit(30s);
    auto text = server->stderr_text();
    EXPECT_EQ(status, 1) << c.name << "\n" << text;
    std::size_t at = 0;
    for (const auto& part : c.must_contain) {
      auto found = text.find(part, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": missing " << part << " in\n" << text;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const auto& part : c.must_not_contain) {
      EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": unexpected " << part << " in\n" << text;
    }
    // The error is the last line.
    EXPECT_EQ(text.rfind("Error: "), text.rfind('\n', text.size() - 2) + 1) << c.name << "\n" << text;
  }
}

TEST_F(StartupTest, StoreNoopFailureEndsStartUpWithoutALogLine) {
  backend_.push_answer(kStoreNoop, Answer::failure(grpc::StatusCode::FAILED_PRECONDITION, "store is read-only"));
  auto server = start(good_env());
  EXPECT_EQ(server->wait_exit(30s), 1);
  EXPECT_EQ(server->stderr_text(), "Error: store is read-only\n");
}

TEST_F(StartupTest, PortInUseFailsAfterTheListeningLine) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto server = start(good_env());
  EXPECT_EQ(server->wait_exit(30s), 1);
  auto text = server->stderr_text();
  auto listening = text.find("Listening on 0.0.0.0:" + std::to_string(port_) + " for http\nError: ");
  EXPECT_NE(listening, std::string::npos) << text;
  close(fd);
}

TEST_F(StartupTest, CommandLineErrorsPrintUsageAndExitOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"extra"}, {"-d", "-d"}}) {
    auto server = start(good_env(), args);
    EXPECT_EQ(server->wait_exit(10s), 1) << args[0];
    EXPECT_NE(server->stderr_text().find("Usage:"), std::string::npos) << server->stderr_text();
  }
  auto version = start(good_env(), {"-V"});
  EXPECT_EQ(version->wait_exit(10s), 0);
  EXPECT_EQ(version->stdout_text(), "tarvex-agent-server-new 2.2.7\n");
}

// The store going away after start-up: calls that need it fail with UNAVAILABLE while the
// process keeps serving, and succeed again once the store is back, without a restart.
TEST_F(StartupTest, StoreOutageIsPassedThroughAndRecovered) {
  auto server = start(good_env());
  ASSERT_TRUE(server->wait_for_stderr("for http\n", 20s)) << server->stderr_text();
  // The listening line is written before the port is bound: wait for the connection.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  auto stub = tarvex::agent::v2::Agent::NewStub(channel);
  auto get_config = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    tarvex::agent::v2::GetConfigRequest request;
    request.set_id("c1");
    tarvex::agent::v2::GetConfigResponse response;
    return stub->GetConfig(&context, request, &response);
  };
  auto noop = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    tarvex::agent::v2::NoopResponse response;
    return stub->Noop(&context, tarvex::agent::v2::NoopRequest(), &response);
  };
  auto first = get_config();
  ASSERT_TRUE(first.ok()) << first.error_code() << " " << first.error_message();

  backend_.stop();
  auto down = get_config();
  EXPECT_EQ(down.error_code(), grpc::StatusCode::UNAVAILABLE) << down.error_message();
  EXPECT_TRUE(noop().ok());

  ASSERT_TRUE(backend_.restart());
  // The server's channel reconnects within its bounded back-off (at most 2 s); nothing signals
  // that to a client, so try a bounded number of times.
  grpc::Status back;
  for (int attempt = 0; attempt < 50 && !(back = get_config()).ok(); ++attempt) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back.ok()) << back.error_message();
  EXPECT_FALSE(server->wait_exit(0ms).has_value()) << "the server kept running";
}

// A client on another gRPC stack lists the services, fetches the store's schema by symbol, and
// calls Noop and UpdateAgentAction while neither the store nor Redis can be reached.
TEST_F(StartupTest, ServesWithoutStoreAndRedisToAnotherClientStack) {
  auto server = start(good_env());
  ASSERT_TRUE(server->wait_for_stderr("for http\n", 20s)) << server->stderr_text();
  backend_.stop();
  ChildProcess client("/usr/bin/python3",
                      {source_dir() + "/tests/e2e/agent_client.py", "127.0.0.1:" + std::to_string(port_),
                       source_dir() + "/proto"},
                      {});
  EXPECT_EQ(client.wait_exit(60s), 0) << client.stderr_text();
  EXPECT_EQ(client.stdout_text(),
            "services: tarvex.agent.v2.Agent grpc.reflection.v1.ServerReflection\n"
            "tarvex.store.v1.Store is in tarvex/store/v1/store_service.proto\n"
            "unknown symbol: NOT_FOUND\n"
            "Noop: OK\n"
            "UpdateAgentAction: OK\n");
}

}  // namespace
}  // namespace tarvex::testing
