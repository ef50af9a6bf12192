/*
 * Paints the whole trading screen into a CellBuffer from the state held in App. draw_ui stacks a
 * header, an account-metrics block, a quote bar, the positions and orders tables, and a footer,
 * then draws the popup for the current mode over them. Table rows are built on demand through
 * build_row callbacks that read app state by index. The tables' selection state lives in App and
 * is handed to draw_table by non-const reference, which is why App is not const here. The public
 * helpers turn optional numbers and hotkey bindings into display text and colours.
 */
#include "tui/draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tui {

namespace {

// An empty patch: it changes neither colour nor boldness of the cells it is written over.
const Style kPlain{};

// The search resumes after the inserted text, so a replacement is never searched again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Only spaces and tabs are removed, and only from the front.
std::string_view ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Also drops trailing newlines and carriage returns, and returns a copy.
std::string rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Padding is counted in display columns, not bytes, and a text already at least `width` wide is
// returned unchanged, never cut.
std::string pad_right(const std::string& s, std::size_t width) {
  const std::size_t w = text_width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Once connected the label comes from the broker; before that it comes from the configured broker
// type. The status badge is chosen in a fixed order: connecting, then disconnected, then stream
// ended, then reconnecting, and otherwise connected.
void draw_header(CellBuffer& buf, const Rect& area, const App& app) {
  std::vector<Span> spans;
  std::string label = app.broker ? app.broker_label
                                 : (app.config.broker.broker_type == core::BrokerType::Ibkr ? "IBKR" : "dxTrade");
  spans.push_back({fmt::format(" {} ", label), fg_bg(Color::Black, Color::Cyan, true)});
  std::string account;
  if (const auto& cur = app.state.current_account) {
    // The switch hint appears only when there is more than one account to switch to.
    const std::string hint = app.state.accounts.size() > 1
                                 ? fmt::format("  ({} accounts — a:switch)", app.state.accounts.size())
                                 : std::string();
    account = fmt::format("  {}  {}{}", cur->accountCode.value_or(cur->id), cur->is_paper() ? "PAPER" : "LIVE", hint);
  } else if (!app.broker) {
    account = "  press c to connect";
  }
  spans.push_back({account, fg(Color::White)});
  spans.push_back({"  ", kPlain});
  if (app.connecting) spans.push_back({" CONNECTING… ", fg_bg(Color::Black, Color::Yellow, true)});
  else if (!app.broker) spans.push_back({" DISCONNECTED ", fg_bg(Color::White, Color::Red, true)});
  else if (app.stream_ended) spans.push_back({" STREAM ENDED ", fg_bg(Color::White, Color::Red, true)});
  else if (app.state.reconnecting) spans.push_back({" RECONNECTING ", fg_bg(Color::White, Color::Red, true)});
  else spans.push_back({" CONNECTED ", fg_bg(Color::Black, Color::Green, true)});
  draw_paragraph(buf, area, {Line(std::move(spans))});
}

void draw_metrics(CellBuffer& buf, const Rect& area, const App& app) {
  // The border takes one row above and below, so the four rows given by draw_ui leave exactly the
  // two lines drawn below.
  const Rect inner = draw_block(buf, area, Block{.border_style = fg(Color::Gray)});
  const auto& m = app.state.metrics;
  // A pointer to member lets a single lambda read any metric. Every figure reads as missing until
  // metrics have arrived.
  auto value = [&](std::optional<double> core::AccountMetrics::*field) -> std::optional<double> {
    return m ? (*m).*field : std::nullopt;
  };
  // Reuses the "--" or two-decimal text of signed_value_cell but always in white, for figures
  // whose sign carries no meaning.
  auto white = [](std::optional<double> v) { return Span{signed_value_cell(v).first, fg_bold(Color::White)}; };
  auto signed_span = [](std::optional<double> v) {
    auto [text, colour] = signed_value_cell(v);
    return Span{text, fg_bold(colour)};
  };
  const Style label = fg(Color::Gray);
  Line first({{"  Equity ", label},
              white(value(&core::AccountMetrics::equity)),
              {"     BP ", label},
              white(value(&core::AccountMetrics::stockBuyingPower)),
              {"     Open P&L ", label},
              signed_span(value(&core::AccountMetrics::openPl))});
  Line second({{"  Day RPL ", label},
               signed_span(value(&core::AccountMetrics::dayClosedPl)),
               {"     Margin ", label},
               white(value(&core::AccountMetrics::initialMargin))});
  const auto rows = split(inner, Direction::Vertical, {Constraint::length(1), Constraint::length(1)});
  draw_paragraph(buf, rows[0], {first});
  draw_paragraph(buf, rows[1], {second});
}

// "Bid ", "Ask ", "Last " with their prices, each present one followed by two
// spaces (the last only when asked).
void add_quote_spans(std::vector<Span>& spans, const core::Quote& q, Color label_colour, bool pad_after_last) {
  auto add = [&](const char* label, std::optional<double> v, Style style, bool trailing) {
    // A missing price adds nothing, not even its label, so only the prices that exist are shown.
    if (!v) return;
    spans.push_back({label, fg(label_colour)});
    spans.push_back({two_decimals(*v), style});
    if (trailing) spans.push_back({"  ", kPlain});
  };
  add("Bid ", q.bid, fg_bold(Color::Green), true);
  add("Ask ", q.ask, fg_bold(Color::Red), true);
  add("Last ", q.last, fg(Color::White), pad_after_last);
}

void draw_quote_bar(CellBuffer& buf, const Rect& area, const App& app) {
  std::vector<Span> spans;
  // With no active symbol the bar shows only this hint, and the hotkeys are not listed.
  if (!app.active_symbol) {
    spans.push_back({"  navigate to a position or order — that symbol becomes active for hotkeys", fg(Color::DarkGray)});
    draw_paragraph(buf, area, {Line(std::move(spans))});
    return;
  }
  const std::string& symbol = *app.active_symbol;
  spans.push_back({"  ", kPlain});
  spans.push_back({symbol, fg_bold(Color::White)});
  spans.push_back({"  ", kPlain});
  if (auto it = app.state.quotes.find(symbol); it != app.state.quotes.end()) {
    add_quote_spans(spans, it->second, Color::DarkGray, true);
  } else {
    spans.push_back({"no quote", fg(Color::DarkGray)});
    spans.push_back({"  ", kPlain});
  }
  if (!app.config.hotkeys.empty()) {
    spans.push_back({"│  ", fg(Color::DarkGray)});
    // Ensures the separator goes only between bindings, not before the first.
    bool first = true;
    for (const auto& b : app.config.hotkeys) {
      if (!first) spans.push_back({"  ", fg(Color::DarkGray)});
      first = false;
      spans.push_back({fmt::format("{}:{}", hotkey_key_label(b.key), hotkey_action_label(b)), fg(Color::Cyan)});
    }
  }
  draw_paragraph(buf, area, {Line(std::move(spans))});
}

Style border_for(bool focused) { return fg(focused ? Color::Cyan : Color::Gray); }

// A table in its bordered block; with no room for the borders around a row,
// the table alone, so that its selected row still shows.
void draw_table_block(CellBuffer& buf, const Rect& area, const Block& block, const Table& table,
                      TableSelection& selection) {
  if (area.height >= 3 && area.width >= 3) {
    draw_table(buf, draw_block(buf, area, block), table, selection);
  } else {
    draw_table(buf, area, table, selection);
  }
}

// The positions and the orders blocks: each with room for a row under its
// borders, or, where the two do not fit, the focused one alone.
std::pair<Rect, Rect> table_areas(const Rect& area, FocusedTable focused) {
  // The fewest rows a bordered table needs to show one row: top border, one row, bottom border.
  constexpr std::uint16_t kLeast = 3;
  // Below six rows the focused table gets the whole area and the other gets a zero-height
  // rectangle at the same corner.
  if (area.height < 2 * kLeast) {
    const Rect none{area.x, area.y, area.width, 0};
    return focused == FocusedTable::Positions ? std::pair{area, none} : std::pair{none, area};
  }
  const auto tables = split(area, Direction::Vertical, {Constraint::percentage(40), Constraint::percentage(60)});
  const auto most = static_cast<std::uint16_t>(area.height - kLeast);
  // The 40/60 split is clamped so that each table keeps at least three rows. For a height of 20,
  // the upper is 8 (40% of 20, within 3 to 17) and the lower 12; for a height of 6, both bounds
  // are 3, so each table gets 3.
  const auto upper = std::clamp<std::uint16_t>(tables[0].height, kLeast, most);
  const auto lower = static_cast<std::uint16_t>(area.height - upper);
  return {Rect{area.x, area.y, area.width, upper},
          Rect{area.x, static_cast<std::uint16_t>(area.y + upper), area.width, lower}};
}

void draw_positions(CellBuffer& buf, const Rect& area, App& app) {
  const bool focused = app.focused_table == FocusedTable::Positions;
  const auto& positions = app.state.positions;
  Table table;
  table.header_style = fg_bold(Color::Yellow);
  for (const char* h : {"Symbol", "Qty", "Cost", "Cost Basis", ""}) table.header.push_back({h, {}});
  // Column widths are percentages that add up to 100; the true flags in whole_columns mark the
  // three numeric columns.
  for (auto p : {28, 15, 20, 22, 15}) table.widths.push_back(Constraint::percentage(static_cast<std::uint16_t>(p)));
  table.whole_columns = {false, true, true, true, false};
  table.highlight_style = fg_bg(Color::White, Color::Blue, true);
  table.row_count = positions.size();
  table.build_row = [&](std::size_t i) {
    const auto& p = positions[i];
    // The name falls back from the symbol to the position key's code and finally to "?".
    std::string symbol = p.symbol ? *p.symbol
                         : (p.positionKey && p.positionKey->positionCode) ? *p.positionKey->positionCode
                                                                         : "?";
    const bool active = app.active_symbol && symbol == *app.active_symbol;
    const double qty = p.quantity.value_or(0.0);
    TableRow row;
    row.cells.push_back({symbol, fg_bold(active ? Color::Cyan : Color::White)});
    row.cells.push_back({fmt::format("{:.1f}", qty), fg_bold(qty < 0 ? Color::Red : Color::Green)});
    row.cells.push_back({optional_number_text(p.cost), fg(Color::White)});
    row.cells.push_back({optional_number_text(p.costBasis), fg(Color::White)});
    // The close hint appears only on nonzero positions in the focused table.
    row.cells.push_back({(focused && qty != 0.0) ? "x:close" : "", fg(Color::Gray)});
    return row;
  };
  // A table a switch emptied and could not fill says so: no count reads as a flat account.
  const std::string count = app.state.positions_unknown && positions.empty() ? std::string("not known")
                                                                              : std::to_string(positions.size());
  const std::string title = focused ? fmt::format(" Positions ({}) — Tab:switch ", count)
                                    : fmt::format(" Positions ({}) ", count);
  draw_table_block(buf, area, Block{title, border_for(focused)}, table, app.positions_table);
}

// The time of the last transaction is preferred, then the issue time, then "--". A text of 19 or
// more characters is cut to the eight characters from offset 11, the hh:mm:ss part of a
// YYYY-MM-DDThh:mm:ss stamp.
std::string order_time_text(const core::Order& o) {
  const std::string& t = o.transactionTime ? *o.transactionTime : o.issueTime ? *o.issueTime : std::string("--");
  if (t.size() >= 19) return t.substr(11, 8);
  return t;
}

void draw_orders(CellBuffer& buf, const Rect& area, App& app) {
  const bool focused = app.focused_table == FocusedTable::Orders;
  // Rows are pointers to orders in sorted order; realised P&L is looked up by order_key, so an
  // order without a key shows no P&L.
  const auto& rows = app.sorted_order_refs();
  const auto& pnl = app.order_map.realized_pnl();
  Table table;
  table.header_style = fg_bold(Color::Yellow);
  for (const char* h : {"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""})
    table.header.push_back({h, {}});
  for (auto p : {10, 7, 7, 7, 8, 8, 9, 12, 12, 10})
    table.widths.push_back(Constraint::percentage(static_cast<std::uint16_t>(p)));
  // Quantity, prices and P&L.
  table.whole_columns = {false, false, false, true, true, true, true, false, false, false};
  table.highlight_style = fg_bg(Color::White, Color::Blue, true);
  table.row_count = rows.size();
  table.build_row = [&](std::size_t i) {
    const core::Order* o = rows[i];
    // Whether an order is final decides most of its look: plain cells, a grey row style and no
    // cancel hint.
    const bool final = o->status && is_final_status(*o->status);
    TableCell pnl_cell;
    if (auto key = order_key(*o); key) {
      if (auto it = pnl.find(*key); it != pnl.end()) {
        // Zero counts as a gain: 12.5 shows as "+12.50" in green and -3 as "-3.00" in red.
        pnl_cell = it->second >= 0 ? TableCell{fmt::format("+{:.2f}", it->second), fg(Color::Green)}
                                   : TableCell{fmt::format("{:.2f}", it->second), fg(Color::Red)};
      }
    }
    // The absolute value is shown, so a negative quantity appears without its sign; the side
    // column gives the direction.
    const std::string qty = fmt::format("{:.1f}", std::fabs(o->quantity.value_or(0.0)));
    TableRow row;
    auto cell = [&](std::string text, Style working_style) {
      // Cells of final orders carry no style of their own, leaving the grey row style set below as
      // the only colour given for them.
      row.cells.push_back({std::move(text), final ? Style{} : working_style});
    };
    cell(o->instrument.value_or("?"), fg(Color::White));
    cell(o->side.value_or("?"), fg_bold(o->side && *o->side == "BUY" ? Color::Green : Color::Red));
    cell(o->type.value_or("?"), fg(Color::White));
    cell(qty, fg(Color::White));
    cell(optional_number_text(o->limitPrice), fg(Color::White));
    cell(optional_number_text(o->averagePrice), fg(Color::White));
    // A final order with no P&L gets an empty grey cell rather than the default style.
    if (final && pnl_cell.text.empty()) pnl_cell.style = fg(Color::Gray);
    row.cells.push_back(pnl_cell);
    cell(o->status.value_or("?"), fg(Color::Cyan));
    cell(order_time_text(*o), fg(Color::White));
    row.cells.push_back({(!final && focused) ? "x:cancel" : "", fg(Color::Gray)});
    if (final) row.style = fg(Color::Gray);
    return row;
  };
  const std::string title = focused ? fmt::format(" Orders ({}) — Tab:switch ", rows.size())
                                    : fmt::format(" Orders ({}) ", rows.size());
  draw_table_block(buf, area, Block{title, border_for(focused)}, table, app.orders_table);
}

void draw_footer(CellBuffer& buf, const Rect& area, const App& app) {
  // The key help depends on the state: the full key list when connected, only quit while
  // connecting, and connect, config and quit otherwise.
  const char* help = app.broker ? " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  "
                                  "Esc:config  q:quit"
                     : app.connecting ? " connecting…  q:quit"
                                      : " c:connect  Esc:config  q:quit";
  Line line;
  if (!app.status_message.empty()) {
    line.spans.push_back({fmt::format(" {} ", app.status_message), fg_bg(Color::White, Color::DarkGray)});
    // After a status message the help loses its leading blanks, since this span brings its own
    // two.
    line.spans.push_back({fmt::format("  {}", ltrim(help)), fg(Color::Gray)});
  } else {
    line.spans.push_back({help, fg(Color::Gray)});
  }
  draw_paragraph(buf, area, {line});
  // The version takes only the room the status and the key help leave, one
  // blank apart from them.
  Line version(fmt::format("v{} ", kVersion), fg(Color::DarkGray));
  // The room is the footer's width clipped to the buffer. For example, a 60-column line and a
  // 6-column version need at least 67 columns, or the version is left out.
  const std::size_t room = area.intersect(buf.area()).width;
  if (line.width() + 1 + version.width() <= room) draw_paragraph(buf, area, {version}, Alignment::Right);
}

// ---- Popups ----

Rect popup_frame(CellBuffer& buf, const Rect& rect, const char* title) {
  draw_clear(buf, rect);
  return draw_block(buf, rect, Block{title, fg(Color::Cyan)});
}

void draw_order_entry(CellBuffer& buf, const Rect& area, const App& app) {
  // This is computed in int, so a narrow area cannot wrap the unsigned width. It gives 0 under
  // four columns, width - 4 up to 86 columns, and 86 beyond: 46 for a width of 50 and 86 for a
  // width of 100.
  const int asked = area.width < 4 ? 0 : std::min(86, area.width - 4);
  const Rect rect = centered_rect(static_cast<std::uint16_t>(asked), 8, area);
  const Rect inner = popup_frame(buf, rect, " Order Entry ");
  const auto& f = app.order_form;
  // The 8-row popup leaves six inner rows: the quote, a blank, the fields, the choices, the
  // message, and a final blank.
  const auto rows = split(inner, Direction::Vertical, std::vector<Constraint>(6, Constraint::length(1)));

  std::vector<Span> quote;
  if (f.symbol.empty()) {
    quote.push_back({"  type a symbol, then Tab to Qty", fg(Color::Gray)});
  } else {
    quote.push_back({"  ", kPlain});
    quote.push_back({f.symbol, fg_bold(Color::Cyan)});
    if (auto it = app.state.quotes.find(f.symbol); it != app.state.quotes.end()) {
      quote.push_back({"  ", kPlain});
      add_quote_spans(quote, it->second, Color::Gray, false);
    } else {
      quote.push_back({"  no quote yet", fg(Color::Gray)});
    }
  }
  draw_paragraph(buf, rows[0], {Line(std::move(quote))});

  // Each field keeps to its width, cursor included, so that a long entry
  // never pushes the next one away; the focused one shows its end, where
  // typing goes.
  auto field = [&](const std::string& text, OrderField index, std::size_t width) {
    if (f.focus == index)
      return Span{cut_start_to_width(rtrim(text), width - 1) + "▌", fg_bg(Color::Black, Color::White, true)};
    // Unfocused fields are cut and then padded to exactly `width`, so the labels after them stay
    // in place.
    return Span{pad_right(cut_to_width(text, width), width), fg(Color::White)};
  };
  draw_paragraph(buf, rows[2],
                 {Line({{"  Symbol ", fg(Color::Gray)},
                        field(f.symbol, OrderField::Symbol, 12),
                        {"   Qty ", fg(Color::Gray)},
                        field(f.quantity, OrderField::Quantity, 8),
                        {"   Price ", fg(Color::Gray)},
                        field(f.price, OrderField::Price, 10)})});

  auto choice = [&](const char* text, bool chosen, Color colour, OrderField pair_field) {
    // The chosen option is filled with its colour; the other option is white while its pair has
    // focus, and grey otherwise.
    if (chosen) return Span{text, fg_bg(Color::Black, colour, true)};
    return Span{text, fg(f.focus == pair_field ? Color::White : Color::Gray)};
  };
  draw_paragraph(buf, rows[3],
                 {Line({{"  Side ", fg(Color::Gray)},
                        choice(" BUY ", f.side == Side::Buy, Color::Green, OrderField::Side),
                        {"|", fg(Color::Gray)},
                        choice(" SELL ", f.side == Side::Sell, Color::Red, OrderField::Side),
                        {"    Type ", fg(Color::Gray)},
                        choice(" LIMIT ", f.order_type == OrderType::Limit, Color::Yellow, OrderField::Type),
                        {"|", fg(Color::Gray)},
                        choice(" MARKET ", f.order_type == OrderType::Market, Color::Yellow, OrderField::Type),
                        {"    TIF ", fg(Color::Gray)},
                        choice(" DAY ", f.time_in_force == TimeInForce::Day, Color::Blue, OrderField::TimeInForce),
                        {"|", fg(Color::Gray)},
                        choice(" GTC ", f.time_in_force == TimeInForce::Gtc, Color::Blue, OrderField::TimeInForce),
                        {"    ", fg(Color::Gray)},
                        {" SEND ", fg_bg(Color::Black, Color::Cyan, true)}})});
  // A form message takes the place of the key help on the same row.
  if (!f.message.empty())
    draw_paragraph(buf, rows[4], {Line(fmt::format("  {}", f.message), fg_bold(Color::White))});
  else
    draw_paragraph(buf, rows[4], {Line("  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", fg(Color::Gray))});
}

void draw_account_switch(CellBuffer& buf, const Rect& area, const App& app) {
  const auto& accounts = app.state.accounts;
  // The popup wants a row for each account plus two border rows, the help line and one spare row,
  // capped by the area's height.
  const std::size_t want = std::min<std::size_t>(area.height, accounts.size() + 4);
  const Rect rect = centered_rect(std::min<std::uint16_t>(50, area.width), static_cast<std::uint16_t>(want), area);
  const Rect inner = popup_frame(buf, rect, " Switch Account ");
  const std::size_t rows = inner.height == 0 ? 0 : inner.height - 1u;
  // The last inner row is the help line. With three accounts, want is 7, so there are 5 inner rows
  // and 4 list rows, and all 3 accounts are shown; below two inner rows, no account is listed.
  const std::size_t shown = inner.height < 2 ? 0 : std::min(accounts.size(), rows);
  const auto* current = app.state.current_account ? &*app.state.current_account : nullptr;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& a = accounts[i];
    const bool is_current = current != nullptr && a.id == current->id;
    const std::string text = fmt::format("{}{} · {} · {}", is_current ? "● " : "  ", a.id, a.accountCode.value_or(a.id),
                                         a.is_paper() ? "PAPER" : "LIVE");
    // The selection highlight takes precedence over the bold used to mark the current account.
    Style style = i == app.account_selection ? fg_bg(Color::Black, Color::Cyan, true)
                  : is_current              ? fg_bold(Color::White)
                                            : fg(Color::White);
    draw_paragraph(buf, Rect{inner.x, static_cast<std::uint16_t>(inner.y + i), inner.width, 1}, {Line(text, style)});
  }
  if (inner.height >= 1) {
    const auto y = static_cast<std::uint16_t>(inner.y + inner.height - 1);
    draw_paragraph(buf, Rect{inner.x, y, inner.width, 1},
                   {Line(" ↑↓:select  Enter:switch  Esc:cancel", fg(Color::Gray))});
  }
}

// The popup has a fixed height of 16. The IBKR branch adds a blank line so that both broker
// layouts have three lines before the account field, which keeps the rows below in the same place.
void draw_configuration(CellBuffer& buf, const Rect& area, const App& app) {
  const Rect rect = centered_rect(std::min<std::uint16_t>(66, area.width), 16, area);
  const Rect inner = popup_frame(buf, rect, " Configuration ");
  const auto& f = app.config_form;
  const Style label = fg(Color::Gray);
  const Style hint = fg(Color::DarkGray);
  auto choice = [&](const char* text, bool chosen, ConfigField field) {
    if (chosen) return Span{text, fg_bg(Color::Black, Color::Cyan, true)};
    return Span{text, fg(f.focus == field ? Color::White : Color::DarkGray)};
  };
  const bool dx = f.broker_type == core::BrokerType::Dxtrade;
  std::vector<Line> lines;
  lines.emplace_back();
  lines.push_back(Line({{"  Broker    ", label},
                        choice(" dxTrade ", dx, ConfigField::Broker),
                        {" | ", hint},
                        choice(" IBKR ", !dx, ConfigField::Broker),
                        {"   ←→/Space:toggle", label}}));
  lines.emplace_back();
  if (dx) {
    lines.push_back(Line({{"  URL       ", label}, config_input_span(f.url, ConfigField::Url, f)}));
    lines.push_back(Line({{"  Username  ", label}, config_input_span(f.username, ConfigField::Username, f)}));
    // One star is drawn per byte of the password, so a multi-byte character shows as several
    // stars.
    lines.push_back(Line({{"  Password  ", label}, config_input_span(std::string(f.password.size(), '*'), ConfigField::Password, f)}));
  } else {
    lines.push_back(Line({{"  Gateway   ", label}, config_input_span(f.gateway, ConfigField::Gateway, f)}));
    lines.push_back(Line({{"  Client ID ", label}, config_input_span(f.client_id, ConfigField::ClientId, f)}));
    lines.emplace_back();
  }
  lines.emplace_back();
  lines.push_back(Line({{"  Account   ", label}, config_input_span(f.account, ConfigField::Account, f), {"  optional", hint}}));
  lines.push_back(Line({{"  Allow live", label},
                        choice(" No  ", !f.allow_live, ConfigField::AllowLive),
                        {" | ", hint},
                        choice(" Yes ", f.allow_live, ConfigField::AllowLive)}));
  lines.push_back(Line({{"  Debug log ", label}, config_input_span(f.debug_log, ConfigField::DebugLog, f), {"  empty = off", hint}}));
  lines.emplace_back();
  if (!f.message.empty()) lines.push_back(Line(fmt::format("  {}", f.message), fg_bold(Color::White)));
  else lines.push_back(Line("  Tab:next field   Enter:save   Esc:cancel", label));
  draw_paragraph(buf, inner, lines);
}

}  // namespace

// A quote is wanted for the active symbol, or for the order form's symbol only while order entry
// is open.
bool shows_quote_of(const App& app, std::string_view symbol) {
  if (app.active_symbol && *app.active_symbol == symbol) return true;
  return app.mode == Mode::OrderEntry && app.order_form.symbol == symbol;
}

// A missing value gives "--" in dark grey; zero counts as positive and is green.
std::pair<std::string, Color> signed_value_cell(std::optional<double> value) {
  if (!value) return {"--", Color::DarkGray};
  return {two_decimals(*value), (*value >= 0) ? Color::Green : Color::Red};
}

std::string optional_number_text(std::optional<double> value) { return value ? two_decimals(*value) : "--"; }

// Each modifier is shortened wherever it appears, so "Ctrl+Shift+K" becomes "C-S-K".
std::string hotkey_key_label(const std::string& key) {
  std::string out = key;
  replace_all(out, "Shift+", "S-");
  replace_all(out, "Alt+", "M-");
  replace_all(out, "Ctrl+", "C-");
  return out;
}

std::string hotkey_action_label(const core::HotkeyBinding& b) {
  // The quantity the key sends, as its confirmation names it: a fraction as it is.
  if (b.action == "limit_buy") return fmt::format("buy×{}", quantity_text(b.quantity.value_or(1.0)));
  if (b.action == "limit_sell") return fmt::format("sell×{}", quantity_text(b.quantity.value_or(1.0)));
  if (b.action == "close_half") return "½close";
  if (b.action == "close_position") return "close";
  return b.action;
}

// The size is capped to the area; an odd leftover goes to the right or bottom. A 66-wide rectangle
// in an 80-wide area starts 7 columns in.
Rect centered_rect(std::uint16_t width, std::uint16_t height, const Rect& area) {
  const auto w = std::min(width, area.width);
  const auto h = std::min(height, area.height);
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

// This works like the order entry fields, but with a fixed width of 42 and without trimming the
// text first.
Span config_input_span(const std::string& text, ConfigField field, const ConfigForm& form) {
  constexpr std::size_t kWidth = 42;
  if (form.focus == field)
    return Span{cut_start_to_width(text, kWidth - 1) + "▌", fg_bg(Color::Black, Color::White, true)};
  return Span{pad_right(cut_to_width(text, kWidth), kWidth), fg(Color::White)};
}

void draw_ui(CellBuffer& buf, const Rect& area, App& app) {
  // The fixed rows are header 1, metrics 4, quote bar 1 and footer 1; the tables get the rest, at
  // least 6, which is just enough for both tables to be drawn.
  const auto rows = split(area, Direction::Vertical,
                          {Constraint::length(1), Constraint::length(4), Constraint::length(1), Constraint::min(6),
                           Constraint::length(1)});
  draw_header(buf, rows[0], app);
  draw_metrics(buf, rows[1], app);
  draw_quote_bar(buf, rows[2], app);
  const auto [positions, orders] = table_areas(rows[3], app.focused_table);
  draw_positions(buf, positions, app);
  draw_orders(buf, orders, app);
  draw_footer(buf, rows[4], app);
  // The popup is drawn last, over the finished main screen, and is centred on the whole area
  // rather than on any one row.
  switch (app.mode) {
    case Mode::Main: break;
    case Mode::OrderEntry: draw_order_entry(buf, area, app); break;
    case Mode::AccountSwitch: draw_account_switch(buf, area, app); break;
    case Mode::Configuration: draw_configuration(buf, area, app); break;
  }
}

}  // namespace tui
