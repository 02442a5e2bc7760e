// A store device configuration to the agent's Config.
#include "store_to_agent/config.h"

#include "store_to_agent/config_fan.h"
#include "store_to_agent/config_lambda.h"
#include "store_to_agent/config_lambda_trigger_type.h"
#include "store_to_agent/config_service_instance.h"
#include "store_to_agent/config_subscription.h"
#include "store_to_agent/file_info.h"
#include "store_to_agent/lua_module.h"

namespace tarvex::proto::store_to_agent {

namespace {

// Moves each element of a repeated message field through its conversion, order kept.
template <typename To, typename From, typename Convert>
void convert_each(google::protobuf::RepeatedPtrField<From>* from, google::protobuf::RepeatedPtrField<To>* to,
                  Convert convert) {
  // Reserving once from the source count avoids repeated growth while the converted elements are
  // appended after anything `to` already holds.
  to->Reserve(from->size());
  // Each element is moved into its conversion, so `from` keeps its length but holds moved-from
  // messages afterwards.
  for (auto& element : *from) *to->Add() = convert(std::move(element));
}

// The stored number read as unsigned: 0 blinking, 1 lit, any other number (named or not) off.
tarvex::agent::v2::IndicatorLED convert_indicator_led(int stored) {
  // Reading the number as unsigned sends a negative stored value, such as -1, to the default
  // branch, so it becomes Off.
  switch (static_cast<unsigned>(stored)) {
    case 0:
      return tarvex::agent::v2::ILED_Blinking;
    case 1:
      return tarvex::agent::v2::ILED_Lit;
    default:
      return tarvex::agent::v2::ILED_Off;
  }
}

}  // namespace

// `from` is taken by value, so moving its strings and swapping its lists strips only this copy and
// never touches the caller's message.
tarvex::agent::v2::Config convert_config(tarvex::store::v1::DeviceConfig from) {
  tarvex::agent::v2::Config to;
  to.set_id(std::move(*from.mutable_id()));
  to.set_agent_id(std::move(*from.mutable_agent_id()));
  // Optional fields are set only when present, so an absent store field stays absent in the agent
  // Config rather than taking a default.
  if (from.has_chassis_id()) to.set_chassis_id(std::move(*from.mutable_chassis_id()));
  if (from.has_chassis_type_id()) to.set_chassis_type_id(std::move(*from.mutable_chassis_type_id()));
  convert_each(from.mutable_subscriptions(), to.mutable_subscriptions(), convert_subscription);
  if (from.has_hat_id()) to.set_hat_id(std::move(*from.mutable_hat_id()));
  if (from.has_hat_type_id()) to.set_hat_type_id(std::move(*from.mutable_hat_type_id()));
  if (from.has_fan()) *to.mutable_fan() = convert_fan(std::move(*from.mutable_fan()));
  // A swap hands the ids over without copying, leaving `from` with the fresh, empty list `to`
  // started with.
  to.mutable_file_ids()->Swap(from.mutable_file_ids());
  convert_each(from.mutable_service_instances(), to.mutable_service_instances(), convert_service_instance);
  if (from.has_chassis_fan()) *to.mutable_chassis_fan() = convert_fan(std::move(*from.mutable_chassis_fan()));
  // The LED is converted only when stored, so a missing value leaves the agent field unset rather
  // than Off.
  if (from.has_indicator_led()) to.set_indicator_led(convert_indicator_led(from.indicator_led()));
  convert_each(from.mutable_lambdas(), to.mutable_lambdas(), convert_lambda);
  to.mutable_tags()->Swap(from.mutable_tags());
  convert_each(from.mutable_lambda_trigger_types(), to.mutable_lambda_trigger_types(), convert_lambda_trigger_type);
  if (from.has_device_type_id()) to.set_device_type_id(std::move(*from.mutable_device_type_id()));
  convert_each(from.mutable_file_infos(), to.mutable_file_infos(), convert_file_info);
  convert_each(from.mutable_lua_modules(), to.mutable_lua_modules(), convert_lua_module);
  return to;
}

}  // namespace tarvex::proto::store_to_agent
