// The seed data of a fresh devstore database: read from a JSON fixture file, checked, written once.
//
// A fixture that names a record that is not there, repeats an id or cannot be read is refused
// with a message naming the record, e.g.
//   fixture: device #2 (id "x"): chassis_id "nope" names no chassis
#pragma once

#include <string>
#include <string_view>

#include "status_or.h"
#include "store_database.h"

namespace tarvex::devstore {

// Parses and checks the fixture JSON; relative file paths are taken from `base_dir`. Bad input:
// INVALID_ARGUMENT with the message above.
StatusOr<Seed> parse_fixture(std::string_view json, const std::string& base_dir);
StatusOr<Seed> load_fixture(const std::string& path);

// Seeds the database from the fixture when it has never been seeded; true when it did. A seeded
// database is left alone, so records survive restarts.
StatusOr<bool> seed_if_empty(StoreDatabase& database, const std::string& fixture_path);

}  // namespace tarvex::devstore
