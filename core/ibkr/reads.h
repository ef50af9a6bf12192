// One read from a subscription, waiting without limit, up to a deadline or for as long as a
// list may stay silent, why a collection that read to its end got no whole list, and how a
// list that went silent is given up.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/ibkr/broker.h"
#include "twslink/subscriptions/subscription.h"

namespace core::ibkr {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The next item, ReadEnd (end of stream, an error, the decoder's end) or,
// only with a deadline, ReadTimeout once it has passed.
template <class Item>
twslink::TimedRead<Item> read_until(twslink::Subscription<Item>& subscription, const Deadline& deadline) {
  if (!deadline) {
    auto item = subscription.next();
    if (!item) return twslink::ReadEnd{};
    return std::move(*item);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return subscription.next_for(std::max(left, std::chrono::milliseconds(0)));
}

// The longest a list may go without a row or its end marker; none: without limit.
using Silence = std::optional<std::chrono::milliseconds>;

// The next item, ReadEnd or, only with a silence bound, ReadTimeout once nothing came for that
// long. Each read starts the bound afresh: a list that keeps sending is never cut.
template <class Item>
twslink::TimedRead<Item> read_within(twslink::Subscription<Item>& subscription, const Silence& silence) {
  if (!silence) {
    auto item = subscription.next();
    if (!item) return twslink::ReadEnd{};
    return std::move(*item);
  }
  return subscription.next_for(*silence);
}

// ConfigError "{request} timed out": a reply that did not come within its bound.
inline CoreError timed_out(std::string_view request) { return config_error(fmt::format("{} timed out", request)); }
inline bool is_timed_out(const CoreError& error, std::string_view request) {
  const auto* config = error.get_if<ConfigError>();
  return config && config->message == fmt::format("{} timed out", request);
}

// Gives up a list TWS went silent on: its request is released and, with its end marker still
// owed, the connection dropped and made again (see twslink::Subscription::give_up). The
// reason is noted on `broker` (when given) before the drop, for the loss to carry it.
template <class Item>
CoreError give_up_silent(twslink::Subscription<Item>& subscription, std::string_view request,
                         const IbkrBroker* broker, bool by_call) {
  CoreError error = timed_out(request);
  if (broker) broker->note_drop({.text = fmt::format("{} timed out", request), .by_call = by_call});
  if (!subscription.give_up() && broker) broker->forget_drop();
  return error;
}

// After ReadEnd without the kind's end marker: the error met (a lost connection, a shutdown,
// a reply that could not be read), else the channel's end.
template <class Item>
twslink::ClientError collection_break(const twslink::Subscription<Item>& subscription) {
  if (auto error = subscription.error()) return std::move(*error);
  return twslink::ClientError::unexpected_end_of_stream();
}

}  // namespace core::ibkr
