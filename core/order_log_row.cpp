/*
 * Turns one order version into a row of the orders table. order_raw_json renders the whole order
 * as compact JSON through a small writer that places commas and flags text that is not valid
 * UTF-8. insert_order_row binds the order's fields and that JSON to the insert the file prepares
 * and keeps, steps it, and returns the new row's id. Failures come back as RowFailure, marked
 * refused when the code points at the row's own values rather than at the file, so the batch
 * writer can lose that row alone and keep the rest.
 */
#include "core/order_log_row.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/number_format.h"
#include "core/order_log.h"
#include "core/text.h"

namespace core {
namespace {

// Under UNIQUE(order_id, version), OR REPLACE makes a second row with the same id and version
// delete the earlier one and go in under a new id. A row whose order_id or version is NULL never
// conflicts, since SQLite treats NULLs in a UNIQUE constraint as distinct.
constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";

// Compact JSON with keys in the order they are written. Fails on text that is
// not valid UTF-8, which no JSON reader would take back.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(1024); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key opens the element, and after_key_ makes the following value skip the comma that
  // separate would add.
  void key(std::string_view name) {
    separate();
    append_string(name);
    out_ += ':';
    after_key_ = true;
  }

  void value(const std::optional<std::string>& v) {
    if (!v) return null();
    separate();
    append_string(*v);
  }
  void value(const std::optional<std::int64_t>& v) {
    if (!v) return null();
    separate();
    // 24 bytes hold any int64 in decimal (at most 20 characters with the sign), so to_chars has
    // room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *v).ptr;
    out_.append(digits, end);
  }
  void value(const std::optional<double>& v) {
    if (!v) return null();
    separate();
    out_ += json_number_text(*v);
  }
  void value(const std::optional<bool>& v) {
    if (!v) return null();
    separate();
    out_ += *v ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }

  bool ok() const { return ok_; }
  std::string take() { return std::move(out_); }

 private:
  // One first_ flag serves every level of nesting, because each container is itself an element of
  // its parent.
  void open(char c) {
    separate();
    out_ += c;
    first_ = true;
  }
  // first_ turns false because the container just closed was an element of its parent. Trace:
  // {"a":[1,2],"b":null}: after ']' first_ is false, so key b adds the comma.
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  // after_key_ takes precedence over first_: a value right after its key never takes a comma and
  // leaves first_ as the key set it.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }
  void append_string(std::string_view text) {
    // Invalid text is still appended, but ok_ stays false from then on and order_raw_json returns
    // none.
    if (!is_valid_utf8(text)) ok_ = false;
    append_json_string(out_, text);
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
  bool ok_ = true;
};

void write_leg(JsonWriter& w, const OrderLeg& leg) {
  w.begin_object();
  w.key("instrument"), w.value(leg.instrument);
  w.key("positionEffect"), w.value(leg.positionEffect);
  w.key("price"), w.value(leg.price);
  w.key("legRatio"), w.value(leg.legRatio);
  w.key("quantity"), w.value(leg.quantity);
  w.key("filledQuantity"), w.value(leg.filledQuantity);
  w.key("remainingQuantity"), w.value(leg.remainingQuantity);
  w.key("averagePrice"), w.value(leg.averagePrice);
  w.end_object();
}

std::string error_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

int bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& v) {
  if (!v) return sqlite3_bind_null(stmt, index);
  // SQLITE_STATIC borrows v's bytes: the order must stay alive and unchanged until the statement
  // is stepped and its bindings cleared.
  return sqlite3_bind_text64(stmt, index, v->data(), v->size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bind_real(sqlite3_stmt* stmt, int index, const std::optional<double>& v) {
  return v ? sqlite3_bind_double(stmt, index, *v) : sqlite3_bind_null(stmt, index);
}
int bind_int(sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(stmt, index, *v) : sqlite3_bind_null(stmt, index);
}

// Masks the extended code (the file opens with SQLITE_OPEN_EXRESCODE) down to its primary code.
// These four point at this row's values; any other code, such as an I/O error, a full disk or a
// busy file, fails the whole write, and the batch is kept.
bool refuses_the_row(int code) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view order_log_insert_sql() { return kInsertSql; }

std::optional<std::string> order_raw_json(const Order& o) {
  JsonWriter w;
  w.begin_object();
  w.key("account"), w.value(o.account);
  w.key("orderId"), w.value(o.orderId);
  w.key("orderCode"), w.value(o.orderCode);
  w.key("version"), w.value(o.version);
  w.key("clientOrderId"), w.value(o.clientOrderId);
  w.key("actionCode"), w.value(o.actionCode);
  w.key("legCount"), w.value(o.legCount);
  w.key("type"), w.value(o.type);
  w.key("instrument"), w.value(o.instrument);
  w.key("status"), w.value(o.status);
  w.key("finalStatus"), w.value(o.finalStatus);
  w.key("side"), w.value(o.side);
  w.key("tif"), w.value(o.tif);
  w.key("legs");
  // Missing legs become null and an empty list becomes [], so a reader can tell the two apart.
  if (o.legs) {
    w.begin_array();
    for (const auto& leg : *o.legs) write_leg(w, leg);
    w.end_array();
  } else {
    w.null();
  }
  w.key("issueTime"), w.value(o.issueTime);
  w.key("transactionTime"), w.value(o.transactionTime);
  w.key("orderChainId"), w.value(o.orderChainId);
  w.key("quantity"), w.value(o.quantity);
  w.key("limitPrice"), w.value(o.limitPrice);
  w.key("averagePrice"), w.value(o.averagePrice);
  w.key("filledQuantity"), w.value(o.filledQuantity);
  w.key("remainingQuantity"), w.value(o.remainingQuantity);
  w.key("rejectReason"), w.value(o.rejectReason);
  w.key("timeInForce"), w.value(o.timeInForce);
  w.end_object();
  // Invalid text anywhere, keys and legs included, drops the whole JSON.
  if (!w.ok()) return std::nullopt;
  return w.take();
}

namespace detail {

std::expected<std::int64_t, RowFailure> insert_order_row(OrderLogFile& file, const std::string& account_id,
                                                         const Order& order) {
  // Checked before every insert as well as before begin, since each insert stores into the shared
  // index's map.
  if (auto ready = file.ready(); !ready) return std::unexpected(RowFailure{.text = std::move(ready.error())});
  auto statement = file.insert_statement();
  if (!statement) return std::unexpected(RowFailure{.text = std::move(statement.error())});
  sqlite3_stmt* s = *statement;
  // The bound texts are borrowed (SQLITE_STATIC): they must outlive the step.
  const std::string raw_json = order_raw_json(order).value_or(std::string());

  int rc = SQLITE_OK;
  // Keeps the code of the first failing bind; the later binds still run, but they cannot overwrite
  // it.
  auto bind = [&rc](int r) {
    if (rc == SQLITE_OK) rc = r;
  };
  bind(sqlite3_bind_text64(s, 1, account_id.data(), account_id.size(), SQLITE_STATIC, SQLITE_UTF8));
  bind(bind_text(s, 2, order.orderId));
  bind(bind_text(s, 3, order.orderChainId));
  bind(bind_int(s, 4, order.version));
  bind(bind_text(s, 5, order.instrument));
  bind(bind_text(s, 6, order.side));
  bind(bind_text(s, 7, order.type));
  bind(bind_text(s, 8, order.status));
  // Stored as 1 or 0, or NULL when finalStatus is unknown.
  bind(order.finalStatus ? sqlite3_bind_int(s, 9, *order.finalStatus ? 1 : 0) : sqlite3_bind_null(s, 9));
  bind(bind_real(s, 10, order.quantity));
  bind(bind_real(s, 11, order.limitPrice));
  bind(bind_real(s, 12, order.averagePrice));
  bind(bind_real(s, 13, order.filledQuantity));
  bind(bind_text(s, 14, order.tif));
  bind(bind_text(s, 15, order.issueTime));
  bind(bind_text(s, 16, order.transactionTime));
  // An order whose JSON could not be written stores an empty text here, not NULL, so the row still
  // goes in.
  bind(sqlite3_bind_text64(s, 17, raw_json.data(), raw_json.size(), SQLITE_STATIC, SQLITE_UTF8));
  std::expected<std::int64_t, RowFailure> done;
  if (rc != SQLITE_OK) {
    done = std::unexpected(RowFailure{.text = error_text(file.db()), .refused = refuses_the_row(rc)});
  } else if (const int step = sqlite3_step(s); step == SQLITE_ROW) {
    // A row yielded by the insert is taken as this row's own failure: it is lost alone and the
    // rest of the batch goes on.
    done = std::unexpected(RowFailure{.text = "the insert returned a row", .refused = true});
  } else if (step != SQLITE_DONE) {
    done = std::unexpected(RowFailure{.text = error_text(file.db()), .refused = refuses_the_row(step)});
  } else {
    // The id of the row just inserted on this connection; the written hook receives it.
    done = sqlite3_last_insert_rowid(file.db());
  }
  // Reset and cleared whatever the outcome: the prepared insert is reused for the next row, and no
  // binding is left pointing at account_id, the order or raw_json once they are gone.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return done;
}

}  // namespace detail
}  // namespace core
