// A real Agent service on loopback in front of a fake store and reconfiguration backend, shared by
// the handlers' tests: each test scripts the fake, calls the service through a generated stub and
// checks what the agent got and what the backend was asked.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "dispatch.h"
#include "fake_backend.h"
#include "redis.h"
#include "redis_server.h"
#include "runtime.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace tarvex::agent_server::v2 {

class HandlerTest : public ::testing::Test {
 protected:
  // Long enough never to be reached by a healthy test, short enough that a broken one ends.
  static constexpr std::chrono::seconds kWait{20};

  void SetUp() override {
    auto backend_channel = grpc::CreateChannel(backend_.address(), grpc::InsecureChannelCredentials());
    auto server_object = std::make_shared<AgentGrpcServerV2>();
    server_object->message_counter = new_message_counter();
    server_object->reconfig_channel = backend_channel;
    server_object->store_channel = backend_channel;
    server_object_ = server_object;
    service_ = std::make_unique<AgentService>(runtime_.executor(), server_object);

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = agent::v2::Agent::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + kWait);
      server_->Wait();
    }
  }

  // A client context with a deadline and, when given, the front end's user id.
  static std::unique_ptr<grpc::ClientContext> agent_context(const std::string& user_id = "") {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + kWait);
    if (!user_id.empty()) context->AddMetadata("currentuserid", user_id);
    return context;
  }

  // Gives the service object a Redis pool; call it before the test's first call, since the
  // service reads the object without a lock.
  std::shared_ptr<redis::Pool> use_redis(const std::string& url,
                                         std::size_t connections = redis::kDefaultMaxConnections,
                                         std::chrono::milliseconds timeout = redis::kDefaultTimeout) {
    auto client = parse_redis_url(url);
    EXPECT_TRUE(client.ok()) << url;
    if (!client.ok()) return nullptr;
    auto pool = std::make_shared<redis::Pool>(runtime_.executor(), *client, connections, timeout);
    server_object_->redis_client = *client;
    server_object_->redis_pool = pool;
    return pool;
  }

  // Declared first: destroyed last, after the server has finished its calls.
  Runtime runtime_{2};
  testing::FakeBackend backend_;
  std::shared_ptr<AgentGrpcServerV2> server_object_;
  std::unique_ptr<AgentService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<agent::v2::Agent::Stub> stub_;
};

// The same with a real redis-server, one for all tests of a suite, and a pool on it for each test.
class RedisHandlerTest : public HandlerTest {
 protected:
  static void SetUpTestSuite() {
    redis_ = new testing::RedisServer();
    ASSERT_TRUE(redis_->start()) << redis_->log();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    HandlerTest::SetUp();
    pool_ = use_redis(redis_->url(), pool_connections(), pool_timeout());
  }

  virtual std::size_t pool_connections() const { return redis::kDefaultMaxConnections; }
  virtual std::chrono::milliseconds pool_timeout() const { return redis::kDefaultTimeout; }

  static inline testing::RedisServer* redis_ = nullptr;
  std::shared_ptr<redis::Pool> pool_;
};

}  // namespace tarvex::agent_server::v2
