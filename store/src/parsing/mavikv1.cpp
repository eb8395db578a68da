/*
 * Parses a mavik event as a run of fixed-length packets. ParamsCache::from derives the block,
 * window and packet lengths from the acquisition's params and keys, and parse_into steps through
 * the words one packet at a time. Each packet's first word numbers its group of kChannelsPerPacket
 * channels. Each block after the event headers adds a window label and samples to the channel its
 * offset picks within that group. The labels then feed util::set_time_axis.
 */
#include "quillstore/parsing/mavikv1.hpp"

#include "quillstore/parsing/util.hpp"

#include <algorithm>

namespace quillstore::parsing::mavikv1 {


ParamsCache ParamsCache::from(const Params& params) {
  ParamsCache c;
  c.channels = params.channels;
  c.windows = params.windows;
  c.samples = params.samples;
  c.n_window_headers = util::count_key(params, "n_window_headers", c.n_window_headers);
  c.n_event_headers = util::count_key(params, "n_event_headers", c.n_event_headers);
  c.n_footer_words = util::count_key(params, "n_footer_words", c.n_footer_words);
  c.block_len = checked_add(c.samples, c.n_window_headers);
  if (c.block_len) {
    if (auto four = checked_mul(kChannelsPerPacket, *c.block_len)) c.window_len = checked_add(c.n_footer_words, *four);
  }
  if (c.window_len) {
    if (auto headed = checked_add(c.n_event_headers, *c.window_len)) c.packet_len = checked_add(*headed, 1);
  }
  return c;
}

Result<Mavikv1Event, ParsingError> parse_into(Bytes raw, const Params& params) {
  const ParamsCache cache = ParamsCache::from(params);
  // packet_len is set only when window_len and block_len are set, so block_len may be read once
  // the first test passes. A zero block_len would keep the block loop below from ever advancing.
  if (!cache.packet_len || *cache.block_len == 0) return err(ParsingError::InvalidParameters);
  const std::uint64_t packet_len = *cache.packet_len;
  const std::uint64_t window_len = *cache.window_len;
  const std::uint64_t block_len = *cache.block_len;
  if (raw.size() % 2 != 0 || raw.size() / 2 < packet_len) return err(ParsingError::UnexpectedLength);
  auto made = Mavikv1Event::make(cache.channels);
  if (!made) return err(made.error());
  Mavikv1Event event = std::move(made).value();

  // The event's last two words are never read.
  const std::vector<std::uint16_t> all = util::bytes_to_words(std::span<const std::uint8_t>(raw).first(raw.size() - 4));
  const Words words(all);
  // The block area is kChannelsPerPacket blocks plus n_footer_words - 1 words, so with one footer
  // word it holds whole blocks only.
  const std::uint64_t area_len = window_len - 1;
  const std::uint64_t min_packet = cache.n_event_headers + area_len;
  for (std::uint64_t at = 0; at < words.size(); at += packet_len) {
    const Words packet = words.subspan(at, std::min<std::uint64_t>(packet_len, words.size() - at));
    // The last packet may be shorter than packet_len, but it must still hold the event headers and
    // the whole block area.
    if (packet.size() < min_packet) return err(ParsingError::UnexpectedLength);
    const std::uint64_t base = kChannelsPerPacket * packet[0];
    const Words area = packet.subspan(cache.n_event_headers, area_len);
    for (std::uint64_t b = 0; b < area.size(); b += block_len) {
      // A block area that is not a whole number of blocks fails on reaching the partial one.
      if (area.size() - b < block_len) return err(ParsingError::UnexpectedLength);
      const Words block = area.subspan(b, block_len);
      if (block.size() < 2) return err(ParsingError::UnexpectedLength);
      const std::uint64_t ch = base + block[1];
      if (ch >= cache.channels) return err(ParsingError::InvalidChannel);
      // A block is samples + n_window_headers words and holds the label, the channel offset and
      // the samples, so fewer than two window headers fail here.
      if (block.size() < cache.samples + 2) return err(ParsingError::UnexpectedLength);
      append_samples(event.data[ch], block.subspan(2, cache.samples), 0xFFFF, 0);
      event.window_labels[ch].push_back(block[0]);
    }
  }

  auto filled = util::set_time_axis(event.time, event.window_labels, params);
  if (!filled) return err(filled.error());
  return event;
}

}  // namespace quillstore::parsing::mavikv1
