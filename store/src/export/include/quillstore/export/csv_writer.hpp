// A CSV writer with fixed settings: comma delimiter, double quote as quote character (a field
// is quoted only when it holds a comma, a quote, CR or LF; quotes inside are doubled), one line
// feed after every record, every record with as many fields as the first, and an 8192-byte
// buffer in front of the byte sink.
//
// A byte sink is any type with
//   Result<void, std::string> write(std::string_view bytes);  // hand bytes on
//   Result<void, std::string> close();                        // flush and release, once
// The writer owns its sink; `finish` hands on the buffered bytes and closes the sink, and its
// failure is reported like any other (a document whose last bytes never arrive is not written).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "quillstore/export/number_text.hpp"
#include "quillstore/result.hpp"

namespace quillstore::export_::csv {

inline constexpr std::size_t kCsvBufferSize = 8192;

template <class Sink>
class CsvWriter {
 public:
  explicit CsvWriter(Sink sink) : sink_(std::move(sink)) {}
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  // Releases the sink if `finish` was not called; the outcome is then unknown to anyone.
  ~CsvWriter() {
    if (!finished_) (void)finish();
  }

  // One record of text fields, quoted where needed.
  Result<void, std::string> write_record(std::initializer_list<std::string_view> fields) {
    for (std::string_view f : fields)
      if (auto r = text_field(f); !r) return r;
    return end_record();
  }
  template <class Range>
  Result<void, std::string> write_text_record(const Range& fields) {
    for (const auto& f : fields)
      if (auto r = text_field(std::string_view(f)); !r) return r;
    return end_record();
  }

  // Fields of a record being written, then `end_record`.
  Result<void, std::string> text_field(std::string_view f) {
    if (auto r = separator(); !r) return r;
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) return put(f);
    if (auto r = put("\""); !r) return r;
    for (char c : f) {
      if (auto r = put(c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1)); !r) return r;
    }
    return put("\"");
  }
  // A number field (never quoted): the cell text of `value`, empty for NaN.
  Result<void, std::string> float_field(float value) {
    if (auto r = room(kMaxCellText + 1); !r) return r;
    if (fields_ != 0) buf_[len_++] = ',';
    ++fields_;
    len_ = static_cast<std::size_t>(format_cell(value, buf_.data() + len_) - buf_.data());
    return {};
  }
  // A field holding preformatted text that needs no quoting (at most kMaxCellText bytes).
  Result<void, std::string> plain_field(std::string_view text) {
    if (auto r = room(kMaxCellText + 1); !r) return r;
    if (fields_ != 0) buf_[len_++] = ',';
    ++fields_;
    if (!text.empty()) std::memcpy(buf_.data() + len_, text.data(), text.size());
    len_ += text.size();
    return {};
  }
  Result<void, std::string> empty_field() { return plain_field({}); }
  Result<void, std::string> end_record() {
    if (record_fields_ == 0) {
      record_fields_ = fields_;
    } else if (fields_ != record_fields_) {
      fields_ = 0;
      return err("found record with " + std::to_string(fields_) + " fields, but the previous record has " +
                 std::to_string(record_fields_) + " fields");
    }
    fields_ = 0;
    if (auto r = room(1); !r) return r;
    buf_[len_++] = '\n';
    return {};
  }

  // Hands the buffered bytes to the sink and closes it. Called once.
  Result<void, std::string> finish() {
    finished_ = true;
    auto flushed = flush();
    auto closed = sink_.close();
    if (!flushed) return flushed;
    return closed;
  }

 private:
  Result<void, std::string> separator() {
    ++fields_;
    if (fields_ == 1) return {};
    return put(",");
  }
  Result<void, std::string> put(std::string_view s) {
    while (!s.empty()) {
      if (len_ == buf_.size()) {
        if (auto r = flush(); !r) return r;
      }
      const std::size_t n = std::min(s.size(), buf_.size() - len_);
      std::memcpy(buf_.data() + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
    }
    return {};
  }
  Result<void, std::string> room(std::size_t n) {
    if (buf_.size() - len_ < n) return flush();
    return {};
  }
  Result<void, std::string> flush() {
    if (len_ == 0) return {};
    const std::size_t n = len_;
    len_ = 0;
    return sink_.write(std::string_view(buf_.data(), n));
  }

  Sink sink_;
  std::array<char, kCsvBufferSize> buf_;
  std::size_t len_ = 0;
  std::size_t fields_ = 0;         // fields of the record being written
  std::size_t record_fields_ = 0;  // fields of the first record
  bool finished_ = false;
};

}  // namespace quillstore::export_::csv
