/*
 * Turns the stored pedestals bytes into a Pedestals table in three stages: gunzip_first_member
 * capped at kMaxPickleBytes, pickle::read into a Document, then extract. extract refuses any cycle
 * and picks the table from the top value. table_cost checks the shape and memory before anything
 * is reserved, and the numbers are then copied into nested vectors as floats, with a channel that
 * the pickle shares copied once per reference.
 */
#include "quillstore/calibration/pedestals.hpp"

#include "quillstore/calibration/gzip.hpp"
#include "quillstore/calibration/pickle.hpp"

#include <unordered_map>

namespace quillstore::calibration::pedestals {

namespace {

using pickle::Document;
using pickle::Node;
using pickle::Value;

// Any container but a dict (list, tuple, set or frozenset) counts as a sequence.
bool is_sequence(const Document& doc, const Value& v) {
  return v.tag == Value::Tag::Container && doc.nodes[v.node].kind != Node::Kind::Dict;
}

// The value that holds the table, picked from the pickle's top value.
Result<Value, std::string> table_value(const Document& doc) {
  const Value& top = doc.top;
  if (top.tag == Value::Tag::None) return err(std::string("the pickle holds None"));
  if (top.tag != Value::Tag::Container) return err(std::string("the pickle holds neither a dict nor a sequence"));
  const Node& node = doc.nodes[top.node];
  if (node.kind != Node::Kind::Dict) {
    if (node.items.empty()) return err(std::string("an empty sequence holds no table"));
    return node.items.front();
  }
  const Value* found = nullptr;
  // Pairs are walked to the end even after "data" is found, so a second "data" key or a non-string
  // key anywhere fails.
  for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
    const Value& key = node.items[k];
    if (key.tag != Value::Tag::Text && key.tag != Value::Tag::Bytes)
      return err(std::string("a dict key that is not a string"));
    // The reader sets flag on a text or byte string only when it equals "data".
    if (!key.flag) continue;
    if (found != nullptr) return err(std::string("a second \"data\" key"));
    found = &node.items[k + 1];
  }
  if (found == nullptr) return err(std::string("no \"data\" key"));
  return *found;
}

// Memory a window of `n` numbers takes in the table, with its vector.
std::uint64_t window_cost(std::size_t n) { return sizeof(std::vector<float>) + 4 * static_cast<std::uint64_t>(n); }

// Checks the table's shape and what it costs once shared rows are copied, before anything is
// allocated for it.
Result<std::uint64_t, std::string> table_cost(const Document& doc, const Value& table) {
  if (!is_sequence(doc, table)) return err(std::string("the table is not a sequence"));
  // Costs are cached per channel node but added once per reference, because extract copies a
  // shared channel each time: for a table [c, c] whose c holds two windows of 3 numbers, c's
  // vector plus 2 × (a window vector + 12 bytes) is counted twice.
  std::unordered_map<std::uint32_t, std::uint64_t> channel_costs;
  std::uint64_t total = 0;
  for (const Value& channel : doc.nodes[table.node].items) {
    if (!is_sequence(doc, channel)) return err(std::string("a channel that is not a sequence"));
    auto [it, fresh] = channel_costs.try_emplace(channel.node, 0);
    if (fresh) {
      std::uint64_t cost = sizeof(std::vector<std::vector<float>>);
      for (const Value& window : doc.nodes[channel.node].items) {
        if (!is_sequence(doc, window)) return err(std::string("a window that is not a sequence"));
        cost += window_cost(doc.nodes[window.node].items.size());
      }
      it->second = cost;
    }
    total += it->second;
    // Checked after each channel, so a much-repeated channel stops the walk as soon as the sum
    // passes the cap.
    if (total > kMaxTableBytes) return err(std::string("the table is too large"));
  }
  return total;
}

Result<Pedestals, std::string> extract(const Document& doc) {
  // Every value was read, thrown-away ones included: a cycle anywhere is refused.
  if (pickle::contains_cycle(doc, doc.top)) return err(std::string("a structure that contains itself"));
  auto table = table_value(doc);
  if (!table) return err(std::move(table).error());
  if (auto cost = table_cost(doc, *table); !cost) return err(std::move(cost).error());

  Pedestals out;
  // table_cost has already checked that the table, its channels and its windows are non-dict
  // containers, so these lookups land on containers.
  const auto& channels = doc.nodes[table->node].items;
  out.data.reserve(channels.size());
  for (const Value& channel : channels) {
    const auto& windows = doc.nodes[channel.node].items;
    auto& out_channel = out.data.emplace_back();
    out_channel.reserve(windows.size());
    for (const Value& window : windows) {
      const auto& numbers = doc.nodes[window.node].items;
      auto& out_window = out_channel.emplace_back();
      out_window.reserve(numbers.size());
      for (const Value& number : numbers) {
        // Entries are checked for being numbers only here; a failure discards the part already
        // built. Integers larger than 2^24 in magnitude may lose precision as 32-bit floats.
        if (number.tag == Value::Tag::Float) out_window.push_back(static_cast<float>(number.f));
        else if (number.tag == Value::Tag::Int) out_window.push_back(static_cast<float>(number.i));
        else return err(std::string("a table entry that is not a number"));
      }
    }
  }
  return out;
}

}  // namespace

Result<Pedestals, std::string> Pedestals::from_bytes(std::span<const std::uint8_t> bytes) {
  auto raw = gunzip_first_member(bytes, kMaxPickleBytes);
  if (!raw) return err("gzip: " + raw.error());
  auto doc = pickle::read(*raw);
  if (!doc) return err("pickle: " + doc.error());
  // The Document keeps no view into the decompressed bytes, so they can be released before extract
  // allocates the table.
  raw->clear();
  raw->shrink_to_fit();
  return extract(*doc);
}

}  // namespace quillstore::calibration::pedestals
