// Seeded byte mutations for the targets: generic byte edits plus edits shaped by the input
// kind (bars and tracking ids for stream frames, nesting for JSON, dotted keys and table
// headers for TOML, fields and length prefixes for TWS). Deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

enum class InputKind { StreamFrame, RestAnswer, TwsReply, TwsFrame, ConfigText };

class Mutator {
 public:
  // `seeds` must not be empty; mutants are kept at most `max_size` bytes long.
  Mutator(std::uint32_t seed, InputKind kind, std::vector<std::string> seeds, std::size_t max_size);

  // The next input: a seed (or the last mutant) with one to four edits.
  std::string next();

 private:
  std::size_t below(std::size_t n);  // uniform in [0, n); 0 when n is 0
  const std::string& any_seed();

  void generic_edit(std::string& s);
  void kind_edit(std::string& s);
  void extreme_number(std::string& s);
  void splice(std::string& s);
  void nest(std::string& s);
  void stream_edit(std::string& s);
  void toml_edit(std::string& s);
  void tws_field_edit(std::string& s, std::size_t from);
  void tws_frame_edit(std::string& s);

  std::mt19937 random_;
  InputKind kind_;
  std::vector<std::string> seeds_;
  std::size_t max_size_;
  std::string last_;
};

}  // namespace fuzz
