#include "core/order_log.h"

#include <sqlite3.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/number_format.h"
#include "core/text.h"

namespace core {
namespace {

constexpr std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";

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
  void open(char c) {
    separate();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }
  void append_string(std::string_view text) {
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

std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

// The logger's connection, open only while there are versions to write.
// While open it holds the file locked to every other connection (exclusive
// locking), so it lets go between batches for others to read. Closed on
// every way out of the logger.
class Database {
 public:
  explicit Database(std::string name) : name_(std::move(name)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  // Opens when closed; the failure's text names the step that failed.
  std::expected<void, std::string> open() {
    if (db) return {};
    // The loggers of one process take the file in turn: the one a reconnect
    // starts would otherwise give up after the busy timeout while the one
    // before it still writes its queue.
    std::unique_lock my_turn(turn());
    // No URI names: a HOME beginning with "file:" would be read as options
    // (a database in memory, say) and the versions lost without a word.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    // Exclusive locking before the first access keeps the WAL index in this
    // process's memory. In a shared map of orders.db-shm, a store to a page
    // of a file that turned unwritable (made immutable, say) is a SIGBUS that
    // ends the whole terminal, where a failed write to a file is an error the
    // logger reports and outlives.
    std::string failure;
    if (sqlite3_open_v2(name_.c_str(), &db, flags, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
      failure = fmt::format("Failed to open orders DB: {}", error_text(db));
    } else if (auto r = exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;"); !r) {
      failure = fmt::format("Failed to set WAL mode: {}", r.error());
    } else if (auto t = exec(db, kCreateTableSql); !t) {
      failure = fmt::format("Failed to create orders table: {}", t.error());
    }
    locked_out = false;
    if (!failure.empty()) {
      const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
      locked_out = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      close();
      return std::unexpected(std::move(failure));
    }
    turn_ = std::move(my_turn);
    return {};
  }

  // Lets go of the file; closing writes the WAL back into it when it can.
  void close() {
    sqlite3_finalize(insert);
    insert = nullptr;
    sqlite3_close_v2(db);
    db = nullptr;
    if (turn_.owns_lock()) turn_.unlock();
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  // The last open failed because another connection holds the file.
  bool locked_out = false;

 private:
  static std::mutex& turn() {
    static std::mutex m;
    return m;
  }

  const std::string name_;
  std::unique_lock<std::mutex> turn_;
};

int bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& v) {
  if (!v) return sqlite3_bind_null(stmt, index);
  return sqlite3_bind_text64(stmt, index, v->data(), v->size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bind_real(sqlite3_stmt* stmt, int index, const std::optional<double>& v) {
  return v ? sqlite3_bind_double(stmt, index, *v) : sqlite3_bind_null(stmt, index);
}
int bind_int(sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(stmt, index, *v) : sqlite3_bind_null(stmt, index);
}

struct InsertFailure {
  std::string text;  // the database's
  // The database turned this row down: writing it again would fail again.
  bool refused = false;
};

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

// One insert in its own implicit transaction.
std::expected<void, InsertFailure> insert_order(Database& d, const std::string& account_id, const Order& order) {
  if (auto opened = d.open(); !opened) return std::unexpected(InsertFailure{.text = opened.error()});
  if (!d.insert) {
    if (sqlite3_prepare_v3(d.db, kInsertSql.data(), static_cast<int>(kInsertSql.size()), SQLITE_PREPARE_PERSISTENT,
                           &d.insert, nullptr) != SQLITE_OK) {
      return std::unexpected(InsertFailure{.text = error_text(d.db)});
    }
  }
  sqlite3_stmt* s = d.insert;
  // The bound texts are borrowed (SQLITE_STATIC): they must outlive the step.
  const std::string raw_json = order_raw_json(order).value_or(std::string());

  int rc = SQLITE_OK;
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
  bind(order.finalStatus ? sqlite3_bind_int(s, 9, *order.finalStatus ? 1 : 0) : sqlite3_bind_null(s, 9));
  bind(bind_real(s, 10, order.quantity));
  bind(bind_real(s, 11, order.limitPrice));
  bind(bind_real(s, 12, order.averagePrice));
  bind(bind_real(s, 13, order.filledQuantity));
  bind(bind_text(s, 14, order.tif));
  bind(bind_text(s, 15, order.issueTime));
  bind(bind_text(s, 16, order.transactionTime));
  bind(sqlite3_bind_text64(s, 17, raw_json.data(), raw_json.size(), SQLITE_STATIC, SQLITE_UTF8));
  std::expected<void, InsertFailure> done;
  if (rc != SQLITE_OK) {
    done = std::unexpected(InsertFailure{.text = error_text(d.db), .refused = refuses_the_row(rc)});
  } else if (const int step = sqlite3_step(s); step == SQLITE_ROW) {
    done = std::unexpected(InsertFailure{.text = "the insert returned a row", .refused = true});
  } else if (step != SQLITE_DONE) {
    done = std::unexpected(InsertFailure{.text = error_text(d.db), .refused = refuses_the_row(step)});
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return done;
}

void notify(const OrderLogFailureSender& failures, OrderLogFailure::Kind kind, std::string text) {
  (void)failures.send(OrderLogFailure{.kind = kind, .text = std::move(text)});
}

struct KeptVersion {
  std::string account_id;
  Order order;
};

// Writes batches, keeping in order the versions that could not be written
// so that they go in before newer ones once writes work again.
class BatchWriter {
 public:
  BatchWriter(Database& d, const OrderLogFailureSender& failures, const OrderLogWrittenHook& written,
              std::size_t keep_limit)
      : d_(d), failures_(failures), written_(written), keep_limit_(keep_limit) {}

  void write(OrderLogMessage::Batch& batch) {
    bool blocked = false;
    while (!kept_.empty() && !blocked) {
      const KeptVersion& k = kept_.front();
      const Outcome outcome = write_one(k.account_id, k.order);
      if (outcome == Outcome::Halted) return;
      if (outcome == Outcome::Failed) {
        blocked = true;
      } else {
        if (outcome == Outcome::Written) ++kept_written_;
        kept_.pop_front();
      }
    }
    if (!blocked) backlog_cleared();
    for (const Order& order : batch.orders) {
      if (!blocked) {
        const Outcome outcome = write_one(batch.account_id, order);
        if (outcome == Outcome::Halted) return;
        if (outcome != Outcome::Failed) continue;
        blocked = true;
      }
      keep(batch.account_id, order);
    }
  }

  // A last try for the kept versions; what still cannot be written is said.
  // A halted writer tries nothing: the one that halted it says what is left.
  void finish() {
    if (halted_) return;
    OrderLogMessage::Batch none;
    write(none);
    if (halted_) return;
    if (progress_) progress_->finish(left());
    if (kept_.empty()) return;
    write_stderr(fmt::format("[orderlog] {} {} not written: {}{}\n", counted(kept_.size(), "kept order version"),
                             kept_.size() == 1 ? "was" : "were", last_reason_, dropped_text()));
  }

  // The Stop's progress was halted: nothing more is written.
  bool halted() const { return halted_; }
  // Versions wait to be written again.
  bool keeping() const { return !kept_.empty(); }

  // Versions taken in from the channel, to be written.
  void take_in(std::size_t versions) { taken_ += versions; }
  // From now on, each settled version is told on `progress`.
  void report_to(std::shared_ptr<OrderLogProgress> progress) {
    progress_ = std::move(progress);
    if (progress_) progress_->set_left(left());
  }

 private:
  enum class Outcome { Written, Refused, Failed, Halted };

  // Taken in and neither written nor refused: kept, dropped or still to come.
  std::size_t left() const { return taken_ - settled_; }

  Outcome write_one(const std::string& account_id, const Order& order) {
    if (progress_ && !progress_->begin_write()) {
      halted_ = true;
      return Outcome::Halted;
    }
    auto inserted = insert_order(d_, account_id, order);
    if (inserted || inserted.error().refused) ++settled_;
    if (progress_) progress_->end_write(left());
    if (inserted) {
      failing_ = false;
      if (written_) written_(sqlite3_last_insert_rowid(d_.db), order);
      return Outcome::Written;
    }
    const bool first = !failing_;
    failing_ = true;
    last_reason_ = inserted.error().text;
    const std::string what =
        fmt::format("Failed to write order {} version {}: {}", order.orderId.value_or("(no id)"),
                    order.version ? std::to_string(*order.version) : std::string("(none)"), last_reason_);
    // A refused version is lost on its own, so each one is said.
    if (inserted.error().refused) {
      write_stderr(fmt::format("[orderlog] {}\n", what));
    } else if (first) {
      write_stderr(fmt::format("[orderlog] {} (kept with the versions after it, to write again)\n", what));
    }
    if (first) notify(failures_, OrderLogFailure::Kind::WriteFailed, last_reason_);
    return inserted.error().refused ? Outcome::Refused : Outcome::Failed;
  }

  void keep(const std::string& account_id, Order order) {
    if (kept_.size() >= keep_limit_) {
      if (dropped_ == 0) {
        write_stderr(
            fmt::format("[orderlog] More than {} kept: dropping the oldest\n", counted(keep_limit_, "order version")));
      }
      ++dropped_;
      if (kept_.empty()) return;  // a limit of 0 keeps nothing
      kept_.pop_front();
    }
    kept_.push_back(KeptVersion{.account_id = account_id, .order = std::move(order)});
  }

  void backlog_cleared() {
    if (kept_written_ == 0 && dropped_ == 0) return;
    std::string text = fmt::format("Wrote {} after failed writes{}", counted(kept_written_, "kept order version"), dropped_text());
    write_stderr(fmt::format("[orderlog] {}\n", text));
    (void)failures_.send(OrderLogFailure{.kind = OrderLogFailure::Kind::KeptWritten, .text = std::move(text),
                                         .count = kept_written_});
    kept_written_ = 0;
    dropped_ = 0;
  }

  std::string dropped_text() const {
    if (dropped_ == 0) return {};
    return fmt::format("; dropped the {} oldest past the limit of {}", dropped_, keep_limit_);
  }

  Database& d_;
  const OrderLogFailureSender& failures_;
  const OrderLogWrittenHook& written_;
  const std::size_t keep_limit_;
  std::deque<KeptVersion> kept_;
  std::size_t kept_written_ = 0;  // since the backlog was last empty
  std::size_t dropped_ = 0;       // likewise
  bool failing_ = false;          // the last write failed
  std::string last_reason_;
  std::size_t taken_ = 0;    // versions taken in
  std::size_t settled_ = 0;  // of those, written or refused
  std::shared_ptr<OrderLogProgress> progress_;
  bool halted_ = false;
};

}  // namespace

std::string_view order_log_create_table_sql() { return kCreateTableSql; }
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
  if (!w.ok()) return std::nullopt;
  return w.take();
}

void log_orders(const OrderLogSender& sender, std::string_view account_id, std::span<const Order> orders) {
  if (orders.empty()) return;
  OrderLogMessage::Batch batch{.account_id = std::string(account_id),
                               .orders = std::vector<Order>(orders.begin(), orders.end())};
  (void)sender.send(OrderLogMessage{std::move(batch)});
}

std::filesystem::path order_log_path(const char* home) {
  std::filesystem::path base = (home && is_valid_utf8(home)) ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".local" / "share" / "quinvane" / "orders.db";
}

std::filesystem::path order_log_path() { return order_log_path(std::getenv("HOME")); }

std::expected<void, std::string> order_logger_thread(const std::filesystem::path& path, OrderLogReceiver receiver,
                                                     const OrderLogFailureSender& failures,
                                                     const OrderLogWrittenHook& written, std::size_t keep_limit) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
  }

  // SQLite takes UTF-8 names; POSIX paths are bytes, so check them.
#ifdef _WIN32
  const std::u8string wide = path.u8string();
  std::string name(reinterpret_cast<const char*>(wide.data()), wide.size());
#else
  std::string name = path.native();
#endif
  // The library may be built to take URI names whatever the open flags say;
  // only a name that begins with "file:" is one, and "./" keeps a relative
  // name from beginning so.
  if (path.is_relative()) name.insert(0, "./");
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Failed to open orders DB: path holds a NUL character"));
  }
  if (!is_valid_utf8(name)) return std::unexpected(std::string("Failed to open orders DB: path is not valid UTF-8"));
  Database d(std::move(name));
  // A reader holding the file at start is no reason to write nothing all
  // session: the first batch's writes fail and its versions are kept, as
  // when a reader holds it later.
  if (auto opened = d.open(); !opened && !d.locked_out) return std::unexpected(opened.error());

  BatchWriter writer(d, failures, written, keep_limit);
  // What waits on the channel is taken in between batches, so that a Stop
  // is seen early and its caller can hear how many versions are still to go.
  std::deque<OrderLogMessage::Batch> queued;
  bool ended = false;  // Stop taken in, or every sender gone
  auto take_in = [&](bool wait) {
    while (!ended) {
      auto message = wait ? receiver.receive() : receiver.try_receive();
      wait = false;
      if (!message) {
        ended = message.error() == quinvane::RecvError::Disconnected;
        return;
      }
      if (auto* batch = std::get_if<OrderLogMessage::Batch>(&message->value)) {
        writer.take_in(batch->orders.size());
        queued.push_back(std::move(*batch));
      } else {
        ended = true;  // what came after the Stop is not read
        writer.report_to(std::get<OrderLogMessage::Stop>(message->value).progress);
      }
    }
  };
  bool first = true;  // the start-up's connection serves the first batch
  while (!writer.halted()) {
    // Nothing to write: the file is free for others until the next batch.
    // Not while versions are kept: a run of failed writes goes on as it
    // began until writes work again.
    if (queued.empty() && !first && !writer.keeping()) d.close();
    first = false;
    take_in(queued.empty());
    if (queued.empty()) break;
    writer.write(queued.front());
    queued.pop_front();
  }
  writer.finish();
  return {};
}

OrderLogProgress::Outcome OrderLogProgress::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return outcome_.finished; });
  return outcome_;
}

OrderLogProgress::Outcome OrderLogProgress::halt() {
  std::lock_guard lock(mutex_);
  halted_ = true;
  Outcome outcome = outcome_;
  if (!outcome.finished && outcome.writing && outcome.not_written > 0) --outcome.not_written;
  return outcome;
}

void OrderLogProgress::set_left(std::size_t versions) {
  std::lock_guard lock(mutex_);
  outcome_.known = true;
  outcome_.not_written = versions;
}

bool OrderLogProgress::begin_write() {
  std::lock_guard lock(mutex_);
  if (halted_) return false;
  outcome_.writing = true;
  return true;
}

void OrderLogProgress::end_write(std::size_t left) {
  std::lock_guard lock(mutex_);
  outcome_.writing = false;
  outcome_.not_written = left;
}

void OrderLogProgress::finish(std::size_t not_written) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = Outcome{.finished = true, .not_written = not_written, .known = true};
  }
  changed_.notify_all();
}

void ignore_file_size_signal() {
#ifndef _WIN32
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
#endif
}

void order_logger_thread_entry(std::filesystem::path path, OrderLogReceiver receiver, OrderLogFailureSender failures) {
  if (auto r = order_logger_thread(path, std::move(receiver), failures); !r) {
    write_stderr(fmt::format("[orderlog] {}\n", r.error()));
    notify(failures, OrderLogFailure::Kind::Unavailable, r.error());
  }
}

std::expected<void, std::string> spawn_order_logger(std::filesystem::path path, OrderLogReceiver receiver,
                                                    OrderLogFailureSender failures) {
  try {
    std::thread worker([path = std::move(path), receiver = std::move(receiver),
                        failures = std::move(failures)]() mutable {
#ifdef _WIN32
      SetThreadDescription(GetCurrentThread(), L"order-logger");
#else
      pthread_setname_np(pthread_self(), "order-logger");
#endif
      order_logger_thread_entry(std::move(path), std::move(receiver), std::move(failures));
    });
    worker.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
}

}  // namespace core
