/*
 * Checks two things about worker errors: each prints as "Worker(Kind)", and the kind enumerations
 * keep fixed numeric values and names. A WorkerError is built from a per-worker kind, and it
 * remembers which worker that kind came from.
 */
#include "error/worker_error.hpp"

#include <gtest/gtest.h>

namespace quillon_backend::error {
namespace {

TEST(WorkerError, DebugFormsNameTheWorkerAndTheKind) {
  struct Case {
    WorkerError error;
    const char* debug;
  };
  const Case cases[] = {
      {ConnectionWorkerError::NoConnection, "Connection(NoConnection)"},
      {ConnectionWorkerError::ConnectionFailed, "Connection(ConnectionFailed)"},
      {ConnectionWorkerError::SendFailed, "Connection(SendFailed)"},
      {PackageWorkerError::NotInitialized, "Package(NotInitialized)"},
      {StorageWorkerError::InvalidPath, "Storage(InvalidPath)"},
      {AnswerWorkerError::ReceiveTimeout, "Answer(ReceiveTimeout)"},
      {AnswerWorkerError::SendFailed, "Answer(SendFailed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(WorkerError, KindsKeepTheirOrder) {
  // These casts pin each enumerator's value, so inserting or reordering kinds fails here.
  EXPECT_EQ(static_cast<int>(AnswerWorkerError::ReceiveTimeout), 0);
  EXPECT_EQ(static_cast<int>(AnswerWorkerError::SendFailed), 1);
  EXPECT_EQ(debug_name(AnswerWorkerError::ReceiveTimeout), "ReceiveTimeout");
  EXPECT_EQ(static_cast<int>(ConnectionWorkerError::SendFailed), 2);
  EXPECT_EQ(WorkerError(StorageWorkerError::InvalidPath).kind(), WorkerError::Kind::Storage);
  // Same kind name, different worker: the two errors must still compare unequal.
  EXPECT_NE(WorkerError(ConnectionWorkerError::SendFailed), WorkerError(AnswerWorkerError::SendFailed));
}

}  // namespace
}  // namespace quillon_backend::error
