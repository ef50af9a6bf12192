/*
 * Runs the symbol search and the instrument lookup as one GET each against the session's base URL,
 * then hands the body to a strict JSON reader. Send failures pass through unchanged, and a body
 * that timed out keeps its timeout kind. Every other body or parse failure becomes an InvalidData
 * error prefixed "Failed to read JSON:". The URL builders and answer readers are public on their
 * own, so the building and reading halves can be used apart from the request.
 */
#include "core/dxtrade/symbol_operations.h"

#include <fmt/format.h>

#include "core/dxtrade/stream_decoder.h"
#include "core/dxtrade/suggest.h"
#include "core/dxtrade/json_records.h"

namespace core::dxtrade {
namespace {

CoreError unreadable(std::string_view reason) {
  return io_error(IoErrorKind::InvalidData, fmt::format("Failed to read JSON: {}", reason));
}

// The answer's body as text, or why it cannot be read as JSON.
std::expected<std::string, CoreError> fetch_body(const RestSession& session, std::string url) {
  HttpRequest request{
      .method = "GET", .url = std::move(url), .headers = session_headers(session), .body = std::nullopt};
  auto result = session.http_client.send(request);
  // A failed send carries its own error, which is returned as it is.
  if (!result) return std::unexpected(result.error().error());
  if (result->body_error) {
    // A timeout while the body was arriving stays a timeout, so callers can tell it apart from bad
    // data.
    if (result->body_error->kind == IoErrorKind::TimedOut) return std::unexpected(CoreError{*result->body_error});
    return std::unexpected(unreadable(result->body_error->message));
  }
  // Bytes that are not UTF-8 are left to the JSON reader, which names them.
  return std::move(result->body);
}

}  // namespace

std::string search_symbols_url(std::string_view base_url, std::string_view text) {
  // Only the search text is percent-encoded; the instrument types and the grouping are fixed.
  return fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                     base_url, percent_encode(text));
}

std::string instrument_info_url(std::string_view base_url, std::string_view symbol) {
  // The symbol is percent-encoded; the timezone offset and the ex-dividend flag are fixed.
  return fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true", base_url,
                     percent_encode(symbol));
}

std::expected<std::vector<SymbolSearchResult>, CoreError> read_search_answer(std::string_view body) {
  auto hits = read_suggest_response(body);
  if (!hits) return std::unexpected(unreadable(hits.error().message));
  std::vector<SymbolSearchResult> results;
  results.reserve(hits->size());
  for (auto& hit : *hits) {
    results.push_back(SymbolSearchResult{
        .id = hit.id ? std::optional<std::string>(json_value_text(*hit.id)) : std::nullopt,
        .name = std::move(hit.name),
        .description = std::move(hit.description),
        .type = std::move(hit.type),
        .exchange = std::move(hit.exchange),
        .tickSize = hit.tickSize,
    });
  }
  return results;
}

std::expected<Instrument, CoreError> read_instrument_answer(std::string_view body) {
  auto instrument = read_instrument(body);
  if (!instrument) return std::unexpected(unreadable(instrument.error().message));
  // The reader's error text is kept, wrapped as an InvalidData error under the same prefix as the
  // search answer.
  return std::move(*instrument);
}

std::expected<std::vector<SymbolSearchResult>, CoreError> search_dxtrade_symbols(const RestSession& session,
                                                                                 std::string_view text) {
  auto body = fetch_body(session, search_symbols_url(session.base_url, text));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_search_answer(*body);
}

std::expected<Instrument, CoreError> get_dxtrade_instrument(const RestSession& session, std::string_view symbol) {
  auto body = fetch_body(session, instrument_info_url(session.base_url, symbol));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_instrument_answer(*body);
}

}  // namespace core::dxtrade
