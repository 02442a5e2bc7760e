// Throughput of StreamFileContents relaying a large file through the server, against downloading
// the same store stream directly in the same run, and the process's peak memory per download.
//
// Everything runs in this process on loopback: a store that generates its chunks as it sends them
// (one shared buffer, so the file is never in memory), the Agent service in front of it, and a
// client that reads either the store's stream or the agent's.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "runtime.h"
#include "v2/stream_file_contents.h"
#include "tarvex/agent/v2/agent_service.grpc.pb.h"
#include "tarvex/store/v1/store_service.grpc.pb.h"

namespace {

namespace agent = tarvex::agent::v2;
namespace store = tarvex::store::v1;

constexpr std::size_t kMiB = 1024 * 1024;

// The request's id names the download: "<chunk bytes>:<chunk count>".
std::string download_id(std::size_t chunk_bytes, std::size_t chunks) {
  return std::to_string(chunk_bytes) + ":" + std::to_string(chunks);
}

// Sends `count` copies of one encoded chunk, one write at a time as flow control allows.
class ChunkWriter final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  ChunkWriter(std::size_t chunk_bytes, std::size_t count) : remaining_(count) {
    store::StreamDownloadedFileResponse message;
    message.set_chunk(std::string(chunk_bytes, 'z'));
    bool own = false;
    grpc::GenericSerialize<grpc::ProtoBufferWriter, store::StreamDownloadedFileResponse>(message, &chunk_, &own);
    next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "reader gone"));
    next();
  }
  void OnDone() override { delete this; }

 private:
  void next() {
    if (remaining_ == 0) return Finish(grpc::Status::OK);
    --remaining_;
    StartWrite(&chunk_);  // the slices are shared, not copied, by each write
  }
  grpc::ByteBuffer chunk_;
  std::size_t remaining_;
};

class LazyStore final : public store::Store::WithRawCallbackMethod_StreamDownloadedFile<store::Store::Service> {
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamDownloadedFile(grpc::CallbackServerContext*,
                                                                   const grpc::ByteBuffer* request_bytes) override {
    store::StreamDownloadedFileRequest request;
    grpc::ByteBuffer copy(*request_bytes);
    (void)grpc::GenericDeserialize<grpc::ProtoBufferReader, store::StreamDownloadedFileRequest>(&copy, &request);
    const auto& id = request.id();
    auto colon = id.find(':');
    return new ChunkWriter(std::stoull(id.substr(0, colon)), std::stoull(id.substr(colon + 1)));
  }
};

std::unique_ptr<grpc::Server> serve(grpc::Service* service, int* port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

// A channel of its own, so that the client never shares the server's connection to the store.
std::shared_ptr<grpc::Channel> client_channel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

long proc_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  }
  return -1;
}

// Starts the peak resident size (VmHWM) again from the current one.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double mb_per_s = 0;
  long peak_growth_kib = 0;
};

template <typename Message, typename Open>
Run download(Open open, std::size_t expected_bytes) {
  reset_peak_memory();
  const long rss_before = proc_status_kib("VmRSS:");
  grpc::ClientContext context;
  auto start = std::chrono::steady_clock::now();
  auto reader = open(&context);
  Message message;
  std::size_t bytes = 0;
  while (reader->Read(&message)) bytes += message.chunk().size();
  auto status = reader->Finish();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status.ok() || bytes != expected_bytes) {
    std::fprintf(stderr, "download failed: %s, %zu of %zu bytes\n", status.error_message().c_str(), bytes,
                 expected_bytes);
    std::exit(1);
  }
  return {static_cast<double>(bytes) / 1e6 / seconds, proc_status_kib("VmHWM:") - rss_before};
}

}  // namespace

// Usage: file_relay_bench [repetitions [file sizes in MiB, comma-separated]]
int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<std::size_t> file_sizes_mib;
  for (std::string sizes = argc > 2 ? argv[2] : "128,512"; !sizes.empty();) {
    auto comma = sizes.find(',');
    file_sizes_mib.push_back(std::stoull(sizes.substr(0, comma)));
    sizes = comma == std::string::npos ? "" : sizes.substr(comma + 1);
  }

  LazyStore lazy_store;
  int store_port = 0;
  auto store_server = serve(&lazy_store, &store_port);

  tarvex::Runtime runtime;  // one thread per processor, as the server runs
  auto server_object = std::make_shared<tarvex::agent_server::v2::AgentGrpcServerV2>();
  server_object->message_counter = tarvex::agent_server::v2::new_message_counter();
  server_object->store_channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(store_port), grpc::InsecureChannelCredentials());
  server_object->reconfig_channel = server_object->store_channel;
  tarvex::agent_server::AgentService agent_service(runtime.executor(), server_object);
  int agent_port = 0;
  auto agent_server = serve(&agent_service, &agent_port);
  if (!store_server || !agent_server) {
    std::fprintf(stderr, "could not listen\n");
    return 1;
  }
  auto store_stub = store::Store::NewStub(client_channel(store_port));
  auto agent_stub = agent::Agent::NewStub(client_channel(agent_port));

  auto direct = [&](std::size_t chunk_bytes, std::size_t file_bytes) {
    store::StreamDownloadedFileRequest request;
    request.set_id(download_id(chunk_bytes, file_bytes / chunk_bytes));
    return download<store::StreamDownloadedFileResponse>(
        [&](grpc::ClientContext* c) { return store_stub->StreamDownloadedFile(c, request); }, file_bytes);
  };
  auto relayed = [&](std::size_t chunk_bytes, std::size_t file_bytes) {
    tarvex::agent_server::v2::stream_file_contents::reset_most_queued();
    agent::StreamFileContentsRequest request;
    request.set_id(download_id(chunk_bytes, file_bytes / chunk_bytes));
    return download<agent::StreamFileContentsResponse>(
        [&](grpc::ClientContext* c) { return agent_stub->StreamFileContents(c, request); }, file_bytes);
  };

  std::printf("file_relay_bench: best of %d, %u threads in the server's pool\n", reps,
              std::thread::hardware_concurrency());
  for (std::size_t chunk_bytes : {64 * 1024ul, kMiB}) {
    // Warm both connections.
    direct(chunk_bytes, 16 * kMiB);
    relayed(chunk_bytes, 16 * kMiB);
    for (std::size_t file_mib : file_sizes_mib) {
      const std::size_t file_bytes = file_mib * kMiB;
      Run best_direct, best_relayed;
      long direct_peak = 0, relay_peak = 0;
      std::size_t most_queued = 0;
      for (int i = 0; i < reps; ++i) {  // interleaved, so that a busy moment hits both alike
        auto d = direct(chunk_bytes, file_bytes);
        auto r = relayed(chunk_bytes, file_bytes);
        best_direct.mb_per_s = std::max(best_direct.mb_per_s, d.mb_per_s);
        best_relayed.mb_per_s = std::max(best_relayed.mb_per_s, r.mb_per_s);
        direct_peak = std::max(direct_peak, d.peak_growth_kib);
        relay_peak = std::max(relay_peak, r.peak_growth_kib);
        most_queued = std::max(most_queued, tarvex::agent_server::v2::stream_file_contents::observed_relays().most_queued);
      }
      std::printf("chunk %5zu KiB  file %4zu MiB  direct %7.1f MB/s  relayed %7.1f MB/s  ratio %.2f  "
                  "peak memory growth: direct %6.1f MiB, relayed %6.1f MiB  most chunks queued %zu\n",
                  chunk_bytes / 1024, file_mib, best_direct.mb_per_s, best_relayed.mb_per_s,
                  best_relayed.mb_per_s / best_direct.mb_per_s, static_cast<double>(direct_peak) / 1024,
                  static_cast<double>(relay_peak) / 1024, most_queued);
    }
  }
  agent_server->Shutdown();
  store_server->Shutdown();
}
