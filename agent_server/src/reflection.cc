// gRPC server reflection, version v1, answered from the embedded descriptor set.
#include "reflection.h"

#include <google/protobuf/descriptor.pb.h>

#include <unordered_set>
#include <utility>

namespace tarvex::agent_server {

namespace {

namespace pb = google::protobuf;
using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;

// Keeps the first error from a file build: its file name, element name and message. Later errors
// are ignored.
class FirstErrorCollector final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name,
                const pb::Message* /*descriptor*/, ErrorLocation /*location*/,
                const std::string& message) override {
    if (first_error.empty()) first_error = filename + ": " + element_name + ": " + message;
  }

  std::string first_error;
};

// Builds the pool from a set whose files may come in any order: each file after its imports.
class PoolBuilder {
 public:
  // Both references must outlive the builder; files maps file names to the protos in the parsed
  // set.
  PoolBuilder(pb::DescriptorPool& pool,
              const std::unordered_map<std::string, const pb::FileDescriptorProto*>& files)
      : pool_(pool), files_(files) {}

  // Builds a file depth-first, after all of its imports. A file already in the pool returns true,
  // so a file imported by several others is built only once.
  bool build(const std::string& name, std::string* error) {
    if (pool_.FindFileByName(name) != nullptr) return true;
    auto file = files_.find(name);
    if (file == files_.end()) {
      *error = "descriptor set lacks the file " + name;
      return false;
    }
    // in_progress_ holds the files on the current import path. Take a imports b, b imports a:
    // build(a) marks a, build(b) marks b, and build(a) finds a already marked and reports the
    // cycle.
    if (!in_progress_.insert(name).second) {
      *error = "descriptor set imports in a cycle through " + name;
      return false;
    }
    for (const std::string& dependency : file->second->dependency()) {
      if (!build(dependency, error)) return false;
    }
    // Each file gets its own collector, so the message names the first error of that file alone.
    FirstErrorCollector collector;
    if (pool_.BuildFileCollectingErrors(*file->second, &collector) == nullptr) {
      *error = "descriptor set holds an invalid file: " + collector.first_error;
      return false;
    }
    // The name is removed only after a successful build; the pool check at the top covers every
    // later request for this file.
    in_progress_.erase(name);
    return true;
  }

 private:
  pb::DescriptorPool& pool_;
  const std::unordered_map<std::string, const pb::FileDescriptorProto*>& files_;
  std::unordered_set<std::string> in_progress_;
};

// Error codes in error_response are gRPC status codes.
void set_error(ServerReflectionResponse* response, grpc::StatusCode code, std::string message) {
  // error_code is a plain integer field, so the gRPC status code is stored as its number.
  auto* error = response->mutable_error_response();
  error->set_error_code(code);
  error->set_error_message(std::move(message));
}

// One request at a time: the next read starts only after the answer is written, so at most one
// operation is outstanding and Finish is reached exactly once.
class ReflectionReactor final
    : public grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse> {
 public:
  // The first read starts at once. Every later read starts from OnWriteDone, which keeps exactly
  // one operation in flight.
  explicit ReflectionReactor(const ReflectionService& service) : service_(service) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // Not ok: the client half-closed, or the call was cancelled; either way we are done.
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    // The answer is kept in a member because StartWrite needs the message alive until OnWriteDone
    // runs.
    response_ = service_.answer(request_);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      // A failed write ends the call with CANCELLED, and no further read starts.
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "Reflection answer could not be written"));
      return;
    }
    StartRead(&request_);
  }

  // Each reactor is created with new in ServerReflectionInfo and frees itself once gRPC reports
  // the call done.
  void OnDone() override { delete this; }

 private:
  // The ReflectionService must outlive every reactor; in main it lives until serve returns after
  // Wait.
  const ReflectionService& service_;
  ServerReflectionRequest request_;
  ServerReflectionResponse response_;
};

}  // namespace

// The steps run in order: parse the set, refuse duplicate file names, build the pool, check the
// listed services, then precompute every file's answer. On failure the error is written and
// nullptr is returned.
std::unique_ptr<ReflectionService> ReflectionService::create(std::string_view descriptor_set,
                                                             std::vector<std::string> service_names,
                                                             std::string* error) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
    *error = "descriptor set does not parse";
    return nullptr;
  }
  std::unordered_map<std::string, const pb::FileDescriptorProto*> files_by_name;
  for (const pb::FileDescriptorProto& file : set.file()) {
    // A duplicate name would make the lookup ambiguous, so the whole set is refused.
    if (!files_by_name.emplace(file.name(), &file).second) {
      *error = "descriptor set holds the file " + file.name() + " twice";
      return nullptr;
    }
  }

  std::unique_ptr<ReflectionService> service(new ReflectionService());
  PoolBuilder builder(service->pool_, files_by_name);
  // Files are built in set order, and recursion builds imports first. serialized_files_ keeps each
  // file's bytes from the set, keyed by name.
  for (const pb::FileDescriptorProto& file : set.file()) {
    if (!builder.build(file.name(), error)) return nullptr;
    service->serialized_files_.emplace(file.name(), file.SerializeAsString());
  }
  for (const std::string& name : service_names) {
    if (service->pool_.FindServiceByName(name) == nullptr) {
      *error = "descriptor set lacks the listed service " + name;
      return nullptr;
    }
  }
  service->service_names_ = std::move(service_names);

  // For each file this precomputes the list it is answered with: the file first, then every import
  // reachable from it, each once, in depth-first order. Take a importing b and c, with b importing
  // c: pending [a]; a is taken, c and b are pushed; b is taken, c already seen; c is taken. The
  // result is a, b, c.
  for (const pb::FileDescriptorProto& file_proto : set.file()) {
    const pb::FileDescriptor* file = service->pool_.FindFileByName(file_proto.name());
    std::vector<const std::string*>& answer = service->files_with_imports_[file];
    std::unordered_set<const pb::FileDescriptor*> seen{file};
    std::vector<const pb::FileDescriptor*> pending{file};
    while (!pending.empty()) {
      const pb::FileDescriptor* next = pending.back();
      pending.pop_back();
      // The list stores pointers into serialized_files_. Elements of an unordered_map keep their
      // addresses when the map rehashes.
      answer.push_back(&service->serialized_files_.at(next->name()));
      // Imports are pushed in reverse so the first import is popped first.
      for (int i = next->dependency_count() - 1; i >= 0; --i) {
        if (seen.insert(next->dependency(i)).second) pending.push_back(next->dependency(i));
      }
    }
  }
  return service;
}

grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* /*context*/) {
  // One reactor per reflection stream; it holds only a reference to this service.
  return new ReflectionReactor(*this);
}

ServerReflectionResponse ReflectionService::answer(const ServerReflectionRequest& request) const {
  ServerReflectionResponse response;
  // The response echoes the request's host and the request itself, whatever the query.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  switch (request.message_request_case()) {
    case ServerReflectionRequest::kFileByFilename: {
      const pb::FileDescriptor* file = pool_.FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        set_error(&response, grpc::StatusCode::NOT_FOUND,
                  "File not found: " + request.file_by_filename());
      } else {
        add_file_with_imports(file, &response);
      }
      break;
    }
    case ServerReflectionRequest::kFileContainingSymbol: {
      const pb::FileDescriptor* file = find_file_containing_symbol(request.file_containing_symbol());
      if (file == nullptr) {
        set_error(&response, grpc::StatusCode::NOT_FOUND,
                  "Symbol not found: " + request.file_containing_symbol());
      } else {
        add_file_with_imports(file, &response);
      }
      break;
    }
    case ServerReflectionRequest::kFileContainingExtension: {
      const auto& extension = request.file_containing_extension();
      // A containing type the pool does not know yields the same NOT_FOUND as an unknown extension
      // number.
      const pb::Descriptor* type = pool_.FindMessageTypeByName(extension.containing_type());
      const pb::FieldDescriptor* field =
          type == nullptr ? nullptr : pool_.FindExtensionByNumber(type, extension.extension_number());
      if (field == nullptr) {
        set_error(&response, grpc::StatusCode::NOT_FOUND,
                  "Extension not found: " + extension.containing_type() + " " +
                      std::to_string(extension.extension_number()));
      } else {
        add_file_with_imports(field->file(), &response);
      }
      break;
    }
    case ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool_.FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        set_error(&response, grpc::StatusCode::NOT_FOUND,
                  "Type not found: " + request.all_extension_numbers_of_type());
        break;
      }
      // The type's full name is returned, along with the numbers of all extensions of that type
      // the pool holds.
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      std::vector<const pb::FieldDescriptor*> extensions;
      pool_.FindAllExtensions(type, &extensions);
      for (const pb::FieldDescriptor* field : extensions) numbers->add_extension_number(field->number());
      break;
    }
    case ServerReflectionRequest::kListServices: {
      auto* services = response.mutable_list_services_response();
      // Services are listed exactly as given to create, in that order.
      for (const std::string& name : service_names_) services->add_service()->set_name(name);
      break;
    }
    // A request with no query set is answered with INVALID_ARGUMENT rather than by ending the
    // stream.
    case ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      set_error(&response, grpc::StatusCode::INVALID_ARGUMENT, "Request names no query");
      break;
  }
  return response;
}

void ReflectionService::add_file_with_imports(const pb::FileDescriptor* file,
                                              ServerReflectionResponse* response) const {
  auto* files = response->mutable_file_descriptor_response();
  // at() looks up the precomputed list; create gave an entry to every file in its set.
  for (const std::string* bytes : files_with_imports_.at(file)) files->add_file_descriptor_proto(*bytes);
}

// Packages are left out on purpose: the pool knows them as symbols, but no single file defines one.
const pb::FileDescriptor* ReflectionService::find_file_containing_symbol(const std::string& name) const {
  if (const auto* found = pool_.FindMessageTypeByName(name)) return found->file();
  if (const auto* found = pool_.FindEnumTypeByName(name)) return found->file();
  if (const auto* found = pool_.FindServiceByName(name)) return found->file();
  if (const auto* found = pool_.FindMethodByName(name)) return found->service()->file();
  if (const auto* found = pool_.FindFieldByName(name)) return found->file();
  if (const auto* found = pool_.FindExtensionByName(name)) return found->file();
  if (const auto* found = pool_.FindOneofByName(name)) return found->containing_type()->file();
  if (const auto* found = pool_.FindEnumValueByName(name)) return found->type()->file();
  return nullptr;
}

}  // namespace tarvex::agent_server
