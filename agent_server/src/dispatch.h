// The Agent service as gRPC sees it: every method taken raw, decoded and encoded here, and
// handed to its handler through the bridge.
#pragma once

#include <memory>

#include "grpc_bridge.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "v2/mod.h"
#include "v2/tunnel.h"
#include "v2/tunnel_rpc.h"

namespace tarvex::agent_server {

namespace agent_grpc = tarvex::agent::v2;

using RawAgentService = agent_grpc::Agent::WithRawCallbackMethod_GetConfig<
    agent_grpc::Agent::WithRawCallbackMethod_GetFileInfo<agent_grpc::Agent::WithRawCallbackMethod_Noop<
        agent_grpc::Agent::WithRawCallbackMethod_Startup<agent_grpc::Agent::WithRawCallbackMethod_StoreMetrics<
            agent_grpc::Agent::WithRawCallbackMethod_StoreRedfishComputerSystem<
                agent_grpc::Agent::WithRawCallbackMethod_StreamFileContents<
                    agent_grpc::Agent::WithRawCallbackMethod_Tunnel<agent_grpc::Agent::WithRawCallbackMethod_TunnelRpc<
                        agent_grpc::Agent::WithRawCallbackMethod_UpdateAgentAction<agent_grpc::Agent::Service>>>>>>>>>>;

// RawAgentService marks all ten Agent methods as raw callback methods. gRPC therefore hands over
// undecoded ByteBuffers, and every decode, size check and encode happens in this class, so each
// method can answer framing errors with its own status.
class AgentService final : public RawAgentService {
 public:
  // Time constants of the long-running methods: production values unless a test shortens them.
  struct Options {
    // This Timing is copied into each Tunnel call at the moment the call arrives.
    v2::tunnel::Timing tunnel;
    // This Timing is copied into each TunnelRpc call at the moment the call arrives.
    v2::tunnel_rpc::Timing tunnel_rpc;
  };

  // With Options defaulted, both Timing structs take their default member values. dispatch_test
  // builds the service this way, with only the executor and the server object.
  AgentService(bridge::Executor io, std::shared_ptr<const v2::AgentGrpcServerV2> server, Options options = {});

  // Each unary method returns a reactor that gRPC finishes. The response ByteBuffer must be filled
  // before the reactor finishes.
  grpc::ServerUnaryReactor* GetConfig(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* GetFileInfo(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* Startup(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                    grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* StoreMetrics(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* StoreRedfishComputerSystem(grpc::CallbackServerContext* context,
                                                       const grpc::ByteBuffer* request,
                                                       grpc::ByteBuffer* response) override;
  // A server stream has no response buffer: answers are written through the bridge's ServerWriter.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamFileContents(grpc::CallbackServerContext* context,
                                                                 const grpc::ByteBuffer* request) override;
  // A bidi method receives no request buffer; every message, including the first, arrives through
  // the stream.
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Tunnel(grpc::CallbackServerContext* context) override;
  // TunnelRpc is unary, unlike Tunnel, though both reach agents through the tunnel handlers.
  grpc::ServerUnaryReactor* TunnelRpc(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override;
  // UpdateAgentAction is answered synchronously, like Noop.
  grpc::ServerUnaryReactor* UpdateAgentAction(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                              grpc::ByteBuffer* response) override;

 private:
  // The executor every awaiting handler and stream coroutine is spawned on.
  bridge::Executor io_;
  // The server object is const and shared, so handlers can read it from many calls at once without
  // copying it.
  std::shared_ptr<const v2::AgentGrpcServerV2> server_;
  // Read on each Tunnel and TunnelRpc call, never changed after construction.
  Options options_;
};

}  // namespace tarvex::agent_server
