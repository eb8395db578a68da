/*
 * Checks how a Filter parsed from a comma-separated directive string decides whether an event with
 * a given level and target passes. A directive is a bare level applying to every target,
 * target=level, or a bare target that enables every level. A target covers itself and any path
 * below it at a :: boundary. The longest matching target decides, and a later duplicate replaces
 * an earlier one. Malformed directives are skipped without affecting the rest, and max_level
 * reports the most verbose level that any directive lets through.
 */
#include <gtest/gtest.h>

#include "logging/filter.hpp"

namespace {

using logging::Filter;
using logging::Level;

// One row per check: the directive string, the event's level and target, and the result enabled
// must give.
struct Case {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(Filter, TargetsMatchOnModuleBoundaries) {
  // A shared text prefix is not enough, because quillon_backend_extra lacks the :: boundary, and a
  // match must start at the front, so x::quillon_backend fails. With no bare default, unmatched
  // targets pass nothing, even at Error.
  const Case cases[] = {
      {"quillon_backend=debug", Level::Debug, "quillon_backend", true},
      {"quillon_backend=debug", Level::Debug, "quillon_backend::x", true},
      {"quillon_backend=debug", Level::Error, "quillon_backend::workers::storager", true},
      {"quillon_backend=debug", Level::Info, "quillon_backend_extra", false},
      {"quillon_backend=debug", Level::Info, "quillon_backend_extra::x", false},
      {"quillon_backend=debug", Level::Info, "quillon", false},
      {"quillon_backend=debug", Level::Error, "quillstore::x", false},
      {"quillon_backend=debug", Level::Error, "quillstore::acquisition::chunk", false},
      {"quillon_backend=debug", Level::Error, "", false},
      {"quillon_backend=debug", Level::Error, "boost::beast", false},
      {"quillon_backend=debug", Level::Error, "x::quillon_backend", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.passes)
        << c.directives << " / " << c.target;
}

TEST(Filter, LevelsAtAndAboveTheDirectivePass) {
  // Level names are read without regard to case, off shuts the target out completely, and the
  // directive level is a minimum severity: debug admits Debug and above but not Trace.
  const Case cases[] = {
      {"quillon_backend=debug", Level::Trace, "quillon_backend::web_api", false},
      {"quillon_backend=debug", Level::Debug, "quillon_backend::web_api", true},
      {"quillon_backend=debug", Level::Warn, "quillon_backend::web_api", true},
      {"quillon_backend=info", Level::Debug, "quillon_backend::web_api", false},
      {"quillon_backend=info", Level::Info, "quillon_backend::web_api", true},
      {"quillon_backend=ERROR", Level::Warn, "quillon_backend", false},
      {"quillon_backend=Error", Level::Error, "quillon_backend", true},
      {"quillon_backend=trace", Level::Trace, "quillon_backend", true},
      {"quillon_backend=off", Level::Error, "quillon_backend", false},
      {"quillon_backend", Level::Trace, "quillon_backend::x", true},  // bare target: every level
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.passes)
        << c.directives << " / " << int(c.level);
}

TEST(Filter, MostSpecificDirectiveDecides) {
  // A target directive overrides the bare default in both directions. Between target directives
  // the longer match wins in either order, and when the same target appears twice the later one
  // decides.
  const Case cases[] = {
      {"warn,quillon_backend=debug", Level::Debug, "quillon_backend::x", true},
      {"warn,quillon_backend=debug", Level::Info, "quillstore", false},
      {"warn,quillon_backend=debug", Level::Warn, "quillstore", true},
      {"quillon_backend=debug, quillon_backend::workers=error", Level::Info,
       "quillon_backend::workers::storager", false},
      {"quillon_backend::workers=error,quillon_backend=debug", Level::Info,
       "quillon_backend::web_api", true},
      {"quillon_backend=debug,quillon_backend=error", Level::Info, "quillon_backend", false},
      {"off,quillstore=info", Level::Error, "quillon_backend", false},
      {"off,quillstore=info", Level::Info, "quillstore::acquisition", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.passes)
        << c.directives << " / " << c.target;
}

TEST(Filter, MalformedDirectivesAreSkipped) {
  // An unknown level name, an empty target or a target with an inner space drops only that
  // directive. Spaces around commas, names and the equals sign are trimmed.
  const Case cases[] = {
      {"", Level::Error, "quillon_backend", false},
      {" , ,", Level::Error, "quillon_backend", false},
      {"quillon_backend=loud", Level::Error, "quillon_backend", false},
      {"quillon_backend=loud,quillstore=info", Level::Info, "quillstore", true},
      {"=debug", Level::Error, "quillon_backend", false},
      {"quillon backend=debug", Level::Error, "quillon_backend", false},
      {" quillon_backend = debug ", Level::Debug, "quillon_backend::x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.passes)
        << "'" << c.directives << "'";
}

TEST(Filter, MaxLevelIsTheMostVerbosePassingLevel) {
  EXPECT_EQ(Filter::parse("quillon_backend=debug").max_level(), Level::Debug);
  // A bare warn alongside quillstore=trace gives Trace, so the maximum is taken over every
  // directive. It is nullopt when all directives are off or there are none.
  EXPECT_EQ(Filter::parse("warn,quillstore=trace").max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("quillon_backend=off").max_level(), std::nullopt);
  EXPECT_EQ(Filter().max_level(), std::nullopt);
}

TEST(Filter, UnsetVariablePassesNothing) {
  ::unsetenv("_QUILL_TEST_FILTER");
  // An unset variable behaves like an empty filter. The variable is removed again at the end so
  // later tests start without it.
  EXPECT_FALSE(Filter::from_env("_QUILL_TEST_FILTER").enabled(Level::Error, "quillon_backend"));
  ::setenv("_QUILL_TEST_FILTER", "quillon_backend=info", 1);
  const Filter filter = Filter::from_env("_QUILL_TEST_FILTER");
  EXPECT_TRUE(filter.enabled(Level::Info, "quillon_backend::x"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "quillon_backend::x"));
  ::unsetenv("_QUILL_TEST_FILTER");
}

}  // namespace
