// One read from a subscription, waiting without limit or up to a deadline, and
// why a collection that read to its end got no whole list.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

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

// After ReadEnd without the kind's end marker: the error met (a lost connection, a shutdown,
// a reply that could not be read), else the channel's end.
template <class Item>
twslink::ClientError collection_break(const twslink::Subscription<Item>& subscription) {
  if (auto error = subscription.error()) return std::move(*error);
  return twslink::ClientError::unexpected_end_of_stream();
}

}  // namespace core::ibkr
