#!/usr/bin/env python3
"""A client on another gRPC stack: reflection v1 and the two backend-free Agent methods.

Usage: agent_client.py HOST:PORT PROTO_DIR
"""
import importlib.util
import os
import subprocess
import sys
import tempfile

import grpc


def main():
    address, proto_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as out_dir:
        # The generated package shadows the installed grpc package under the name "grpc";
        # load it under its own top-level name instead.
        os.makedirs(os.path.join(out_dir, "gen"))
        subprocess.run(
            ["protoc", "-I", proto_dir, "--python_out", os.path.join(out_dir, "gen"),
             "grpc/reflection/v1/reflection.proto"],
            check=True,
        )
        path = os.path.join(out_dir, "gen", "grpc", "reflection", "v1", "reflection_pb2.py")
        spec = importlib.util.spec_from_file_location("reflection_pb2", path)
        pb = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(pb)

    channel = grpc.insecure_channel(address)
    # The server announces its address before it binds the port.
    grpc.channel_ready_future(channel).result(timeout=20)
    info = channel.stream_stream(
        "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
        request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=pb.ServerReflectionResponse.FromString,
    )
    requests = [
        pb.ServerReflectionRequest(list_services=""),
        pb.ServerReflectionRequest(file_containing_symbol="tarvex.store.v1.Store"),
        pb.ServerReflectionRequest(file_containing_symbol="no.such.Symbol"),
    ]
    answers = list(info(iter(requests), timeout=20))
    print("services: " + " ".join(s.name for s in answers[0].list_services_response.service))

    from google.protobuf import descriptor_pb2

    first = descriptor_pb2.FileDescriptorProto.FromString(
        answers[1].file_descriptor_response.file_descriptor_proto[0]
    )
    print("tarvex.store.v1.Store is in " + first.name)
    code = answers[2].error_response.error_code
    print("unknown symbol: " + grpc.StatusCode.NOT_FOUND.name if code == 5 else "unknown symbol: %d" % code)

    for method, body in (("Noop", b""), ("UpdateAgentAction", b"\x0a\x04\x0a\x02a1")):
        call = channel.unary_unary("/tarvex.agent.v2.Agent/" + method)
        try:
            call(body, timeout=20)
            print(method + ": OK")
        except grpc.RpcError as e:
            print(method + ": " + e.code().name)


if __name__ == "__main__":
    main()
