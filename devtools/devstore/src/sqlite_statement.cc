// One prepared SQLite statement with positional binding.
#include "sqlite_statement.h"

#include <fmt/format.h>

namespace tarvex::devstore {

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  // When preparation fails, `status_` keeps the error, and each later bind and step leaves the
  // statement untouched.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
    status_ = failure(fmt::format("preparing \"{}\"", sql));
  }
}

// `sqlite3_finalize` accepts a null statement, so a failed preparation needs no check here.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

grpc::Status SqliteStatement::failure(std::string_view what) const {
  // INTERNAL, with the connection's latest SQLite message after the given context.
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("sqlite: {}: {}", what, sqlite3_errmsg(db_)));
}

// SQLITE_TRANSIENT copies the bytes, so callers may pass temporaries.
SqliteStatement& SqliteStatement::bind_text(std::string_view text) {
  // The parameter index advances even after a failure, so later bindings keep their positions.
  // Only the first error is kept.
  if (status_.ok() && sqlite3_bind_text(statement_, next_parameter_, text.data(), static_cast<int>(text.size()),
                                        SQLITE_TRANSIENT) != SQLITE_OK) {
    status_ = failure("binding text");
  }
  ++next_parameter_;
  return *this;
}

SqliteStatement& SqliteStatement::bind_optional_text(const std::optional<std::string>& text) {
  // Delegates, so the index still advances exactly once for a present value.
  if (text) return bind_text(*text);
  if (status_.ok() && sqlite3_bind_null(statement_, next_parameter_) != SQLITE_OK) status_ = failure("binding null");
  ++next_parameter_;
  return *this;
}

SqliteStatement& SqliteStatement::bind_blob(std::string_view bytes) {
  // A null pointer would bind NULL rather than an empty blob.
  static const char kEmpty = 0;
  // A zero length with a non-null pointer binds an empty blob rather than NULL.
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  if (status_.ok() && sqlite3_bind_blob(statement_, next_parameter_, data, static_cast<int>(bytes.size()),
                                        SQLITE_TRANSIENT) != SQLITE_OK) {
    status_ = failure("binding blob");
  }
  ++next_parameter_;
  return *this;
}

SqliteStatement& SqliteStatement::bind_int(std::int64_t value) {
  if (status_.ok() && sqlite3_bind_int64(statement_, next_parameter_, value) != SQLITE_OK) {
    status_ = failure("binding integer");
  }
  ++next_parameter_;
  return *this;
}

StatusOr<bool> SqliteStatement::step() {
  // A stored error is returned without stepping.
  if (!status_.ok()) return status_;
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    // Any other result code becomes a kept INTERNAL error, so later calls fail the same way.
    default:
      status_ = failure("step");
      return status_;
  }
}

// Steps until SQLITE_DONE and discards any rows; meant for statements whose rows are not read.
grpc::Status SqliteStatement::run() {
  while (true) {
    auto row = step();
    if (!row.ok()) return std::move(row).take_status();
    if (!*row) return grpc::Status::OK;
  }
}

std::string SqliteStatement::column_text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  // A NULL column reads as an empty string, so NULL and "" look alike to callers.
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string SqliteStatement::column_blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  // A NULL or zero-length blob gives a null pointer here; both come back as an empty string.
  if (bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

// A NULL column reads as 0.
std::int64_t SqliteStatement::column_int(int column) const { return sqlite3_column_int64(statement_, column); }

grpc::Status sqlite_exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  // Runs SQL text that may hold several statements, with no bindings. The error text SQLite
  // allocates is freed with `sqlite3_free`, which accepts null when no text was set.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = fmt::format("sqlite: {}", error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return grpc::Status(grpc::StatusCode::INTERNAL, message);
  }
  return grpc::Status::OK;
}

}  // namespace tarvex::devstore
