// Frame recorder: when TWSLINK_RECORDING_DIR names a folder, every frame sent and received
// is written into its own file in a per-connection subfolder. The files hold account ids and
// orders in clear, so folders are created 0700 and files 0600. Failing to write never stops
// the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace twslink {

class MessageRecorder {
 public:
  MessageRecorder() = default;  // disabled
  // Reads TWSLINK_RECORDING_DIR; when set and not empty, takes the next folder number and
  // creates "{dir}/{YYYY-MM-DD-HH-MM}-{n}" (UTC). A folder that cannot be created leaves the
  // recorder disabled.
  static MessageRecorder from_environment();
  // Same, with the base folder given.
  static MessageRecorder in_folder(std::string_view base);

  bool enabled() const { return enabled_; }
  const std::string& folder() const { return folder_; }

  // "{folder}/{NNNN}-request.msg" / "-response.msg" with the next process-wide frame number.
  void record_request(const std::vector<std::string>& fields) const { record(fields, "request"); }
  void record_response(const std::vector<std::string>& fields) const { record(fields, "response"); }

 private:
  void record(const std::vector<std::string>& fields, std::string_view kind) const;

  bool enabled_ = false;
  std::string folder_;
};

// The recorded text of encoded message bytes: every NUL replaced by "|".
std::string recorder_text(std::string_view encoded);

// Creates `path` and its missing parents with mode 0700. False when it cannot.
bool create_private_directories(const std::string& path);

}  // namespace twslink
