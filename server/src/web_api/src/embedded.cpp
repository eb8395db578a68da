/*
 * Exposes files linked into the module as byte ranges between each file's begin and end symbols,
 * as listed in embedded_files.inc. That list is expanded twice: first to declare the symbol pairs,
 * then to gather the files of one named table. Each accessor builds its table once, in a
 * function-local static.
 */
#include "embedded.hpp"

#include <cstddef>
#include <vector>

#define QUILL_EMBEDDED(table, symbol, name) \
  extern "C" const char symbol##_begin[];   \
  extern "C" const char symbol##_end[];
#include "embedded_files.inc"
#undef QUILL_EMBEDDED

namespace quillon_backend::web_api::embedded {

namespace {

std::vector<File> table(std::string_view which) {
  std::vector<File> files;
// Each file's size is its end symbol minus its begin symbol; only entries whose table name matches
// `which` are kept, in list order.
#define QUILL_EMBEDDED(table, symbol, name) \
  if (which == #table)                      \
    files.push_back({name, std::string_view(symbol##_begin, static_cast<std::size_t>(symbol##_end - symbol##_begin))});
#include "embedded_files.inc"
#undef QUILL_EMBEDDED
  return files;
}

}  // namespace

std::span<const File> swagger_ui() {
  static const std::vector<File> files = table("swagger");
  return files;
}

std::string_view debug_panel() {
  // The page is the first "panel" entry; at(0) throws std::out_of_range if that table has none.
  static const std::vector<File> files = table("panel");
  return files.at(0).bytes;
}

}  // namespace quillon_backend::web_api::embedded
