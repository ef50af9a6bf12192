// Symbol search and instrument details: one GET each, strict readers of the
// answers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/rest_session.h"
#include "core/errors.h"
#include "core/records.h"

namespace core::dxtrade {

std::string search_symbols_url(std::string_view base_url, std::string_view text);
std::string instrument_info_url(std::string_view base_url, std::string_view symbol);

// The search answer's hits in the platform's order; an IoError when the text
// does not read.
std::expected<std::vector<SymbolSearchResult>, CoreError> read_search_answer(std::string_view body);
// The instrument answer: the body itself is the record.
std::expected<Instrument, CoreError> read_instrument_answer(std::string_view body);

std::expected<std::vector<SymbolSearchResult>, CoreError> search_dxtrade_symbols(const RestSession& session,
                                                                                 std::string_view text);
std::expected<Instrument, CoreError> get_dxtrade_instrument(const RestSession& session, std::string_view symbol);

}  // namespace core::dxtrade
