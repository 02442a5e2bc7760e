// Process entry: command line, environment, backend connections, and the gRPC listener.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "backend_channel.h"
#include "consts.h"
#include "descriptor_set.h"
#include "dispatch.h"
#include "grpc_bridge.h"
#include "logger.h"
#include "redis.h"
#include "redis_url.h"
#include "reflection.h"
#include "runtime.h"
#include "utf8.h"
#include "tarvex/reconfig/v1/reconfig_service.pb.h"
#include "tarvex/store/v1/store_service.pb.h"
#include "v2/mod.h"

namespace {

using namespace tarvex;
namespace consts = tarvex::agent_server::consts;

// Each flag sets one field through CLI11. When trace and debug are both given, trace wins in main.
struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;
};

// Every bound agent's answers are stored with SET; a few persistent connections carry them all.
constexpr std::size_t kRedisPoolConnections = 16;

// The framework accepts larger frames so that our own check refuses them with our status.
constexpr int kFrameworkReceiveLimit = 16 * 1024 * 1024;

// Returns the exit status when the process should end here (help, version, a parse error).
std::optional<int> parse_command_line(int argc, char** argv, AppOpts* opts) {
  // The description is left empty; the app name is shown as the program's name in help.
  CLI::App app{"", std::string(consts::kAppName)};
  app.set_help_flag("-h,--help", "Prints help information");
  app.set_version_flag("-V,--version", fmt::format("{} {}", consts::kAppName, consts::kVersion),
                       "Prints version information");
  // The Throw policy makes a flag given twice a parse error. That error prints CLI11's message,
  // then the help text, and exits with 1.
  for (auto* flag : {app.add_flag("-d,--debug", opts->debug), app.add_flag("-s,--systemd", opts->systemd),
                     app.add_flag("-t,--trace", opts->trace)}) {
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version go through app.exit, which prints them and returns CLI11's exit code for
    // them.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cerr, std::cerr);
    std::cerr << app.help();
    return 1;
  }
  // An empty optional tells main to carry on with the parsed options.
  return std::nullopt;
}

// An unset variable, or one that is not valid UTF-8, gives the default.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 is treated as unset, so the fallback is used without any error being
  // reported.
  if (value == nullptr || !is_valid_utf8(value)) return std::string(fallback);
  return value;
}

// gRPC's own diagnostics are library records: the log filter never lets them through.
void drop_grpc_log(gpr_log_func_args*) {}

// Describes one backend to connect_backend; all three strings are expected to stay valid for the
// whole call.
struct Backend {
  const char* name;        // in the log lines
  const char* url_field;   // the field naming the URL
  // The gRPC path of the backend's Noop, called once to prove the backend answers.
  const char* noop_path;
};

// Four steps run in order: parse the URL, build the channel, connect, then make one Noop call. The
// first failure ends the backend connection and its status becomes start-up's error. The connected
// channel is returned only after the Noop succeeds.
template <typename NoopRequest, typename NoopResponse>
StatusOr<std::shared_ptr<grpc::Channel>> connect_backend(const Backend& backend, const std::string& url_text,
                                                         const TlsSettings& tls, Runtime& runtime) {
  auto url = parse_backend_url(url_text);
  if (!url.ok()) return std::move(url).take_status();
  auto channel = make_backend_channel(*url, tls);
  if (!channel.ok()) return std::move(channel).take_status();
  if (auto status = connect_now(**channel, *url); !status.ok()) {
    logging::error(consts::kLogTarget, fmt::format("Failed connecting to {} service", backend.name));
    return status;
  }
  // The Noop coroutine runs on the runtime's executor while this thread blocks on the future.
  // serve is called from main, outside the runtime's handlers.
  auto noop = boost::asio::co_spawn(runtime.executor(),
                                    bridge::unary_call<NoopResponse>(*channel, backend.noop_path, NoopRequest()),
                                    boost::asio::use_future)
                  .get();
  if (!noop.ok()) return std::move(noop).take_status();
  logging::info(consts::kLogTarget, fmt::format("Connected to {} service", backend.name),
                {{backend.url_field, url_without_password(url_text)}});
  return std::move(*channel);
}

// "0.0.0.0:" followed by PORT must read as a socket address: a decimal port and nothing else.
StatusOr<int> parse_port(const std::string& text) {
  // The port is set only if from_chars parses. The -1 initial value never passes the later checks
  // unparsed, because ec would then be an error.
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Every character must be a decimal digit. So "+80", " 80", "80x" and an empty value all fail,
  // even where from_chars would accept a prefix.
  bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("invalid socket address syntax: {:?}", "0.0.0.0:" + text));
  }
  return port;
}

// Steps run in a fixed order: store, reconfig, the Redis URL, the port, reflection, and then the
// listener. The first error ends start-up before anything listens.
grpc::Status serve(Runtime& runtime) {
  TlsSettings tls;

  auto store_channel = connect_backend<tarvex::store::v1::NoopRequest, tarvex::store::v1::NoopResponse>(
      {"store", "store_url", "/tarvex.store.v1.Store/Noop"}, env_or("STORE_URL", consts::kDefaultStoreUrl), tls,
      runtime);
  if (!store_channel.ok()) return store_channel.status();
  auto reconfig_channel = connect_backend<tarvex::reconfig::v1::NoopRequest, tarvex::reconfig::v1::NoopResponse>(
      {"reconfig", "reconfig_url", "/tarvex.reconfig.v1.Reconfig/Noop"},
      env_or("RECONFIG_URL", consts::kDefaultReconfigUrl), tls, runtime);
  if (!reconfig_channel.ok()) return reconfig_channel.status();

  // Only the Redis URL is parsed here; the parsed settings are handed to the pool and to the
  // server object.
  auto redis = parse_redis_url(env_or("REDIS_URL", consts::kDefaultRedisUrl));
  if (!redis.ok()) return redis.status();
  logging::info(consts::kLogTarget, "Connected to Redis", {{"redis_url", redis->display_url}});

  auto port = parse_port(env_or("PORT", consts::kDefaultPort));
  if (!port.ok()) return port.status();
  auto address = fmt::format("0.0.0.0:{}", *port);
  logging::info(consts::kLogTarget, fmt::format("Listening on {} for http", address));

  std::string error;
  // Both services listed here are checked against the embedded descriptor set, and a missing one
  // ends start-up with INTERNAL.
  auto reflection = agent_server::ReflectionService::create(
      proto::embedded_descriptor_set(), {"tarvex.agent.v2.Agent", "grpc.reflection.v1.ServerReflection"}, &error);
  if (!reflection) return {grpc::StatusCode::INTERNAL, error};

  // The pool connects on first use: Redis being down does not stop serving.
  auto redis_pool = std::make_shared<redis::Pool>(runtime.executor(), *redis, kRedisPoolConnections);
  auto server_object = std::make_shared<agent_server::v2::AgentGrpcServerV2>(agent_server::v2::AgentGrpcServerV2{
      .redis_client = std::move(*redis),
      .redis_pool = std::move(redis_pool),
      .message_counter = agent_server::v2::new_message_counter(),
      .reconfig_channel = std::move(*reconfig_channel),
      .store_channel = std::move(*store_channel),
  });
  // agent is declared before server, so it outlives the running server; the server is destroyed
  // first when serve returns.
  agent_server::AgentService agent(runtime.executor(), server_object);

  grpc::ServerBuilder builder;
  int bound_port = 0;
  // bound_port stays 0 when the address cannot be bound, which the check after BuildAndStart
  // relies on.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  // A port in use must fail start-up, not be shared with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // This limit is set above the service's own 4194304-byte check so that the check, not the
  // framework, answers oversized bodies.
  builder.SetMaxReceiveMessageSize(kFrameworkReceiveLimit);
  // INT_MAX removes the framework's default cap on response size.
  builder.SetMaxSendMessageSize(INT_MAX);
  // Compressed requests are refused: dispatch_test expects UNIMPLEMENTED for a gzip body.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(reflection.get());
  builder.RegisterService(&agent);
  auto server = builder.BuildAndStart();
  // A failed build or an unbound port ends start-up with UNAVAILABLE.
  if (!server || bound_port == 0) {
    return {grpc::StatusCode::UNAVAILABLE, fmt::format("could not listen on {}: address in use or not available", address)};
  }
  // Blocks until the server shuts down; this is the normal state of the process.
  server->Wait();
  return grpc::Status::OK;
}

}  // namespace

int main(int argc, char** argv) {
  AppOpts opts;
  // Help, version and parse errors return here, before any logging or network work.
  if (auto exit_status = parse_command_line(argc, argv, &opts)) return *exit_status;

  // This is installed before anything else creates gRPC objects, so none of gRPC's own records
  // reach the output.
  gpr_set_log_function(drop_grpc_log);
  // The level is Trace over Debug over Info. Timestamps are left out under --systemd, and color
  // follows LOG_STYLE.
  logging::install({
      .max_level = opts.trace ? logging::Level::Trace : opts.debug ? logging::Level::Debug : logging::Level::Info,
      .target_prefix = "tarvex_agent_server",
      .timestamps = !opts.systemd,
      .color = logging::color_choice_from(std::getenv("LOG_STYLE")),
  });

  std::unique_ptr<Runtime> runtime;
  try {
    // Runtime's constructor may throw. That failure is reported on stderr with exit status 1,
    // before any connection is made.
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  // serve returns only on a start-up failure, or after the server has stopped waiting.
  auto status = serve(*runtime);
  if (!status.ok()) {
    std::fprintf(stderr, "Error: %s\n", status.error_message().c_str());
    std::fflush(stderr);
    // The runtime's threads and gRPC's may still hold work: end without unwinding them.
    std::_Exit(1);
  }
  return 0;
}
