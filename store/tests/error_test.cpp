/*
 * Pins the numbering, the user-facing text and the debug text of the store's four error types. For
 * each `AcquisitionError` kind, a table checks its integer value (0 to 11 in order), its
 * `to_string` text and its `debug_string`. The other tests show that `to_string` hides what an
 * error carries (an access message, a YAML parser message, a CSV message, a nested
 * `MetadataError`), while `debug_string` or an accessor gives it back. `ParsingError` is also held
 * to a single byte.
 */
#include <gtest/gtest.h>

#include "quillstore/error.hpp"

using quillstore::AcquisitionError;
using quillstore::ExportError;
using quillstore::MetadataError;
using quillstore::ParsingError;

TEST(StoreErrors, AcquisitionErrorKindsInOrderWithTheirTexts) {
  // `number` pins the enum order, so inserting a kind anywhere but the end fails here. `name`
  // labels each failure and is also the expected debug text.
  struct Case {
    AcquisitionError::Kind kind;
    int number;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {AcquisitionError::InvalidPath, 0, "InvalidPath", "invalid path"},
      {AcquisitionError::AlreadyExists, 1, "AlreadyExists", "already exists"},
      {AcquisitionError::CreationError, 2, "CreationError", "cannot create acquisition"},
      {AcquisitionError::AccessError, 3, "AccessError", "cannot access some portion of the acquisition"},
      {AcquisitionError::IndexOutOfBounds, 4, "IndexOutOfBounds", "bad event index"},
      {AcquisitionError::FullChunk, 5, "FullChunk", "chunk is full"},
      {AcquisitionError::WriteError, 6, "WriteError", "failed to write data"},
      {AcquisitionError::MetadataMissing, 7, "MetadataMissing", "metadata must be written before events"},
      {AcquisitionError::MetadataAlreadyWritten, 8, "MetadataAlreadyWritten", "cannot write metadata twice"},
      {AcquisitionError::InvalidMetadata, 9, "InvalidMetadata", "invalid metadata"},
      {AcquisitionError::NoSuchMiscData, 10, "NoSuchMiscData", "invalid calibration type"},
      {AcquisitionError::Unknown, 11, "Unknown", "unknown"},
  };
  for (const auto& c : cases) {
    AcquisitionError e(c.kind);
    EXPECT_EQ(static_cast<int>(e.kind()), c.number) << c.name;
    EXPECT_EQ(e.to_string(), c.text) << c.name;
    // The debug text of `AccessError` embeds its message in parentheses (see the next test), so it
    // is not compared with the bare kind name.
    if (c.kind != AcquisitionError::AccessError) {
      EXPECT_EQ(e.debug_string(), c.name);
    }
  }
}

TEST(StoreErrors, AccessErrorShowsItsMessageOnlyInDebugText) {
  auto e = AcquisitionError::access_error("failed to read \"metadata\"");
  EXPECT_EQ(e.kind(), AcquisitionError::AccessError);
  EXPECT_EQ(e.to_string(), "cannot access some portion of the acquisition");
  // The message is quoted and its inner quotes escaped, so the text 'failed to read "metadata"'
  // becomes AccessError("failed to read \"metadata\"").
  EXPECT_EQ(e.debug_string(), "AccessError(\"failed to read \\\"metadata\\\"\")");
  // Streaming an error writes its `to_string` text, not the debug text, so the message stays out
  // of anything printed with `<<`.
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), "cannot access some portion of the acquisition");
}

TEST(StoreErrors, MetadataErrorTextsHideTheYamlError) {
  EXPECT_EQ(MetadataError(MetadataError::InvalidFormat).to_string(), "invalid metadata format");
  // Two kinds share one text: only `kind()` tells `InvalidFormat` from `Unreadable`.
  EXPECT_EQ(MetadataError(MetadataError::Unreadable).to_string(), "invalid metadata format");
  auto e = MetadataError::serialization("did not find expected key at line 1, column 2");
  EXPECT_EQ(e.kind(), MetadataError::Serialization);
  // `Serialization` is the third kind, with value 2.
  EXPECT_EQ(static_cast<int>(e.kind()), 2);
  // The text is fixed whatever the parser said; only `yaml_error()` returns the parser's message.
  EXPECT_EQ(e.to_string(), "failed to serialized");
  EXPECT_EQ(e.yaml_error(), "did not find expected key at line 1, column 2");
}

TEST(StoreErrors, ParsingErrorKindsInOrderWithTheirTexts) {
  const std::pair<ParsingError::Kind, const char*> cases[] = {
      {ParsingError::InvalidParameters, "provided parameters are invalid"},
      {ParsingError::UnexpectedLength, "unexpected length of data"},
      {ParsingError::InvalidChannel, "invalid channel number"},
      {ParsingError::InvalidWindowLabel, "invalid window label"},
      {ParsingError::MissingData, "required data missing when parsing"},
      {ParsingError::UnsupportedModel, "data is from an unsupported board model"},
      {ParsingError::Unknown, "unknown"},
  };
  int number = 0;
  // Kinds are checked in declaration order, 0 to 6, by the running counter.
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(static_cast<int>(kind), number++);
    EXPECT_EQ(ParsingError(kind).to_string(), text);
  }
  // A size of one byte means `ParsingError` holds its kind and nothing else, so it carries no
  // message.
  static_assert(sizeof(ParsingError) == 1);
}

TEST(StoreErrors, ExportErrorTextsHideWhatTheyCarry) {
  // Plain kinds convert to `ExportError`, while `csv_write` and `acquisition_access` build errors
  // that carry a payload; these sit at values 3 and 5. Neither payload appears in `to_string`.
  const std::pair<ExportError, const char*> cases[] = {
      {ExportError::InvalidPath, "invalid path"},
      {ExportError::InvalidFormat, "invalid format"},
      {ExportError::InvalidOptions, "specified options are invalid for the data being exported"},
      {ExportError::csv_write("disk full"), "error occurred while exporting as csv"},
      {ExportError::Parse, "error occurred while parsing"},
      {ExportError::acquisition_access(MetadataError::serialization("bad")),
       "error occurred while accessing acquisition"},
      {ExportError::Unknown, "unknown"},
  };
  int number = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(static_cast<int>(error.kind()), number++);
    EXPECT_EQ(error.to_string(), text);
  }
  // `acquisition_access` also accepts a `MetadataError` built from a kind alone, and
  // `metadata_error()` returns it as an optional.
  auto nested = ExportError::acquisition_access(MetadataError::Unreadable);
  ASSERT_TRUE(nested.metadata_error().has_value());
  EXPECT_EQ(nested.metadata_error()->kind(), MetadataError::Unreadable);
  // `csv_error()` returns the message given to `csv_write`, which `to_string` left out.
  EXPECT_EQ(ExportError::csv_write("disk full").csv_error(), "disk full");
}
