// A value or the gRPC status that explains why there is none, modelled on absl::StatusOr.
#pragma once

#include <grpcpp/support/status.h>

#include <cassert>
#include <utility>
#include <variant>

namespace tarvex {

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  // As absl::StatusOr: a default-constructed value holds an UNKNOWN failure.
  StatusOr() : state_(grpc::Status(grpc::StatusCode::UNKNOWN, "")) {}
  StatusOr(T value) : state_(std::move(value)) {}  // NOLINT: implicit like absl::StatusOr
  StatusOr(grpc::Status status) : state_(std::move(status)) {  // NOLINT
    assert(!std::get<grpc::Status>(state_).ok() && "StatusOr needs a value or a failure");
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const grpc::Status& status() const {
    static const grpc::Status kOk;
    return ok() ? kOk : std::get<grpc::Status>(state_);
  }
  grpc::Status take_status() && { return ok() ? grpc::Status() : std::get<grpc::Status>(std::move(state_)); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, grpc::Status> state_;
};

}  // namespace tarvex
