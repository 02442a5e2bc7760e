// Collecting file ids from a configuration.
#include "config_files.h"

#include <algorithm>

namespace tarvex::agent_sim {
namespace {

// Keeps ids in insertion order with no repeats; add scans the vector, so each add costs one pass
// over the ids already held.
class FileList {
 public:
  void add(const std::string& id) {
    // An id already present keeps its first position, which makes the result ordered by first
    // mention.
    if (id.empty() || std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
    ids_.push_back(id);
  }
  template <typename Modules>
  void add_modules(const Modules& modules) {
    for (const auto& module : modules) add(module.script_file_id());
  }
  // Callable only on an rvalue, as in std::move(files).take(); the list must not be used
  // afterwards.
  std::vector<std::string> take() && { return std::move(ids_); }

 private:
  // Configurations name a handful of files: a linear search beats a set here.
  std::vector<std::string> ids_;
};

}  // namespace

std::vector<std::string> files_named_by(const agent::v2::Config& config) {
  FileList files;
  for (const auto& id : config.file_ids()) files.add(id);
  for (const auto& info : config.file_infos()) files.add(info.id());
  // Each lambda's script comes before its own modules, then the next lambda's.
  for (const auto& lambda : config.lambdas()) {
    files.add(lambda.script_file_id());
    files.add_modules(lambda.lua_modules());
  }
  for (const auto& trigger : config.lambda_trigger_types()) {
    files.add(trigger.script_file_id());
    files.add_modules(trigger.lua_modules());
  }
  // Top-level modules come last, after every lambda and trigger type.
  files.add_modules(config.lua_modules());
  return std::move(files).take();
}

}  // namespace tarvex::agent_sim
