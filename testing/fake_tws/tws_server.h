// A scriptable fake of TWS / IB Gateway on 127.0.0.1 (ephemeral port) for the client tests.
// It reads the API prelude, speaks the length-prefixed framing both ways (reassembling frames
// that arrive in pieces), answers by script and logs every frame in both directions.
// Every wait has a limit, so a broken client fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakes {

using Fields = std::vector<std::string>;

// One thing the server does. In the fields of a Frame step, "$1", "$2", ... stand for field
// 1, 2, ... of the client frame being answered (so replies carry the request's ids).
struct Step {
  enum class Kind { Frame, Raw, Pause, Close, Hold };
  Kind kind = Kind::Frame;
  Fields fields{};
  std::string bytes{};  // Raw: the bytes; Hold: the gate's name
  std::chrono::milliseconds pause{0};
};
Step frame(Fields fields);
Step raw(std::string bytes);  // written as they are (a split frame, a bad length)
Step pause(std::chrono::milliseconds duration);
Step close();
// Stalls the rest of the steps (and every later frame of the connection) until the test opens
// the named gate with TwsServer::open_gate, for at most a minute; an open gate stays open.
Step hold(std::string gate);
// The bytes one at a time, each followed by a pause of `gap` (a peer that trickles).
std::vector<Step> trickle(const std::string& bytes, std::chrono::milliseconds gap);

// What one connection does.
struct Script {
  // After the prelude: the handshake reply. Empty: the server stays silent.
  std::vector<Step> on_prelude = {frame({"176", "20250131 09:30:00 GMT Standard Time"})};
  // After StartApi (71).
  std::vector<Step> on_start_api = {frame({"9", "1", "1"}), frame({"15", "1", "DU123"})};
  // Answers by the message id of the client's frame (its field 0).
  std::map<std::string, std::vector<Step>> on_message;
  // At most this many answers per message id on a connection (absent: every time).
  std::map<std::string, int> answer_limit;
  // Answers by message id taken in turn on a connection: the first such frame gets the first
  // answer, the next one the second; once they have run out, on_message answers.
  std::map<std::string, std::vector<std::vector<Step>>> answers_in_turn;
  // Frames from the client are not answered at all (handshake included).
  bool silent = false;
};

// The handshake reply of a server at `server_version` with the given connection-time text.
std::vector<Step> handshake_reply(int server_version, std::string connection_time = "20250131 09:30:00 GMT Standard Time");

enum class Direction { FromClient, ToClient };

struct LoggedFrame {
  int connection = 0;
  Direction direction = Direction::FromClient;
  Fields fields{};
};

class TwsServer {
 public:
  explicit TwsServer(Script default_script = {});
  TwsServer(const TwsServer&) = delete;
  TwsServer& operator=(const TwsServer&) = delete;
  ~TwsServer();

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:{port}"

  // Script of the n-th accepted connection (0-based); others use the default script.
  void set_script(int connection, Script script);
  void set_default_script(Script script);

  // Runs steps on the latest connection, from the calling thread.
  void run(const std::vector<Step>& steps);
  void send(Fields fields) { run({frame(std::move(fields))}); }
  // Closes the latest connection.
  void close_connection();
  // Lets every step held at `gate` go on, now and later.
  void open_gate(const std::string& gate);
  // Every connection stops reading its socket (a TWS that hangs): what the client writes
  // stays in the socket buffers until they are full, then the client's writes wait.
  // resume_reading reads on where it stopped.
  void stop_reading();
  void resume_reading();
  // SO_RCVBUF and SO_SNDBUF of the connections accepted from now on, so that stopped reading
  // fills the buffers with kilobytes.
  void set_socket_buffers(int bytes);
  // The bytes the client sent on a connection after its last whole frame (a frame begun and
  // not finished), as they came.
  std::string unframed(int connection) const;

  int connection_count() const;
  bool wait_for_connections(int count, std::chrono::milliseconds limit) const;
  // True when connection `connection` has been closed by either side.
  bool wait_for_close(int connection, std::chrono::milliseconds limit) const;

  // The raw prelude bytes the client sent on a connection ("API\0", length, version text).
  std::string prelude(int connection) const;
  // True once the client has sent the whole prelude on that connection.
  bool wait_for_prelude(int connection, std::chrono::milliseconds limit) const;
  std::vector<LoggedFrame> log() const;
  // Frames from the client on a connection (-1: all connections), in order.
  std::vector<Fields> received(int connection = -1) const;
  // Waits for the `occurrence`-th (0-based) client frame whose field 0 is `message_id`.
  std::optional<Fields> wait_for_request(std::string_view message_id, std::chrono::milliseconds limit,
                                         int occurrence = 0, int connection = -1) const;
  // What a real TWS would take for a client's protocol violation, one line each, in order:
  // a CancelPnL (93) for a request id the connection has no open RequestPnL (92) for.
  std::vector<std::string> violations() const;

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection& connection);
  void execute(Connection& connection, const std::vector<Step>& steps, const Fields* request);
  void write_frame(Connection& connection, const Fields& fields);
  void write_raw(Connection& connection, const std::string& bytes);
  void close_socket(Connection& connection);
  // Keeps the connection's open PnL requests; notes a CancelPnL for any other id.
  void check_protocol(Connection& connection, const Fields& fields);
  Script script_for(int index) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script default_script_;
  std::map<int, Script> scripts_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<LoggedFrame> log_;
  std::vector<std::string> open_gates_;
  std::vector<std::string> violations_;
  bool stopping_ = false;
  bool reading_stopped_ = false;

  std::thread acceptor_;
};

}  // namespace fakes
