#pragma once
// Pieces the task service's own sources share: the log target of the task
// commands, the history database as a result, and an engine call's parameter
// list. Not for use outside src/services/tasks.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/error.h"
#include "database/history_db.h"

namespace kestrune::tasks {

// The task commands log under the engine commands' target.
inline constexpr std::string_view kCommandsLogTarget = "kestrune_lib::commands::aria2";

inline Result<database::DatabaseState*> database_of(database::DatabaseState* db) {
  if (db == nullptr) return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
  return db;
}

inline Result<database::DatabaseState*> database_of(App& app) {
  return database_of(app.state<database::DatabaseState>());
}

// The parameter list of an engine call. Built by a plain function: g++ 12
// miscompiles an initializer list inside a co_await expression ("array used as
// initializer").
template <class... T>
nlohmann::json rpc_params(T&&... values) {
  nlohmann::json out = nlohmann::json::array();
  (out.push_back(nlohmann::json(std::forward<T>(values))), ...);
  return out;
}

}  // namespace kestrune::tasks
