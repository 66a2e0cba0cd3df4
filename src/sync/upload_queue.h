// Sending ingest batches on a thread of their own, so that the sync cycle
// goes on reading while a batch is compressed, sent and awaited. Batches go
// out one at a time in the order they were handed over, at most a few wait
// at once, and their answers come back in the same order. After a batch
// fails, no later batch is sent: each is answered with that failure.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "uploader/client.h"
#include "uploader/operations.h"

namespace corvane::sync {

class UploadQueue {
 public:
  // `client` must outlive the queue and is used only by the queue's thread
  // until the queue is destroyed.
  UploadQueue(uploader::Client* client, size_t max_waiting);
  // Waits for the batch being sent, then stops; batches not yet sent are
  // dropped.
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // Hands a batch over, first waiting while max_waiting batches are queued.
  void Send(uploader::Batch batch);
  // The answers that have come back since the last call, in order.
  std::vector<Result<uploader::IngestResult>> TakeAnswers();
  // Waits until every batch handed over has its answer, and returns the
  // answers not taken yet.
  std::vector<Result<uploader::IngestResult>> Drain();

 private:
  void Work();

  uploader::Client* client_;
  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<uploader::Batch> waiting_;
  std::vector<Result<uploader::IngestResult>> answers_;
  size_t handed_over_ = 0;
  size_t answered_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace corvane::sync
