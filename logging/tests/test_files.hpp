#pragma once
// Files for the logging tests: a temporary directory and whole-file reads.

#include "quill_test/support.hpp"

namespace logging_test {

using quill_test::read_file;
using quill_test::TempDir;

}  // namespace logging_test
