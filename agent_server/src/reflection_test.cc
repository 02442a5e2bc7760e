// Tests of reflection v1 over a real gRPC server on loopback.
#include "reflection.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "descriptor_set.h"

namespace tarvex::agent_server {
namespace {

using grpc::reflection::v1::ServerReflection;
using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;

constexpr auto kCallTimeout = std::chrono::seconds(10);

class ReflectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    service_ = ReflectionService::create(
        proto::embedded_descriptor_set(),
        {"tarvex.agent.v2.Agent", "grpc.reflection.v1.ServerReflection"}, &error);
    // The ASSERT returns from this setup function early, and the message carries create's own
    // reason for refusing the data.
    ASSERT_NE(service_, nullptr) << error;
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, and BuildAndStart writes the chosen one into
    // `port`; it stays 0 when binding failed, hence the check below.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The server holds only a pointer to the service, so service_ must outlive server_;
    // TearDownTestSuite resets them in that order.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  // Order matters: drop the client channel, then shut the server down, cancelling calls still open
  // after kCallTimeout, and only then free the service the server points at.
  static void TearDownTestSuite() {
    channel_.reset();
    // Guarded because a failed SetUpTestSuite may have left no server.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + kCallTimeout);
    server_.reset();
    service_.reset();
  }

  // One reflection call; each ask() writes a request and reads its answer.
  class Stream {
   public:
    // Each Stream gets its own stub on the shared channel and starts exactly one bidirectional
    // call here; the deadline must be set before the call starts, because the context is bound to
    // it then.
    Stream() : stub_(ServerReflection::NewStub(channel_)) {
      context_.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
      stream_ = stub_->ServerReflectionInfo(&context_);
    }

    // Writes one request, then reads one message, so every test built on ask() relies on the
    // server sending exactly one response per request, in request order; a failed write or read is
    // recorded and an empty response is returned.
    ServerReflectionResponse ask(const ServerReflectionRequest& request) {
      ServerReflectionResponse response;
      EXPECT_TRUE(stream_->Write(request));
      EXPECT_TRUE(stream_->Read(&response));
      return response;
    }

    // Half-closes the call and then expects no further message, so a stray extra response to any
    // earlier request fails the test; Finish yields the server's final status.
    grpc::Status close() {
      stream_->WritesDone();
      ServerReflectionResponse extra;
      EXPECT_FALSE(stream_->Read(&extra));
      return stream_->Finish();
    }

    // Raw access for tests that cancel the call or write without reading answers.
    grpc::ClientContext& context() { return context_; }
    grpc::ClientReaderWriter<ServerReflectionRequest, ServerReflectionResponse>& stream() {
      return *stream_;
    }

   private:
    // Declaration order matters: stub_ and context_ are built before stream_, which uses both, and
    // outlive it on destruction.
    std::unique_ptr<ServerReflection::Stub> stub_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<ServerReflectionRequest, ServerReflectionResponse>>
        stream_;
  };

  static ServerReflectionRequest file_by_filename(const std::string& name) {
    ServerReflectionRequest request;
    request.set_file_by_filename(name);
    return request;
  }

  static ServerReflectionRequest file_containing_symbol(const std::string& name) {
    ServerReflectionRequest request;
    request.set_file_containing_symbol(name);
    return request;
  }

  // The files of an answer in order; fails the test when the answer is not a file list.
  static std::vector<google::protobuf::FileDescriptorProto> files_of(
      const ServerReflectionResponse& response) {
    // Each entry of file_descriptor_proto is a serialized FileDescriptorProto; they are parsed in
    // answer order so callers can check which file comes first.
    std::vector<google::protobuf::FileDescriptorProto> files;
    EXPECT_TRUE(response.has_file_descriptor_response()) << response.ShortDebugString();
    for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      // The entry is added before parsing, so a parse failure still keeps later files at their
      // positions.
      EXPECT_TRUE(files.emplace_back().ParseFromString(bytes));
    }
    return files;
  }

  // Shared by every test of the suite and built once in SetUpTestSuite, so each test opens its own
  // Stream on the same server.
  static inline std::unique_ptr<ReflectionService> service_;
  static inline std::unique_ptr<grpc::Server> server_;
  static inline std::shared_ptr<grpc::Channel> channel_;
};

// Checks that the list holds exactly the names given to create, in that order, and that host and
// the whole original request come back unchanged.
TEST_F(ReflectionTest, ListsExactlyTheNamedServicesAndEchoesTheRequest) {
  Stream stream;
  ServerReflectionRequest request;
  request.set_host("agent.example:3004");
  request.set_list_services("*");
  ServerReflectionResponse response = stream.ask(request);

  ASSERT_TRUE(response.has_list_services_response()) << response.ShortDebugString();
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) {
    names.push_back(service.name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tarvex.agent.v2.Agent",
                                             "grpc.reflection.v1.ServerReflection"}));
  EXPECT_EQ(response.valid_host(), "agent.example:3004");
  // Comparing serialized bytes checks every field of the echoed request at once.
  EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
  EXPECT_TRUE(stream.close().ok());
}

TEST_F(ReflectionTest, FileByNameAnswersTheFileFirstThenEveryImportOnce) {
  Stream stream;
  std::vector<google::protobuf::FileDescriptorProto> files =
      files_of(stream.ask(file_by_filename("tarvex/agent/v2/tunnel.proto")));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front().name(), "tarvex/agent/v2/tunnel.proto");

  // Counts answers per file name; operator[] yields 0 for a name that is absent, so the
  // expectations of 1 below also fail when a file is missing.
  std::map<std::string, int> count;
  for (const auto& file : files) ++count[file.name()];
  EXPECT_EQ(count["google/rpc/status.proto"], 1);
  EXPECT_EQ(count["google/protobuf/any.proto"], 1);
  EXPECT_EQ(count["tarvex/agent/v2/network_ops.proto"], 1);
  // Catches a duplicate of any file, not only of the three named above.
  for (const auto& [name, times] : count) EXPECT_EQ(times, 1) << name;
  // A client builds its pool from the answer alone, so every import must be in it.
  for (const auto& file : files) {
    for (const std::string& dependency : file.dependency()) {
      // count() on a map is 0 or 1, so this checks that the answer is closed under imports: every
      // dependency of every returned file is itself returned.
      EXPECT_EQ(count.count(dependency), 1u) << file.name() << " imports " << dependency;
    }
  }
  EXPECT_TRUE(stream.close().ok());
}

TEST_F(ReflectionTest, FindsTheFileOfSymbolsOfEveryPackage) {
  // Symbols of many kinds, from whole services down to names nested inside messages, each with the
  // file that defines it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tarvex.store.v1.Store", "tarvex/store/v1/store_service.proto"},
      {"tarvex.agent.v2.Agent", "tarvex/agent/v2/agent_service.proto"},
      {"tarvex.agent.v2.Agent.Tunnel", "tarvex/agent/v2/agent_service.proto"},
      {"tarvex.agent.v2.NetworkRequest.Http.Method", "tarvex/agent/v2/network_ops.proto"},
      {"tarvex.agent.v2.NetworkRequest.Http.HeadersEntry", "tarvex/agent/v2/network_ops.proto"},
      {"tarvex.agent.v2.NetworkRequest.Http.url", "tarvex/agent/v2/network_ops.proto"},
      {"tarvex.agent.v2.NetworkRequest.Http.Get", "tarvex/agent/v2/network_ops.proto"},
      {"tarvex.store.v1.DeviceConfig.Fan", "tarvex/store/v1/device_config.proto"},
      {"tarvex.store.v1.DeviceConfig.FanScheme", "tarvex/store/v1/device_config.proto"},
      {"tarvex.reconfig.v1.Reconfig", "tarvex/reconfig/v1/reconfig_service.proto"},
      {"tarvex.reconfig.v1.NoopRequest", "tarvex/reconfig/v1/reconfig_service.proto"},
      {"tarvex.lambda.v1.Lambda.RunLambda", "tarvex/lambda/v1/lambda_service.proto"},
      {"grpc.reflection.v1.ServerReflection", "grpc/reflection/v1/reflection.proto"},
      {"google.protobuf.Duration", "google/protobuf/duration.proto"},
  };
  // All on one stream: answers keep coming in request order.
  Stream stream;
  // The defining file must come first in each answer; its imports may follow it.
  for (const auto& [symbol, file] : cases) {
    std::vector<google::protobuf::FileDescriptorProto> files =
        files_of(stream.ask(file_containing_symbol(symbol)));
    // ASSERT stops the test before front() is called on an empty list.
    ASSERT_FALSE(files.empty()) << symbol;
    EXPECT_EQ(files.front().name(), file) << symbol;
  }
  EXPECT_TRUE(stream.close().ok());
}

TEST_F(ReflectionTest, UnknownNamesAreNotFoundAndTheStreamGoesOn) {
  ServerReflectionRequest unknown_extension;
  // The same type is answered as known further down; it is used here with an extension number it
  // does not have.
  unknown_extension.mutable_file_containing_extension()->set_containing_type(
      "tarvex.agent.v2.Config");
  unknown_extension.mutable_file_containing_extension()->set_extension_number(100);
  // A copy keeps extension number 100 and changes only the containing type.
  ServerReflectionRequest extension_of_unknown_type = unknown_extension;
  extension_of_unknown_type.mutable_file_containing_extension()->set_containing_type("no.Such");
  ServerReflectionRequest numbers_of_unknown_type;
  numbers_of_unknown_type.set_all_extension_numbers_of_type("tarvex.agent.v2.NoSuch");

  const std::vector<std::pair<std::string, ServerReflectionRequest>> cases = {
      {"unknown file", file_by_filename("tarvex/agent/v2/no_such.proto")},
      {"empty file name", file_by_filename("")},
      {"unknown symbol", file_containing_symbol("tarvex.agent.v2.NoSuch")},
      {"unknown method", file_containing_symbol("tarvex.agent.v2.Agent.NoSuch")},
      {"package name", file_containing_symbol("tarvex.agent.v2")},
      {"file name as symbol", file_containing_symbol("tarvex/agent/v2/tunnel.proto")},
      {"unknown extension", unknown_extension},
      {"extension of unknown type", extension_of_unknown_type},
      {"extension numbers of unknown type", numbers_of_unknown_type},
  };
  Stream stream;
  for (const auto& [label, request] : cases) {
    ServerReflectionResponse response = stream.ask(request);
    ASSERT_TRUE(response.has_error_response()) << label << ": " << response.ShortDebugString();
    EXPECT_EQ(response.error_response().error_code(), grpc::StatusCode::NOT_FOUND) << label;
    EXPECT_FALSE(response.error_response().error_message().empty()) << label;
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString())
        << label;
  }

  // For a known type without extensions the answer is an empty number list, not an error.
  ServerReflectionRequest numbers_of_known_type;
  numbers_of_known_type.set_all_extension_numbers_of_type("tarvex.agent.v2.Config");
  ServerReflectionResponse numbers = stream.ask(numbers_of_known_type);
  ASSERT_TRUE(numbers.has_all_extension_numbers_response()) << numbers.ShortDebugString();
  EXPECT_EQ(numbers.all_extension_numbers_response().base_type_name(), "tarvex.agent.v2.Config");
  EXPECT_EQ(numbers.all_extension_numbers_response().extension_number_size(), 0);

  // A known symbol after all those errors shows the stream still answers.
  EXPECT_EQ(files_of(stream.ask(file_containing_symbol("tarvex.store.v1.Store"))).front().name(),
            "tarvex/store/v1/store_service.proto");
  EXPECT_TRUE(stream.close().ok());
}

TEST_F(ReflectionTest, ARequestWithoutQueryIsRefusedAndTheStreamGoesOn) {
  Stream stream;
  // A request with no query set gets INVALID_ARGUMENT, kept apart from NOT_FOUND, and the next
  // request on the stream is answered as usual.
  ServerReflectionResponse response = stream.ask(ServerReflectionRequest());
  ASSERT_TRUE(response.has_error_response()) << response.ShortDebugString();
  EXPECT_EQ(response.error_response().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // More than one file, because the answer also carries the file's imports.
  EXPECT_TRUE(files_of(stream.ask(file_by_filename("tarvex/agent/v2/tunnel.proto"))).size() > 1);
  EXPECT_TRUE(stream.close().ok());
}

// The server holds a read open when the client goes; the call must end without touching a
// deleted reactor (the sanitizer build checks that), and the server must keep serving.
TEST_F(ReflectionTest, CancelledCallsEndAndTheServerServesOn) {
  for (int i = 0; i < 20; ++i) {
    Stream stream;
    ServerReflectionRequest request;
    request.set_list_services("");
    // Even rounds cancel after one answer has been read; odd rounds cancel a call that has seen no
    // request at all.
    if (i % 2 == 0) stream.ask(request);
    stream.context().TryCancel();
    EXPECT_EQ(stream.stream().Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // A client that goes away with answers unread.
  for (int i = 0; i < 5; ++i) {
    Stream stream;
    // Fifty requests written and none read, so answers are still pending on the server when the
    // client cancels.
    for (int j = 0; j < 50; ++j) {
      ASSERT_TRUE(stream.stream().Write(file_by_filename("tarvex/store/v1/store_service.proto")));
    }
    stream.context().TryCancel();
    // The status is not checked here; the round only needs the call to end.
    stream.stream().Finish();
  }
  // A fresh call after all the cancelled ones must still get a real answer.
  Stream stream;
  EXPECT_TRUE(stream.ask(file_containing_symbol("tarvex.agent.v2.Agent"))
                  .has_file_descriptor_response());
  EXPECT_TRUE(stream.close().ok());
}

// Start-up depends on create refusing bad data instead of serving half a schema.
TEST(ReflectionCreateTest, RefusesMalformedDataAndUnknownServices) {
  google::protobuf::FileDescriptorSet full;
  ASSERT_TRUE(full.ParseFromString(std::string(proto::embedded_descriptor_set())));
  // Returns the full set with every file of that name removed, serialized, so files importing it
  // are left with an unresolved import.
  auto without = [&](const std::string& name) {
    google::protobuf::FileDescriptorSet set = full;
    auto* files = set.mutable_file();
    files->erase(std::remove_if(files->begin(), files->end(),
                                [&](const auto& file) { return file.name() == name; }),
                 files->end());
    return set.SerializeAsString();
  };
  // Appends a second copy of the first file, so one file name appears twice.
  google::protobuf::FileDescriptorSet twice = full;
  *twice.add_file() = full.file(0);
  // One file whose only message has a field of a type no file defines; the variable named field is
  // the message, bad_field its field.
  google::protobuf::FileDescriptorSet bad_type;
  auto* file = bad_type.add_file();
  file->set_name("bad.proto");
  file->set_package("bad");
  auto* field = file->add_message_type();
  field->set_name("Bad");
  auto* bad_field = field->add_field();
  bad_field->set_name("x");
  bad_field->set_number(1);
  bad_field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  // The leading dot makes the name fully qualified, and nothing in the set declares it.
  bad_field->set_type_name(".bad.Missing");

  const std::vector<std::string> two_services = {"tarvex.agent.v2.Agent",
                                                 "grpc.reflection.v1.ServerReflection"};
  // Each case pairs data with the names to list; the unresolved type case lists none, so only its
  // data can cause the refusal.
  const struct {
    std::string label;
    std::string data;
    std::vector<std::string> services;
  } cases[] = {
      {"not a descriptor set", "\xff\xff\xff\xff not protobuf", two_services},
      {"truncated", std::string(proto::embedded_descriptor_set().substr(0, 1000)), two_services},
      {"missing import", without("google/rpc/status.proto"), two_services},
      {"file twice", twice.SerializeAsString(), two_services},
      {"unresolved type", bad_type.SerializeAsString(), {}},
      {"unknown listed service", std::string(proto::embedded_descriptor_set()),
       {"tarvex.agent.v2.Agent", "tarvex.agent.v2.NoSuch"}},
  };
  // Every case must yield null together with a non-empty reason.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ReflectionService::create(c.data, c.services, &error), nullptr) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
  }

  // The embedded set builds even when its files come in reverse order.
  google::protobuf::FileDescriptorSet reversed = full;
  // Reversing the file order checks that create does not need imports to be listed before the
  // files that use them.
  std::reverse(reversed.mutable_file()->begin(), reversed.mutable_file()->end());
  std::string error;
  EXPECT_NE(ReflectionService::create(reversed.SerializeAsString(), two_services, &error), nullptr)
      << error;
}

}  // namespace
}  // namespace tarvex::agent_server
