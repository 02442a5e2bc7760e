// The user metadata rides in an interceptor so that every call, however it is started, carries it.
#include "agent_channel.h"

#include <fmt/format.h>
#include <grpcpp/support/client_interceptor.h>

#include <utility>
#include <vector>

namespace tarvex::agent_sim {
namespace {

class UserInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit UserInterceptor(const std::string& user) : user_(user) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->insert({kUserMetadataKey, user_});
    }
    methods->Proceed();
  }

 private:
  const std::string& user_;
};

class UserInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit UserInterceptorFactory(std::string user) : user_(std::move(user)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new UserInterceptor(user_);
  }

 private:
  std::string user_;
};

// Deadlines come from the service config, so a hung server fails calls instead of hanging agents.
std::string service_config() {
  constexpr const char* kBounded[] = {"Startup", "GetConfig", "GetFileInfo", "StreamFileContents",
                                      "StoreMetrics", "TunnelRpc", "Noop"};
  std::string names;
  for (const char* method : kBounded) {
    if (!names.empty()) names += ",";
    names += fmt::format(R"({{"service":"tarvex.agent.v2.Agent","method":"{}"}})", method);
  }
  return fmt::format(R"({{"methodConfig":[{{"name":[{}],"timeout":"{}s"}}]}})", names, kCallTimeout.count());
}

}  // namespace

std::shared_ptr<grpc::Channel> make_agent_channel(const std::string& target, const std::string& user) {
  grpc::ChannelArguments args;
  // Separate channels must not share one connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A restarted server is found again within a couple of seconds, not after gRPC's long default.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  args.SetServiceConfigJSON(service_config());
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<UserInterceptorFactory>(user));
  return grpc::experimental::CreateCustomChannelWithInterceptors(target, grpc::InsecureChannelCredentials(), args,
                                                                 std::move(interceptors));
}

}  // namespace tarvex::agent_sim
