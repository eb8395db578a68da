// A strict parser of literal socket addresses: every part is checked the way the standard text
// forms define it (no leading zeros in IPv4 parts, at most four hex digits per IPv6 group, one
// "::", an IPv4 tail only where two groups are left).
#include "web_api/socket_address.hpp"

#include <fmt/format.h>

#include <functional>

namespace quillon_backend::web_api {

namespace {

// A cursor over the input. Each read either consumes what it matched or, through atomically,
// leaves the position where it was.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }

  // Runs f and restores the position when its result is false or empty, so a failed alternative
  // can be retried from the same place.
  template <class F>
  auto atomically(F&& f) -> decltype(f()) {
    std::size_t saved = pos_;
    auto result = f();
    if (!result) pos_ = saved;
    return result;
  }

  std::optional<char> peek() const {
    if (pos_ < s_.size()) return s_[pos_];
    return std::nullopt;
  }

  bool read_char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits of `radix`, at most `max_digits` (0: unbounded), below `limit`.
  std::optional<std::uint64_t> read_number(unsigned radix, std::size_t max_digits,
                                           bool allow_zero_prefix, std::uint64_t limit) {
    return atomically([&]() -> std::optional<std::uint64_t> {
      std::uint64_t result = 0;
      std::size_t count = 0;
      // The leading zero is noted before reading, so that "0" alone passes and "01" can be refused
      // below.
      bool leading_zero = peek() == '0';
      while (pos_ < s_.size()) {
        int digit = digit_value(s_[pos_], radix);
        if (digit < 0) break;
        ++pos_;
        result = result * radix + static_cast<unsigned>(digit);
        // Checked after every digit, so the result never exceeds limit and cannot overflow: limit
        // is at most 0xFFFFFFFF and radix at most 16.
        if (result > limit) return std::nullopt;
        ++count;
        // A max_digits of 0 means no digit count limit. For hex groups, "0000" is allowed but
        // "00000" is not.
        if (max_digits && count > max_digits) return std::nullopt;
      }
      if (count == 0) return std::nullopt;
      // Example: "010" is refused for IPv4 parts, while "0" and "10" are accepted.
      if (!allow_zero_prefix && leading_zero && count > 1) return std::nullopt;
      return result;
    });
  }

  // Reads four decimal parts joined by ".", each one to three digits, without a leading zero and
  // at most 255.
  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    return atomically([&]() -> std::optional<std::array<std::uint8_t, 4>> {
      std::array<std::uint8_t, 4> out{};
      for (int i = 0; i < 4; ++i) {
        if (i > 0 && !read_char('.')) return std::nullopt;
        auto n = read_number(10, 3, false, 255);
        if (!n) return std::nullopt;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
      }
      return out;
    });
  }

  // Reads up to groups.size() groups; returns (count, ended with an IPv4 tail).
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        // The ":" before a group is read together with the group, so a failing group leaves its
        // ":" unread for the "::" check.
        auto v4 = atomically([&]() -> std::optional<std::array<std::uint8_t, 4>> {
          if (i > 0 && !read_char(':')) return std::nullopt;
          return read_ipv4();
        });
        if (v4) {
          // Example: 192.168 becomes the group 0xC0A8.
          groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {i + 2, true};
        }
      }
      auto group = atomically([&]() -> std::optional<std::uint64_t> {
        if (i > 0 && !read_char(':')) return std::nullopt;
        return read_number(16, 4, true, 0xFFFF);
      });
      // Stops at the first group that doesn't read and reports how many did.
      if (!group) return {i, false};
      groups[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
    return atomically([&]() -> std::optional<std::array<std::uint16_t, 8>> {
      std::array<std::uint16_t, 8> head{};
      auto [head_size, head_v4] = read_groups(head.data(), 8);
      // Eight groups were read without "::".
      if (head_size == 8) return head;
      // An IPv4 tail must come last, so "::" cannot follow it.
      if (head_v4) return std::nullopt;
      // A shorter head must be followed by "::".
      if (!read_char(':') || !read_char(':')) return std::nullopt;
      std::array<std::uint16_t, 7> tail{};
      // "::" stands for at least one zero group, so after a one-group head at most 6 more groups
      // fit.
      std::size_t limit = 8 - (head_size + 1);
      auto [tail_size, tail_v4] = read_groups(tail.data(), limit);
      (void)tail_v4;
      // Tail groups go to the end, and the groups between head and tail stay zero. Example: "1::2"
      // has head 1 and tail 2, giving 1,0,0,0,0,0,0,2.
      for (std::size_t k = 0; k < tail_size; ++k) head[8 - tail_size + k] = tail[k];
      return head;
    });
  }

  // Reads "a.b.c.d:port", with no zone and no brackets.
  std::optional<SocketAddress> read_v4_socket() {
    return atomically([&]() -> std::optional<SocketAddress> {
      auto ip = read_ipv4();
      if (!ip || !read_char(':')) return std::nullopt;
      // Ports accept leading zeros and any digit count up to 65535, so "080" is port 80.
      auto port = read_number(10, 0, true, 0xFFFF);
      if (!port) return std::nullopt;
      SocketAddress a;
      for (int k = 0; k < 4; ++k) a.bytes[static_cast<std::size_t>(k)] = (*ip)[static_cast<std::size_t>(k)];
      a.port = static_cast<std::uint16_t>(*port);
      return a;
    });
  }

  std::optional<SocketAddress> read_v6_socket() {
    return atomically([&]() -> std::optional<SocketAddress> {
      if (!read_char('[')) return std::nullopt;
      auto ip = read_ipv6();
      if (!ip) return std::nullopt;
      // The zone id stays 0 unless "%n" follows the address.
      std::uint32_t scope = 0;
      if (read_char('%')) {
        auto n = read_number(10, 0, true, 0xFFFFFFFFu);
        if (!n) return std::nullopt;
        scope = static_cast<std::uint32_t>(*n);
      }
      // The zone must be numeric, so a name after "%" fails.
      if (!read_char(']') || !read_char(':')) return std::nullopt;
      auto port = read_number(10, 0, true, 0xFFFF);
      if (!port) return std::nullopt;
      SocketAddress a;
      a.v6 = true;
      for (std::size_t k = 0; k < 8; ++k) {
        a.bytes[2 * k] = static_cast<std::uint8_t>((*ip)[k] >> 8);
        a.bytes[2 * k + 1] = static_cast<std::uint8_t>((*ip)[k] & 0xFF);
      }
      a.scope_id = scope;
      a.port = static_cast<std::uint16_t>(*port);
      return a;
    });
  }

 private:
  // Value of c as a digit of radix, or -1; with radix 10, "a" through "f" are refused.
  static int digit_value(char c, unsigned radix) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Digits at or above the radix give -1.
    return v >= 0 && static_cast<unsigned>(v) < radix ? v : -1;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Tries IPv4 first, then bracketed IPv6, each from the start with its own parser. A form is
// accepted only if it consumes the whole text, so trailing text after a valid address gives
// nullopt.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  {
    Parser p(text);
    auto a = p.read_v4_socket();
    if (a && p.done()) return a;
  }
  Parser p(text);
  auto a = p.read_v6_socket();
  if (a && p.done()) return a;
  return std::nullopt;
}

// IPv4 prints as dotted decimal; IPv6 prints as lowercase hex groups without leading zeros.
std::string SocketAddress::ip_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::array<std::uint16_t, 8> g{};
  for (std::size_t k = 0; k < 8; ++k) g[k] = static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  // IPv4-mapped addresses keep their dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // The longest run of zero groups (at least two) becomes "::".
  std::size_t best_start = 8, best_len = 0;
  // Example: groups 1,0,0,2,0,0,0,3 have a run of length 2 at index 1 and a run of length 3 at
  // index 4, and the run at 4 wins. Between equal runs the first is kept, since the comparison is
  // strict.
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is printed as "0", not as "::".
  if (best_len < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the run, and the loop's ++i then lands just after it. The example above yields
    // "1:0:0:2::3".
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No ":" is added after "::", whose own colons already separate the next group.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  if (!v6) return fmt::format("{}:{}", ip_string(), port);
  // A zero zone is not printed, so "[::1%0]:80" comes back as "[::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip_string(), port);
}

}  // namespace quillon_backend::web_api
