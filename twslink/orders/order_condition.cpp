/*
 * Encodes and decodes order conditions by walking each variant's wire_fields tuple, so one field
 * list drives both directions. Encoding writes the type code, the conjunction flag, then each
 * field through the push_one overload chosen by its C++ type. Decoding reads the type code, picks
 * the variant, reads the flag, then fills the fields in the same order through read_one overloads,
 * stopping at the first read error.
 */
#include "twslink/orders/order_condition.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "twslink/contracts/read_helpers.h"

namespace twslink {
namespace {

void push_one(RequestMessage& m, std::int32_t v) { m.push_int(v); }
void push_one(RequestMessage& m, const std::string& v) { m.push_string(v); }
void push_one(RequestMessage& m, bool v) { m.push_bool(v); }
void push_one(RequestMessage& m, double v) { m.push_double(v); }
// A trigger method goes out as its numeric enumerator value, which is its wire code.
void push_one(RequestMessage& m, TriggerMethod v) { m.push_int(static_cast<std::int32_t>(v)); }

std::expected<void, ClientError> read_one(ResponseMessage& m, std::int32_t& out) {
  TWS_READ(out, m.read_int());
  return {};
}
std::expected<void, ClientError> read_one(ResponseMessage& m, std::string& out) {
  TWS_READ(out, m.read_string());
  return {};
}
std::expected<void, ClientError> read_one(ResponseMessage& m, bool& out) {
  TWS_READ(out, m.read_bool());
  return {};
}
std::expected<void, ClientError> read_one(ResponseMessage& m, double& out) {
  TWS_READ(out, m.read_double());
  return {};
}
std::expected<void, ClientError> read_one(ResponseMessage& m, TriggerMethod& out) {
  std::int32_t code = 0;
  TWS_READ(code, m.read_int());
  // An unrecognised code becomes Default instead of failing the read.
  out = trigger_method_from_code(code);
  return {};
}

// Applies `step` to each field in order and stops at the first error.
template <class Tuple, class Step>
std::expected<void, ClientError> each_field(Tuple&& fields, Step&& step) {
  std::expected<void, ClientError> result;
  // The fold over && stops at the first field whose step returns an error, leaving that error in
  // result, so later fields stay unread. With an empty tuple, result stays the default-constructed
  // success.
  std::apply([&](auto&... field) { ((result = step(field), result.has_value()) && ...); },
             std::forward<Tuple>(fields));
  return result;
}

template <class Condition>
std::expected<OrderCondition, ClientError> read_variant(ResponseMessage& m) {
  // The flag is read before wire_fields, matching the order in which encode_condition writes them.
  Condition c;
  TWS_READ(c.conjunction, m.read_bool());
  TWS_CHECK(each_field(c.wire_fields(), [&](auto& field) { return read_one(m, field); }));
  return OrderCondition{std::move(c)};
}

}  // namespace

void encode_condition(RequestMessage& m, const OrderCondition& condition) {
  std::visit(
      [&](const auto& c) {
        // The type code comes from the concrete variant type, so decode_condition's switch sees
        // the same number.
        m.push_int(std::decay_t<decltype(c)>::type_code);
        m.push_bool(c.conjunction);
        std::apply([&](const auto&... field) { (push_one(m, field), ...); }, c.wire_fields());
      },
      condition);
}

std::expected<OrderCondition, ClientError> decode_condition(ResponseMessage& m) {
  std::int32_t type = 0;
  // The type code is read first. Only after it picks the variant are the remaining fields read.
  TWS_READ(type, m.read_int());
  switch (type) {
    case PriceCondition::type_code:
      return read_variant<PriceCondition>(m);
    case TimeCondition::type_code:
      return read_variant<TimeCondition>(m);
    case MarginCondition::type_code:
      return read_variant<MarginCondition>(m);
    case ExecutionCondition::type_code:
      return read_variant<ExecutionCondition>(m);
    case VolumeCondition::type_code:
      return read_variant<VolumeCondition>(m);
    case PercentChangeCondition::type_code:
      return read_variant<PercentChangeCondition>(m);
    default:
      return std::unexpected(ClientError::parse(0, std::to_string(type), "Unknown condition type"));
  }
}

}  // namespace twslink
