/*
 * Converts order enumerations to and from their wire text through fixed lookup tables indexed by
 * enumerator value. Each table's order must therefore match its enum's declaration order. The
 * from-text functions scan linearly and return nullopt for unknown text, and trigger codes map
 * only the listed values, all others becoming Default.
 */
#include "twslink/orders/order.h"

#include <array>
#include <utility>

namespace twslink {
namespace {

constexpr std::array<std::string_view, 4> kActionTexts = {"BUY", "SELL", "SSHORT", "SLONG"};
constexpr std::array<std::string_view, 8> kTifTexts = {"DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC", "AUC"};
// Index k holds the letter for the k-th Rule80A enumerator, so the nine letters line up with the
// nine enumerators.
constexpr std::array<char, 9> kRule80ALetters = {'I', 'A', 'W', 'J', 'U', 'M', 'K', 'Y', 'N'};

}  // namespace

std::string_view order_action_text(OrderAction action) { return kActionTexts[static_cast<std::size_t>(action)]; }

// Exact, case-sensitive comparison, so "buy" or "" gives nullopt. The first match's index becomes
// the enumerator.
std::optional<OrderAction> order_action_from_text(std::string_view text) {
  for (std::size_t k = 0; k < kActionTexts.size(); ++k) {
    if (kActionTexts[k] == text) return static_cast<OrderAction>(k);
  }
  return std::nullopt;
}

std::string_view time_in_force_text(TimeInForce tif) { return kTifTexts[static_cast<std::size_t>(tif)]; }

std::optional<TimeInForce> time_in_force_from_text(std::string_view text) {
  for (std::size_t k = 0; k < kTifTexts.size(); ++k) {
    if (kTifTexts[k] == text) return static_cast<TimeInForce>(k);
  }
  return std::nullopt;
}

char rule_80a_letter(Rule80A rule) { return kRule80ALetters[static_cast<std::size_t>(rule)]; }

std::optional<Rule80A> rule_80a_from_text(std::string_view text) {
  // Only a one-character text can match; "" and "AB" both give nullopt before the scan.
  if (text.size() != 1) return std::nullopt;
  for (std::size_t k = 0; k < kRule80ALetters.size(); ++k) {
    if (kRule80ALetters[k] == text[0]) return static_cast<Rule80A>(k);
  }
  return std::nullopt;
}

// Only codes that are TriggerMethod enumerators are cast. Codes 0, 5, 6, negatives and anything
// above 8 fall through to Default.
TriggerMethod trigger_method_from_code(std::int32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
      return static_cast<TriggerMethod>(code);
    default:
      return TriggerMethod::Default;
  }
}

void push_tag_value(std::vector<TagValue>& list, TagValue pair) { list.push_back(std::move(pair)); }

TwsOrder default_tws_order() { return TwsOrder{}; }

}  // namespace twslink
