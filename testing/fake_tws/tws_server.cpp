/*
 * Runs a fake TWS on an ephemeral loopback port: an acceptor thread takes connections and starts
 * one thread per connection, which reads the prelude and length-prefixed frames and answers them
 * from that connection's Script. Frames in both directions go into one log under mutex_, and each
 * change of shared state notifies changed_, on which the wait methods, held steps and paused
 * readers wait. Tests can also act from their own thread through run(), gates and read pausing,
 * and write_mutex keeps sends to one socket from mixing. The destructor stops the acceptor before
 * it shuts down and joins the connection threads.
 */
#include "testing/fake_tws/tws_server.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "twslink/messages.h"

namespace fakes {

struct TwsServer::Connection {
  // Position in connections_, from 0, used as the connection number in the log, in scripts_ and in
  // every query.
  int index = 0;
  int fd = -1;
  // Serializes sends, so frames from the connection's thread and from run() on a test thread never
  // interleave, and shutdown waits for a send in progress.
  std::mutex write_mutex;
  bool closed = false;  // guarded by TwsServer::mutex_
  std::string prelude;  // guarded by TwsServer::mutex_
  std::string unframed;  // guarded by TwsServer::mutex_: what follows the last whole frame
  std::set<std::string> open_pnl_requests;  // request ids; only the connection's thread
  // A copy taken at accept, so set_script afterwards only reaches later connections;
  // answers_in_turn is consumed from this copy.
  Script script;
  std::thread thread;
};

Step frame(Fields fields) { return Step{.kind = Step::Kind::Frame, .fields = std::move(fields)}; }
Step raw(std::string bytes) { return Step{.kind = Step::Kind::Raw, .bytes = std::move(bytes)}; }
Step pause(std::chrono::milliseconds duration) { return Step{.kind = Step::Kind::Pause, .pause = duration}; }
Step close() { return Step{.kind = Step::Kind::Close}; }
Step hold(std::string gate) { return Step{.kind = Step::Kind::Hold, .bytes = std::move(gate)}; }

// One Raw write per byte, each followed by the gap: "AB" gives four steps, A, pause, B, pause.
std::vector<Step> trickle(const std::string& bytes, std::chrono::milliseconds gap) {
  std::vector<Step> steps;
  for (const char byte : bytes) {
    steps.push_back(raw(std::string(1, byte)));
    steps.push_back(pause(gap));
  }
  return steps;
}

std::vector<Step> handshake_reply(int server_version, std::string connection_time) {
  return {frame({std::to_string(server_version), std::move(connection_time)})};
}

TwsServer::TwsServer(Script default_script) : default_script_(std::move(default_script)) {
  // Binding port 0 on loopback lets the kernel pick a free port, read back with getsockname; the
  // acceptor starts only once port_ is set.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake TWS: socket failed");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake TWS: bind/listen failed");
  }
  socklen_t length = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters: the acceptor is joined first so connections_ stops growing, each socket is then
// shut down to end its thread's recv, and descriptors are closed only after every thread is
// joined, so none can be reused while a thread still holds it. stopping_ also frees held steps and
// paused readers.
TwsServer::~TwsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Connection*> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) all.push_back(c.get());
  }
  for (auto* c : all) close_socket(*c);
  for (auto* c : all)
    if (c->thread.joinable()) c->thread.join();
  for (auto* c : all) {
    if (c->fd >= 0) ::close(c->fd);
  }
  ::close(listen_fd_);
}

std::string TwsServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

void TwsServer::set_script(int connection, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[connection] = std::move(script);
}

void TwsServer::set_default_script(Script script) {
  std::lock_guard lock(mutex_);
  default_script_ = std::move(script);
}

// Returns a copy: the script set for that index if any, else the default.
Script TwsServer::script_for(int index) const {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(index);
  return it != scripts_.end() ? it->second : default_script_;
}

void TwsServer::accept_loop() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms poll bounds how long stopping_ goes unseen.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* c = connection.get();
    {
      std::lock_guard lock(mutex_);
      // Only this thread appends, so this size is still the new index when the push happens below;
      // the lock is dropped first because script_for takes mutex_ itself.
      c->index = static_cast<int>(connections_.size());
    }
    c->script = script_for(c->index);
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(connection));
    }
    changed_.notify_all();
    c->thread = std::thread([this, c] { serve(*c); });
  }
}

void TwsServer::close_socket(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    // closed makes later calls do nothing. shutdown rather than close keeps the descriptor valid
    // for other threads until the destructor closes it.
    if (connection.closed) return;
    connection.closed = true;
  }
  std::lock_guard write_lock(connection.write_mutex);
  ::shutdown(connection.fd, SHUT_RDWR);
  changed_.notify_all();
}

void TwsServer::write_raw(Connection& connection, const std::string& bytes) {
  // closed is checked under write_mutex, so no send starts after close_socket has set it. Partial
  // sends resume where they stopped; EINTR retries, zero or another error drops the rest silently,
  // and MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
  std::lock_guard write_lock(connection.write_mutex);
  {
    std::lock_guard lock(mutex_);
    if (connection.closed) return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(connection.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void TwsServer::write_frame(Connection& connection, const Fields& fields) {
  {
    std::lock_guard lock(mutex_);
    if (connection.closed) return;
    // Logged before sending, so the frame is in the log even if the send then fails.
    log_.push_back({connection.index, Direction::ToClient, fields});
  }
  changed_.notify_all();
  write_raw(connection, twslink::length_prefixed(twslink::encode_fields(fields)));
}

void TwsServer::execute(Connection& connection, const std::vector<Step>& steps, const Fields* request) {
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::Kind::Frame: {
        Fields fields = step.fields;
        if (request) {
          for (auto& f : fields) {
            // A field "$N" becomes field N of the request that triggered the step: with request
            // {"62","1","7"} a "$2" goes out as "7". Without a request, or with N past its end,
            // the field is sent as written.
            if (f.size() >= 2 && f[0] == '$') {
              const auto index = static_cast<std::size_t>(std::stoi(f.substr(1)));
              if (index < request->size()) f = (*request)[index];
            }
          }
        }
        write_frame(connection, fields);
        break;
      }
      case Step::Kind::Raw: write_raw(connection, step.bytes); break;
      case Step::Kind::Pause: std::this_thread::sleep_for(step.pause); break;
      case Step::Kind::Close: close_socket(connection); break;
      case Step::Kind::Hold: {
        // Waits at most a minute for the gate or shutdown; opened gates are never removed, so a
        // later hold on the same gate passes at once.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] {
          return stopping_ || std::find(open_gates_.begin(), open_gates_.end(), step.bytes) != open_gates_.end();
        });
        break;
      }
    }
  }
}

// Runs on the caller's thread against the newest connection; with none, nothing happens.
void TwsServer::run(const std::vector<Step>& steps) {
  Connection* latest = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!connections_.empty()) latest = connections_.back().get();
  }
  if (latest) execute(*latest, steps, nullptr);
}

void TwsServer::close_connection() { run({close()}); }

void TwsServer::open_gate(const std::string& gate) {
  {
    std::lock_guard lock(mutex_);
    open_gates_.push_back(gate);
  }
  changed_.notify_all();
}

void TwsServer::stop_reading() {
  std::lock_guard lock(mutex_);
  // No notify is needed: the reader sees the flag on its next loop, within one 20 ms poll.
  reading_stopped_ = true;
}

void TwsServer::resume_reading() {
  {
    std::lock_guard lock(mutex_);
    reading_stopped_ = false;
  }
  changed_.notify_all();
}

void TwsServer::set_socket_buffers(int bytes) {
  // Accepted sockets take the listening socket's sizes.
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::string TwsServer::unframed(int connection) const {
  std::lock_guard lock(mutex_);
  if (connection < 0 || connection >= static_cast<int>(connections_.size())) return {};
  return connections_[static_cast<std::size_t>(connection)]->unframed;
}

// Reads until the peer hangs up, recv fails, shutdown or close_socket; bytes pile up in buffer,
// whole frames are cut from its front, and a partial frame waits for the next recv.
void TwsServer::serve(Connection& connection) {
  std::string buffer;
  bool prelude_done = false;
  std::map<std::string, int> answered;
  char chunk[4096];
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_ || connection.closed) break;
      if (reading_stopped_) {
        changed_.wait(lock, [&] { return stopping_ || connection.closed || !reading_stopped_; });
        continue;
      }
    }
    pollfd p{connection.fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    while (true) {
      if (!prelude_done) {
        // "API\0" then a length-prefixed version text.
        if (buffer.size() < 8) break;
        const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
        // Big-endian length of the version text: bytes 00 00 00 09 give 9, so the prelude is the
        // first 17 bytes.
        const std::size_t length = (std::size_t{b[4]} << 24) | (std::size_t{b[5]} << 16) | (std::size_t{b[6]} << 8) | b[7];
        if (buffer.size() < 8 + length) break;
        {
          std::lock_guard lock(mutex_);
          connection.prelude = buffer.substr(0, 8 + length);
        }
        changed_.notify_all();
        buffer.erase(0, 8 + length);
        prelude_done = true;
        // Only on_prelude answers the prelude; a silent script still records it.
        if (!connection.script.silent) execute(connection, connection.script.on_prelude, nullptr);
        continue;
      }
      if (buffer.size() < 4) break;
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
      const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      if (buffer.size() < 4 + length) break;
      Fields fields = twslink::split_fields(std::string_view(buffer).substr(4, length));
      buffer.erase(0, 4 + length);
      {
        std::lock_guard lock(mutex_);
        log_.push_back({connection.index, Direction::FromClient, fields});
      }
      changed_.notify_all();
      // Runs before the silent check, so silent scripts are checked too.
      check_protocol(connection, fields);
      if (connection.script.silent || fields.empty()) continue;
      // The StartApi answer runs, and the message still goes through the lookups below.
      if (fields[0] == "71") execute(connection, connection.script.on_start_api, &fields);
      // Queued answers come before on_message: each is moved out and used once, and when the queue
      // for that id is empty on_message answers again.
      if (auto turn = connection.script.answers_in_turn.find(fields[0]);
          turn != connection.script.answers_in_turn.end() && !turn->second.empty()) {
        const std::vector<Step> answer = std::move(turn->second.front());
        turn->second.erase(turn->second.begin());
        execute(connection, answer, &fields);
        continue;
      }
      auto it = connection.script.on_message.find(fields[0]);
      if (it == connection.script.on_message.end()) continue;
      // answered counts on_message answers per id for this connection only; with a limit of 1, a
      // second request of that id goes unanswered.
      if (auto limit = connection.script.answer_limit.find(fields[0]);
          limit != connection.script.answer_limit.end() && answered[fields[0]] >= limit->second)
        continue;
      ++answered[fields[0]];
      execute(connection, it->second, &fields);
    }
    std::lock_guard lock(mutex_);
    // Refreshed after each read; before the prelude is whole, nothing counts as unframed.
    connection.unframed = prelude_done ? buffer : std::string();
  }
  {
    std::lock_guard lock(mutex_);
    // Set here as well, so wait_for_close also sees a peer that hung up.
    connection.closed = true;
  }
  changed_.notify_all();
}

// open_pnl_requests is used only by this connection's thread, so it needs no lock. RequestPnL for
// id 5 then CancelPnL for 5 passes; a second CancelPnL for 5, or one for an id never requested, is
// recorded as a violation.
void TwsServer::check_protocol(Connection& connection, const Fields& fields) {
  if (fields.size() < 2) return;
  if (fields[0] == "92") connection.open_pnl_requests.insert(fields[1]);
  if (fields[0] != "93" || connection.open_pnl_requests.erase(fields[1]) > 0) return;
  std::lock_guard lock(mutex_);
  violations_.push_back(
      fmt::format("connection {}: CancelPnL for request id {}, which has no RequestPnL", connection.index, fields[1]));
}

std::vector<std::string> TwsServer::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

int TwsServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool TwsServer::wait_for_connections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(connections_.size()) >= count; });
}

bool TwsServer::wait_for_close(int connection, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return connection < static_cast<int>(connections_.size()) && connections_[static_cast<std::size_t>(connection)]->closed;
  });
}

std::string TwsServer::prelude(int connection) const {
  std::lock_guard lock(mutex_);
  if (connection < 0 || connection >= static_cast<int>(connections_.size())) return {};
  return connections_[static_cast<std::size_t>(connection)]->prelude;
}

bool TwsServer::wait_for_prelude(int connection, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return connection >= 0 && connection < static_cast<int>(connections_.size()) &&
           !connections_[static_cast<std::size_t>(connection)]->prelude.empty();
  });
}

std::vector<LoggedFrame> TwsServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// A connection below 0 takes requests from every connection, in log order.
std::vector<Fields> TwsServer::received(int connection) const {
  std::lock_guard lock(mutex_);
  std::vector<Fields> out;
  for (const auto& f : log_)
    if (f.direction == Direction::FromClient && (connection < 0 || f.connection == connection)) out.push_back(f.fields);
  return out;
}

// occurrence counts from 0 among matching requests, and a connection below 0 matches all; on
// timeout the result is empty.
std::optional<Fields> TwsServer::wait_for_request(std::string_view message_id, std::chrono::milliseconds limit,
                                                  int occurrence, int connection) const {
  std::unique_lock lock(mutex_);
  std::optional<Fields> found;
  changed_.wait_for(lock, limit, [&] {
    int seen = 0;
    for (const auto& f : log_) {
      if (f.direction != Direction::FromClient || (connection >= 0 && f.connection != connection)) continue;
      if (f.fields.empty() || f.fields[0] != message_id) continue;
      if (seen++ == occurrence) {
        found = f.fields;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace fakes
