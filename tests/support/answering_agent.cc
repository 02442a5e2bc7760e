// An agent's side of a Tunnel for tests.
#include "answering_agent.h"

namespace tarvex::testing {

AnsweringAgent::AnsweringAgent(agent::v2::Agent::Stub& stub, Answer answer, const std::string& agent_id,
                               const std::string& user_id)
    : answer_(std::move(answer)) {
  context_.AddMetadata("currentuserid", user_id);
  stream_ = stub.Tunnel(&context_);
  agent::v2::TunnelAgentToServer bind;
  bind.mutable_set_agent_id_request()->set_agent_id(agent_id);
  stream_->Write(bind);
  thread_ = std::thread([this] {
    agent::v2::TunnelServerToAgent m;
    while (stream_->Read(&m)) {
      if (m.has_noop_request() || m.has_get_redfish_computer_system_request() ||
          m.has_get_redfish_ethernet_interfaces_request()) {
        continue;
      }
      auto reply = answer_(m);
      reply.set_response_to_id(m.id());
      stream_->Write(reply);
    }
  });
}

AnsweringAgent::~AnsweringAgent() {
  context_.TryCancel();
  thread_.join();
}

}  // namespace tarvex::testing
