// One prepared SQLite statement with positional binding; failures come back as statuses, never thrown.
//
//   SqliteStatement select(db, "SELECT record FROM devices WHERE id = ?");
//   select.bind_text(id);
//   while (true) {
//     auto row = select.step();
//     if (!row.ok()) return std::move(row).take_status();
//     if (!*row) break;
//     use(select.column_blob(0));
//   }
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status_or.h"

namespace tarvex::devstore {

class SqliteStatement {
 public:
  // A statement that failed to prepare remembers why; step() and run() then answer that failure.
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Each bind takes the next parameter, left to right.
  SqliteStatement& bind_text(std::string_view text);
  SqliteStatement& bind_optional_text(const std::optional<std::string>& text);
  SqliteStatement& bind_blob(std::string_view bytes);
  SqliteStatement& bind_int(std::int64_t value);

  // true: a row is ready for the column readers; false: done.
  StatusOr<bool> step();
  // Steps to the end, for statements that return no rows.
  grpc::Status run();

  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  std::int64_t column_int(int column) const;

 private:
  grpc::Status failure(std::string_view what) const;

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int next_parameter_ = 1;
  grpc::Status status_;
};

// Runs statements without parameters or results (schema, pragmas, BEGIN/COMMIT).
grpc::Status sqlite_exec(sqlite3* db, const char* sql);

}  // namespace tarvex::devstore
