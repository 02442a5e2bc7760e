// An agent's side of a Tunnel for tests: binds to its agent id and answers every request that a
// relay sends with what the test's function returns; heartbeats and the binding's inventory
// requests are left unanswered.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace tarvex::testing {

class AnsweringAgent {
 public:
  using Answer = std::function<agent::v2::TunnelAgentToServer(const agent::v2::TunnelServerToAgent&)>;

  AnsweringAgent(agent::v2::Agent::Stub& stub, Answer answer, const std::string& agent_id = "agent-1",
                 const std::string& user_id = "u1");
  ~AnsweringAgent();  // ends the tunnel
  AnsweringAgent(const AnsweringAgent&) = delete;
  AnsweringAgent& operator=(const AnsweringAgent&) = delete;

 private:
  Answer answer_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<agent::v2::TunnelAgentToServer, agent::v2::TunnelServerToAgent>> stream_;
  std::thread thread_;
};

}  // namespace tarvex::testing
