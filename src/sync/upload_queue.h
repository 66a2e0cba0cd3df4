// Sending ingest batches on threads of their own, so that the sync cycle
// goes on reading while batches are compressed, sent and awaited. Several
// batches may be on the wire at once, one per sender, so that the service
// decodes one batch while it stores another; their answers come back in
// the order the batches were handed over. At most a few batches wait for a
// sender. Once a batch fails, no later batch is sent, and every later
// answer is that failure, even from a batch that a sender had already had
// accepted: the cycle then stops exactly where one sender would have.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "uploader/client.h"
#include "uploader/operations.h"

namespace corvane::sync {

class UploadQueue {
 public:
  // One sender thread per client; each client is used only by its sender.
  UploadQueue(std::vector<uploader::Client> clients, size_t max_waiting);
  // Waits for the batches being sent, then stops; batches not yet sent are
  // dropped.
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // Hands a batch over, first waiting while max_waiting batches are queued.
  void Send(uploader::Batch batch);
  // The answers, in order, of the batches handed over first that have not
  // been taken yet and are answered, up to the first one still unanswered.
  std::vector<Result<uploader::IngestResult>> TakeAnswers();
  // Waits until every batch handed over has its answer, and returns the
  // answers not taken yet.
  std::vector<Result<uploader::IngestResult>> Drain();

 private:
  void Work(uploader::Client* client);
  std::vector<Result<uploader::IngestResult>> TakeReadyLocked();

  std::vector<uploader::Client> clients_;
  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Batches not yet picked up by a sender, with their place in the order.
  std::deque<std::pair<uint64_t, uploader::Batch>> waiting_;
  // Answers by place in the order, kept until every earlier one is taken.
  std::map<uint64_t, Result<uploader::IngestResult>> answers_;
  std::optional<Error> failed_;          // the first failure to come back
  std::optional<Error> handed_failure_;  // the first failure in the order
  uint64_t handed_over_ = 0;
  uint64_t taken_ = 0;  // answers handed back to the cycle
  bool stopping_ = false;
  std::vector<std::thread> senders_;
};

}  // namespace corvane::sync
