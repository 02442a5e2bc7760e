// libFuzzer target: any text read as either tunnel envelope must write and read back unchanged.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/tunnel_json.h"
#include "tarvex/agent/v2/tunnel.pb.h"

namespace {

// Maps serialize in hash order unless asked otherwise; equal messages must give equal bytes.
std::string deterministic_bytes(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeWithCachedSizes(&coded);
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <typename Envelope>
void check_round_trip(std::string_view text) {
  namespace json = tarvex::proto::json;
  Envelope first;
  std::string error;
  if (!json::read(text, &first, &error)) return;
  // Whatever was read holds only named enum values and UTF-8 strings, so it can be written.
  const std::optional<std::string> written = json::write(first, &error);
  if (!written) fail("write failed after a successful read", error);
  Envelope second;
  if (!json::read(*written, &second, &error)) fail("cannot read what was written", *written);
  first.ByteSizeLong();
  second.ByteSizeLong();
  if (deterministic_bytes(first) != deterministic_bytes(second)) {
    fail("read back differs", *written);
  }
  const std::optional<std::string> rewritten = json::write(second, &error);
  if (!rewritten || *rewritten != *written) fail("second write differs", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip<tarvex::agent::v2::TunnelAgentToServer>(text);
  check_round_trip<tarvex::agent::v2::TunnelServerToAgent>(text);
  return 0;
}
