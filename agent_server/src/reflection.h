// gRPC server reflection, version v1, answered from the embedded descriptor set.
#pragma once

#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace tarvex::agent_server {

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  // Fails (returns null and sets `error`) when the descriptor data is malformed or a listed service
  // is not in it; start-up ends then. `service_names` is what list_services answers, in order.
  static std::unique_ptr<ReflectionService> create(std::string_view descriptor_set,
                                                   std::vector<std::string> service_names,
                                                   std::string* error);

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // Answers one request; the stream reactor calls this, and it is safe from any thread.
  grpc::reflection::v1::ServerReflectionResponse answer(
      const grpc::reflection::v1::ServerReflectionRequest& request) const;

 private:
  ReflectionService() = default;

  void add_file_with_imports(const google::protobuf::FileDescriptor* file,
                             grpc::reflection::v1::ServerReflectionResponse* response) const;
  const google::protobuf::FileDescriptor* find_file_containing_symbol(const std::string& name) const;

  google::protobuf::DescriptorPool pool_;
  std::vector<std::string> service_names_;
  // Each file's serialized FileDescriptorProto and, for each file, itself followed by its
  // transitive imports, each once: answers only copy bytes.
  std::unordered_map<std::string, std::string> serialized_files_;
  std::unordered_map<const google::protobuf::FileDescriptor*, std::vector<const std::string*>>
      files_with_imports_;
};

}  // namespace tarvex::agent_server
