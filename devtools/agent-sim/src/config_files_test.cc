// The files a configuration names.
#include "config_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvex::agent_sim {
namespace {

TEST(FilesNamedBy, EverySourceOnceInOrderOfFirstMention) {
  agent::v2::Config config;
  config.add_file_ids("f1");
  config.add_file_ids("");  // no file
  config.add_file_infos()->set_id("f2");
  // "f1" again, now as a file info, is a repeat and stays in its first place.
  config.add_file_infos()->set_id("f1");
  auto* lambda = config.add_lambdas();
  lambda->set_script_file_id("lambda-script");
  lambda->add_lua_modules()->set_script_file_id("lambda-module");
  auto* trigger = config.add_lambda_trigger_types();
  trigger->set_script_file_id("trigger-script");
  // "lambda-module" was already named by the lambda, so only "trigger-module" is new for this
  // trigger.
  trigger->add_lua_modules()->set_script_file_id("lambda-module");
  trigger->add_lua_modules()->set_script_file_id("trigger-module");
  config.add_lua_modules()->set_script_file_id("module");

  EXPECT_THAT(files_named_by(config), ::testing::ElementsAre("f1", "f2", "lambda-script", "lambda-module",
                                                             "trigger-script", "trigger-module", "module"));
  // An empty configuration names no files at all.
  EXPECT_TRUE(files_named_by(agent::v2::Config()).empty());
}

}  // namespace
}  // namespace tarvex::agent_sim
