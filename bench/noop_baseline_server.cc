// Baseline for the Noop throughput benchmark: a bare gRPC server with the generated callback
// service, answering Noop and nothing else. Listens on 127.0.0.1:$PORT.
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tarvex/agent/v2/agent_service.grpc.pb.h"

namespace {

class NoopOnly final : public tarvex::agent::v2::Agent::CallbackService {
  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const tarvex::agent::v2::NoopRequest*,
                                 tarvex::agent::v2::NoopResponse*) override {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main() {
  const char* port = std::getenv("PORT");
  NoopOnly service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("0.0.0.0:") + (port ? port : "3005"), grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "could not listen\n";
    return 1;
  }
  server->Wait();
}
